// Filling typed records, lists and arrays from loose values (query rows, decoded MessagePack),
// matching map keys to record fields by the fields' JSON key names.
//
// A record takes part by declaring its field table, in declaration order, either as a static
// member function
//
//   struct Alert {
//     uuid::UUID Id;
//     std::string Level;
//     bool IsRepeated = false;
//     static constexpr auto fields() {
//       using loose::field;
//       return std::tuple{field("Id", &Alert::Id, "id"), field("Level", &Alert::Level, "level"),
//                         field("IsRepeated", &Alert::IsRepeated)};
//     }
//   };
//
// or, for a type that cannot be changed, by specialising loose::FieldTable<T> with the same
// static `fields()`. Each entry names the member, points to it and gives its JSON tag as a Go
// struct tag would ("id", "id,omitempty"); the key is the tag up to its first comma, or the
// member's name when the tag is empty. Keys are matched exactly.
//
// Targets: bool; every integer type (loose::Int and loose::Uint stand for the machine-width
// integers); float; double; std::string; loose::Number; uuid::UUID; loose::Time; std::array;
// std::vector; records; std::optional and std::unique_ptr (references: a missing element is
// made before it is filled); loose::Value (takes anything unchanged). Maps and complex numbers
// are refused at run time; any other type does not compile.
//
// Usage: `Alert a; if (auto st = loose::fillRecord(row, &a); !st) log(st.error());`
// A failed conversion may leave the target partly filled.
//
// Error texts name a record "pkg.Type" after its innermost namespace; a record whose texts keep
// an older name declares it as `static constexpr std::string_view kRecordName`.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/loose/loose.hpp"
#include "internal/uuid/uuid.hpp"

namespace loose {

// A number kept as its decimal text, as JSON codecs hold numbers they do not interpret.
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

template <class R, class M>
struct Field {
  std::string_view name;  // the member's declared name
  std::string_view tag;   // its JSON tag as written; empty when it has none
  M R::*member;

  [[nodiscard]] constexpr std::string_view key() const {
    auto k = tag.substr(0, tag.find(','));
    return k.empty() ? name : k;
  }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member, std::string_view tag = {}) {
  return Field<R, M>{name, tag, member};
}

// Specialise with `static auto fields()` for record types that cannot declare their own table.
template <class T>
struct FieldTable {};

template <class T>
concept Record = requires {
  FieldTable<T>::fields();
}
|| requires { T::fields(); };

template <Record T>
constexpr auto fields_of() {
  if constexpr (requires { FieldTable<T>::fields(); }) {
    return FieldTable<T>::fields();
  } else {
    return T::fields();
  }
}

// Fills `*out` from `in`. `out` must be a non-null pointer; anything else is refused with an error.
template <class Out>
errors::Status fillRecord(const loose::Value& in, Out&& out);

namespace detail {

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsUniquePtr : std::false_type {};
template <class T, class D>
struct IsUniquePtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct IsComplex : std::false_type {};
template <class T>
struct IsComplex<std::complex<T>> : std::true_type {};

template <class T>
concept Integer = (std::is_integral_v<T> && !std::is_same_v<T, bool>) ||
                  std::is_same_v<T, loose::Int> || std::is_same_v<T, loose::Uint>;

// "pkg.Type" for a record type: its innermost namespace and its name.
std::string record_name(const std::type_info& type);

// The Go-like name of a target type, as error texts name it.
template <class T>
std::string type_name() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, loose::Int>) {
    return "int";
  } else if constexpr (std::is_same_v<T, loose::Uint>) {
    return "uint";
  } else if constexpr (std::is_integral_v<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Number>) {
    return "json.Number";
  } else if constexpr (std::is_same_v<T, uuid::UUID>) {
    return "uuid.UUID";
  } else if constexpr (std::is_same_v<T, loose::Time>) {
    return "time.Time";
  } else if constexpr (std::is_same_v<T, loose::Value>) {
    return "interface {}";
  } else if constexpr (IsStdArray<T>::value) {
    return "[" + std::to_string(std::tuple_size_v<T>) + "]" + type_name<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + type_name<typename T::value_type>();
  } else if constexpr (IsOptional<T>::value) {
    return "*" + type_name<typename T::value_type>();
  } else if constexpr (IsUniquePtr<T>::value) {
    return "*" + type_name<typename T::element_type>();
  } else if constexpr (std::is_pointer_v<T>) {
    return "*" + type_name<std::remove_cv_t<std::remove_pointer_t<T>>>();
  } else if constexpr (IsMap<T>::value) {
    return "map[" + type_name<typename T::key_type>() + "]" + type_name<typename T::mapped_type>();
  } else if constexpr (IsComplex<T>::value) {
    return "complex" + std::to_string(sizeof(T) * 8);
  } else if constexpr (requires { T::kRecordName; }) {
    return std::string(T::kRecordName);
  } else {
    return record_name(typeid(T));
  }
}

// The steps that do not depend on the target's type.
errors::Status conv2Bool(const loose::Value& in, bool& out);
errors::Status conv2Float(const loose::Value& in, float& out);
errors::Status conv2Float(const loose::Value& in, double& out);
errors::Status conv2String(const loose::Value& in, std::string& out);
errors::Status conv2String(const loose::Value& in, Number& out);
errors::Status convert2UUID(const loose::Value& in, uuid::UUID& out);
errors::Error not_a_slice(std::string_view step);
errors::Error array_length(std::size_t want, std::size_t got);
errors::Error map2struct_input(const loose::Value& in);
errors::Error map2struct_field(std::string_view key, const errors::Error& inner);
errors::Error unsupported(std::string_view kind);

// Follows references down to the value they hold, making missing elements on the way.
template <class T>
auto& indirect(T& t) {
  if constexpr (IsOptional<T>::value) {
    if (!t) t.emplace();
    return indirect(*t);
  } else if constexpr (IsUniquePtr<T>::value) {
    if (!t) t = std::make_unique<typename T::element_type>();
    return indirect(*t);
  } else {
    return t;
  }
}

template <class T>
errors::Status convert(const loose::Value& in, T& out);

// The length of a list or of a byte string (whose bytes count as uint8 elements); nothing for
// any other value.
std::optional<std::size_t> slice_length(const loose::Value& in);

// Element by element; the first error is returned as it is.
template <class C>
errors::Status convertSliceArray(const loose::Value& in, C& out) {
  auto one = [&](std::size_t i, const loose::Value& element) -> errors::Status {
    if constexpr (std::is_same_v<C, std::vector<bool>>) {
      bool b = out[i];
      auto st = convert(element, b);
      out[i] = b;
      return st;
    } else {
      return convert(element, indirect(out[i]));
    }
  };
  if (auto* list = in.get_if<loose::List>()) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (auto st = one(i, (*list)[i]); !st) return st;
    }
  } else if (auto* bytes = in.get_if<loose::Bytes>()) {
    for (std::size_t i = 0; i < bytes->data.size(); ++i) {
      if (auto st = one(i, static_cast<std::uint8_t>(bytes->data[i])); !st) return st;
    }
  }
  return {};
}

template <class T>
errors::Status convert2Array(const loose::Value& in, T& out) {
  if constexpr (std::is_same_v<T, std::array<std::uint8_t, 16>>) {
    if (auto* a = in.get_if<loose::Array16>()) {
      out = a->data;
      return {};
    }
  }
  if (in.is_null()) {
    out = T{};
    return {};
  }
  auto n = slice_length(in);
  if (!n) return not_a_slice("convert2Array");
  if (*n != out.size()) return array_length(out.size(), *n);
  return convertSliceArray(in, out);
}

template <class T>
errors::Status convert2Slice(const loose::Value& in, T& out) {
  // Nothing counts as an empty list.
  auto n = in.is_null() ? std::optional<std::size_t>(0) : slice_length(in);
  if (!n) return not_a_slice("convert2Slice");
  if (out.capacity() < *n) {
    out = T(*n);
  } else {
    out.resize(*n);
  }
  return convertSliceArray(in, out);
}

template <class R, class C, class M>
bool fill_field(const loose::Map& in, R& out, const Field<C, M>& f, errors::Status& result) {
  auto it = in.find(f.key());
  if (it == in.end()) return true;
  if (auto st = convert(it->second, indirect(out.*f.member)); !st) {
    result = map2struct_field(f.key(), st.error());
    return false;
  }
  return true;
}

template <class R>
errors::Status convert2Struct(const loose::Value& in, R& out) {
  if (in.is_null()) {
    out = R{};
    return {};
  }
  auto* map = in.get_if<loose::Map>();
  if (map == nullptr) return map2struct_input(in);
  errors::Status result;
  std::apply([&](const auto&... f) { (fill_field(*map, out, f, result) && ...); }, fields_of<R>());
  return result;
}

template <class T>
errors::Status convert(const loose::Value& in, T& out) {
  if constexpr (Integer<T>) {
    T v{};
    if (in.is_integer()) {
      if constexpr (std::is_same_v<T, loose::Int>) {
        v.v = in.as_int64();
      } else if constexpr (std::is_same_v<T, loose::Uint>) {
        v.v = static_cast<std::uint64_t>(in.as_int64());
      } else {
        v = static_cast<T>(in.as_int64());
      }
    }
    out = v;
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    return conv2Bool(in, out);
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return conv2Float(in, out);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Number>) {
    return conv2String(in, out);
  } else if constexpr (std::is_same_v<T, uuid::UUID>) {
    return convert2UUID(in, out);
  } else if constexpr (IsStdArray<T>::value) {
    return convert2Array(in, out);
  } else if constexpr (IsVector<T>::value) {
    return convert2Slice(in, out);
  } else if constexpr (std::is_same_v<T, loose::Time>) {
    // A time is a record without fields that takes its own type whole.
    if (auto* t = in.get_if<loose::Time>()) {
      out = *t;
    } else if (in.is_null()) {
      out = loose::Time{};
    } else if (!in.is<loose::Map>()) {
      return map2struct_input(in);
    }
    return {};
  } else if constexpr (Record<T>) {
    return convert2Struct(in, out);
  } else if constexpr (std::is_same_v<T, loose::Value>) {
    out = in;
    return {};
  } else if constexpr (IsOptional<T>::value || IsUniquePtr<T>::value) {
    return convert(in, indirect(out));
  } else if constexpr (IsMap<T>::value) {
    return unsupported("map");
  } else if constexpr (IsComplex<T>::value) {
    return unsupported(type_name<T>());
  } else {
    static_assert(kAlwaysFalse<T>, "no conversion into this type; give records a field table");
  }
}

}  // namespace detail

template <class Out>
errors::Status fillRecord(const loose::Value& in, Out&& out) {
  using O = std::remove_cvref_t<Out>;
  if constexpr (std::is_null_pointer_v<O>) {
    return errors::make("out variable must be pointer%!q(<nil>)");
  } else if constexpr (!std::is_pointer_v<O>) {
    return errors::make("out variable must be pointer\"" + detail::type_name<O>() + "\"");
  } else {
    static_assert(!std::is_const_v<std::remove_pointer_t<O>>, "the target must be writable");
    if (out == nullptr) {
      return errors::make("out variable must not be nil value of \"" + detail::type_name<O>() +
                          "\"");
    }
    auto& target = detail::indirect(*out);
    using T = std::remove_reference_t<decltype(target)>;
    if constexpr (detail::IsComplex<T>::value) {
      auto name = detail::type_name<T>();
      return errors::make("can't unpack type " + name + " (" + name + ")");
    } else {
      return detail::convert(in, target);
    }
  }
}

}  // namespace loose
