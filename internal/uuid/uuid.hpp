// UUIDs: 16 bytes, written in the canonical 36-character lower-case form with hyphens.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"

namespace uuid {

struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  [[nodiscard]] bool is_nil() const;
  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
  [[nodiscard]] std::string str() const;
  auto operator<=>(const UUID&) const = default;
};

inline constexpr UUID Nil{};

// Accepts the textual forms UUID parsers commonly take: the canonical 36 characters, the same
// inside braces, with a "urn:uuid:" prefix, and 32 hexadecimal digits without hyphens; either
// letter case.
errors::Result<UUID> parse(std::string_view text);

// A new random (version 4) UUID from the system's cryptographic random source.
UUID random();

}  // namespace uuid
