// Readable loose values in test failure messages.
#pragma once

#include <iomanip>
#include <ostream>
#include <variant>

#include "internal/loose/loose.hpp"

namespace loose {

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in Value's own namespace.
// The type name goes before the parentheses so that equal contents of different types can be told
// apart.
inline void PrintTo(const Value& v, std::ostream* os) {
  *os << type_name(v) << "(";
  std::visit(
      [os](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // The branch order matters: the 8-bit integers must come before the general arithmetic
        // branch, where a stream would write 65 as the character A.
        if constexpr (std::is_same_v<T, Null>) {
          *os << "nil";
        } else if constexpr (std::is_same_v<T, Int> || std::is_same_v<T, Uint>) {
          *os << x.v;
        } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint8_t>) {
          *os << static_cast<int>(x);
        } else if constexpr (std::is_arithmetic_v<T>) {
          *os << x;
        } else if constexpr (std::is_same_v<T, std::string>) {
          *os << std::quoted(x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          *os << std::quoted(x.data);
        } else if constexpr (std::is_same_v<T, Array16>) {
          // setw holds for one output only, so it is repeated for each byte; 10 prints as 0a. The
          // switch back to decimal keeps later numbers on the stream from printing in hex.
          for (auto b : x.data) *os << std::hex << std::setw(2) << std::setfill('0') << int{b};
          *os << std::dec;
        } else if constexpr (std::is_same_v<T, uuid::UUID>) {
          *os << x.str();
        } else if constexpr (std::is_same_v<T, Time>) {
          *os << x.time_since_epoch().count() << "ns";
        } else if constexpr (std::is_same_v<T, List>) {
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i > 0) *os << ", ";
            PrintTo(x[i], os);
          }
        } else {
          // Takes whatever no earlier branch took and reads it as key and value pairs; a new
          // alternative that is neither arithmetic nor such a map needs its own branch to compile.
          bool first = true;
          for (const auto& [k, e] : x) {
            if (!first) *os << ", ";
            first = false;
            *os << std::quoted(k) << ": ";
            PrintTo(e, os);
          }
        }
      },
      v.variant());
  *os << ")";
}

}  // namespace loose
