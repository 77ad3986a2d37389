/*
 * Converts 16-byte UUIDs to and from text and makes random ones. Parsing picks the accepted form
 * by length alone, strips braces or prefix, and leaves the digits to one shared reader. That
 * reader fills the bytes in the order they are written out, so formatted text parses back to the
 * same value.
 */
#include "internal/uuid/uuid.hpp"

#include <openssl/rand.h>

namespace uuid {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Indexes s without bounds checks, so callers must pass exactly 36 characters with hyphens or 32
// without.
errors::Result<UUID> parse_hex(std::string_view s, bool hyphens) {
  UUID u;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (hyphens && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) {
      if (s[pos] != '-') return errors::make("invalid UUID format");
      ++pos;
    }
    int hi = hex_value(s[pos]);
    int lo = hex_value(s[pos + 1]);
    if (hi < 0 || lo < 0) return errors::make("invalid UUID format");
    u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return u;
}

}  // namespace

bool UUID::is_nil() const { return *this == Nil; }

std::string UUID::str() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens land at text offsets 8, 13, 18 and 23, where parse_hex expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

errors::Result<UUID> parse(std::string_view s) {
  switch (s.size()) {
    case 36:
      return parse_hex(s, true);
    case 38:
      if (s.front() != '{' || s.back() != '}') return errors::make("invalid UUID format");
      return parse_hex(s.substr(1, 36), true);
    case 45: {
      constexpr std::string_view kUrn = "urn:uuid:";
      for (std::size_t i = 0; i < kUrn.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kUrn[i]) return errors::make("invalid urn prefix: " + std::string(s.substr(0, 9)));
      }
      return parse_hex(s.substr(9), true);
    }
    case 32:
      return parse_hex(s, false);
    default:
      return errors::make("invalid UUID length: " + std::to_string(s.size()));
  }
}

UUID random() {
  UUID u;
  RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size()));
  // The high four bits become version 4 and the low four stay random: 0xAB turns into 0x4B.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  // The top two bits become binary 10, the variant: 0xFF turns into 0xBF.
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

}  // namespace uuid
