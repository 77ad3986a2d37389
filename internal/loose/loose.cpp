/*
 * Inspects which alternative a Value holds: the integer test and conversion visit the variant,
 * while the type name is looked up by the alternative's index.
 */
#include "internal/loose/loose.hpp"

namespace loose {

namespace {
// An exact non-template lambda wins over the generic one, so bool, Int and Uint get their own
// handling; otherwise bool, which is_integral_v accepts, would count as an integer.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

bool Value::is_integer() const {
  return std::visit(
      Overload{[](bool) { return false; }, [](Int) { return true; }, [](Uint) { return true; },
               []<class T>(const T&) { return std::is_integral_v<T>; }},
      v_);
}

// Unsigned values above the signed range wrap: a uint64 of 18446744073709551615 gives -1.
std::int64_t Value::as_int64() const {
  return std::visit(Overload{[](bool) -> std::int64_t { return 0; },
                             [](Int i) -> std::int64_t { return i.v; },
                             [](Uint u) -> std::int64_t { return static_cast<std::int64_t>(u.v); },
                             []<class T>(const T& x) -> std::int64_t {
                               if constexpr (std::is_integral_v<T>) {
                                 return static_cast<std::int64_t>(x);
                               } else {
                                 return 0;
                               }
                             }},
                    v_);
}

std::string_view type_name(const Value& v) {
  // Must follow Variant's order of alternatives; the assertion below checks only the count.
  static constexpr std::string_view kNames[] = {
      "<nil>",   "bool",    "int8",   "int16",     "int32",     "int64",          "int",
      "uint8",   "uint16",  "uint32", "uint64",    "uint",      "float32",        "float64",
      "string",  "[]uint8", "[16]uint8", "uuid.UUID", "time.Time", "[]interface {}",
      "map[string]interface {}"};
  static_assert(std::size(kNames) == std::variant_size_v<Variant>);
  return kNames[v.variant().index()];
}

}  // namespace loose
