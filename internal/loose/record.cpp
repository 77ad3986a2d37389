/*
 * Converts a loose value into one scalar target and builds the error texts for the templates that
 * walk lists and records. `convert` picks the function by the target's type; each one tests the
 * alternative held, and a returned error leaves `out` unwritten. Null is not treated alike: bool,
 * double, string and UUID take it as their zero value, while float and Number refuse it.
 */
#include "internal/loose/record.hpp"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace loose::detail {

namespace {

std::string input_type(const loose::Value& in) { return std::string(loose::type_name(in)); }

// The shortest decimal text that reads back to the same double, never in exponent form.
std::string decimal_text(double d) {
  // Handled first because to_chars would spell these values "nan" and "inf".
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // The shortest fixed form has at most 309 integer digits, or "0." followed by 323 zeros and 17
  // digits.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, end);
}

}  // namespace

// Cuts at the last two "::": "app::db::Row" has them at 3 and 7, so the result is "db.Row". A name
// without a namespace comes back whole.
std::string record_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, hence free as the deleter; when it fails, the
  // mangled name is used instead.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string full = status == 0 && demangled ? demangled.get() : type.name();
  constexpr std::string_view kAnonymous = "(anonymous namespace)::";
  // Erased before the cut, so that a type in an unnamed namespace is named after the enclosing
  // named one.
  for (auto at = full.find(kAnonymous); at != std::string::npos; at = full.find(kAnonymous)) {
    full.erase(at, kAnonymous.size());
  }
  // Keep the innermost namespace and the type's own name, as package-qualified names read.
  auto last = full.rfind("::");
  if (last == std::string::npos) return full;
  auto before = full.rfind("::", last == 0 ? 0 : last - 1);
  auto start = before == std::string::npos ? 0 : before + 2;
  return full.substr(start, last - start) + "." + full.substr(last + 2);
}

errors::Status conv2Bool(const loose::Value& in, bool& out) {
  if (auto* b = in.get_if<bool>()) {
    out = *b;
  } else if (in.is_null()) {
    out = false;
  } else {
    return errors::make("conv2Bool:  bad input type (" + input_type(in) + ")");
  }
  return {};
}

// Takes a double only; even a held float is refused as a mismatch.
errors::Status conv2Float(const loose::Value& in, float& out) {
  constexpr double kMax = std::numeric_limits<float>::max();
  auto* d = in.get_if<double>();
  if (d == nullptr) {
    // Nothing stands for the target's own zero, which is no 64-bit float either.
    auto name = in.is_null() ? type_name<float>() : input_type(in);
    return errors::make("type mismatch for float (" + name + ")");
  }
  // Infinities fail this test and are refused, but NaN compares false both ways and passes
  // through.
  if (*d > kMax || *d < -kMax) {
    return errors::make("conv2Float: float32 value overflow for " + type_name<float>());
  }
  out = static_cast<float>(*d);
  return {};
}

errors::Status conv2Float(const loose::Value& in, double& out) {
  if (auto* d = in.get_if<double>()) {
    out = *d;
  } else if (in.is_null()) {
    out = 0;
  } else {
    return errors::make("type mismatch for float (" + input_type(in) + ")");
  }
  return {};
}

errors::Status conv2String(const loose::Value& in, std::string& out) {
  if (auto* s = in.get_if<std::string>()) {
    out = *s;
  } else if (auto* b = in.get_if<loose::Bytes>()) {
    out = b->data;
  } else if (in.is_null()) {
    out.clear();
  } else {
    return errors::make("msgpack conv2String: bad input type (" + input_type(in) + ")");
  }
  return {};
}

// Of the integers only int64 is taken, so an int32 or Int is an error. A double of 12.0 becomes
// "12", without a fraction.
errors::Status conv2String(const loose::Value& in, Number& out) {
  if (auto* i = in.get_if<std::int64_t>()) {
    out.text = std::to_string(*i);
  } else if (auto* d = in.get_if<double>()) {
    out.text = decimal_text(*d);
  } else {
    auto name = in.is_null() ? type_name<Number>() : input_type(in);
    return errors::make("conv2String: bad numeric input type (" + name + ")");
  }
  return {};
}

// Text is parsed, and a parse error is wrapped with this step's name; the two 16-byte forms are
// copied without a check.
errors::Status convert2UUID(const loose::Value& in, uuid::UUID& out) {
  if (auto* s = in.get_if<std::string>()) {
    auto parsed = uuid::parse(*s);
    if (!parsed) return parsed.error().wrap("convert2Array: unable to parse uuid");
    out = *parsed;
  } else if (auto* a = in.get_if<loose::Array16>()) {
    // Any 16 bytes form a UUID.
    out = uuid::UUID{a->data};
  } else if (auto* u = in.get_if<uuid::UUID>()) {
    out = *u;
  } else if (in.is_null()) {
    out = uuid::Nil;
  } else {
    return errors::make("convert2Array: unsupported input data type for uuid out (" +
                        input_type(in) + ")");
  }
  return {};
}

// Accepts the same two kinds that convertSliceArray walks, so the size its callers check or
// allocate equals the number of elements written.
std::optional<std::size_t> slice_length(const loose::Value& in) {
  if (auto* list = in.get_if<loose::List>()) return list->size();
  if (auto* bytes = in.get_if<loose::Bytes>()) return bytes->data.size();
  return std::nullopt;
}

errors::Error not_a_slice(std::string_view step) {
  return errors::make(std::string(step) + ":  input data not a slice");
}

errors::Error array_length(std::size_t want, std::size_t got) {
  return errors::make("expected array length " + std::to_string(want) +
                      "; supplied array of length " + std::to_string(got));
}

errors::Error map2struct_input(const loose::Value& in) {
  return errors::make("map2struct input type error: Expected Map[string] but received " +
                      input_type(in));
}

// Keeps the inner error's code. Nested records nest the text too: a failure at "b" inside "a"
// names a first, then b within its "conv err".
errors::Error map2struct_field(std::string_view key, const errors::Error& inner) {
  return errors::Error{
      "Map2Struct: failed to unpack var " + std::string(key) + " (conv err: " + inner.message + ")",
      inner.code};
}

errors::Error unsupported(std::string_view kind) {
  return errors::make("unsupported type " + std::string(kind));
}

}  // namespace loose::detail
