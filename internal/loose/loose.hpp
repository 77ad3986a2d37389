// Loose values: the dynamically typed values that database rows and decoded MessagePack deliver.
// Integers keep their width and signedness; byte strings, 16-byte arrays and UUIDs stay apart.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/uuid/uuid.hpp"

namespace loose {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Null {
  bool operator==(const Null&) const = default;
};
// A byte string (PostgreSQL bytea, MessagePack bin), distinct from text.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};
// A fixed 16-byte array that is not (yet) known to be a UUID.
struct Array16 {
  std::array<std::uint8_t, 16> data{};
  bool operator==(const Array16&) const = default;
};
// The machine-width integers, distinct from their fixed-width twins as a value's type.
struct Int {
  std::int64_t v = 0;
  bool operator==(const Int&) const = default;
};
struct Uint {
  std::uint64_t v = 0;
  bool operator==(const Uint&) const = default;
};

using Variant = std::variant<Null, bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, Int,
                             std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, Uint, float,
                             double, std::string, Bytes, Array16, uuid::UUID, Time, List, Map>;

class Value {
 public:
  Value() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
             (!std::is_same_v<std::remove_cvref_t<T>, Value>) &&
             (!std::is_same_v<std::remove_cvref_t<T>, const char*>)
  Value(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT

  [[nodiscard]] const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  template <class T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&v_);
  }
  [[nodiscard]] bool is_null() const { return is<Null>(); }
  // True for any of the signed or unsigned integer types, machine width included.
  [[nodiscard]] bool is_integer() const;
  // The integer converted to 64 bits, wrapping like a conversion between integer types; 0 when
  // the value is no integer.
  [[nodiscard]] std::int64_t as_int64() const;

  bool operator==(const Value&) const = default;

 private:
  Variant v_;
};

// The value's type as messages name it ("%T"): "<nil>", "bool", "int8", ..., "int", "uint",
// "float32", "float64", "string", "[]uint8", "[16]uint8", "uuid.UUID", "time.Time",
// "[]interface {}", "map[string]interface {}".
std::string_view type_name(const Value& v);

}  // namespace loose
