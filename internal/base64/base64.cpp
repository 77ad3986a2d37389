/*
 * Converts bytes to padded base64 and back, three bytes to four symbols at a time. Encoding
 * indexes the alphabet; decoding uses the reverse table built from it at compile time, collects
 * four symbols and stops at padding.
 */
#include "internal/base64/base64.hpp"

#include <array>
#include <cstdint>

namespace base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Has an entry for every byte value, so any input byte can index it; -1 marks a byte outside the
// alphabet, since 0 is the value of "A".
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

errors::Error illegal(std::size_t at) {
  return errors::make("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Goes through unsigned char so that a byte of 0x80 or more is not sign-extended over its
  // neighbours' bits.
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" gives 0x4D616E, split into 19, 22, 5 and 46: "TWFu".
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: "M" becomes "TQ==", "Ma" becomes "TWE=".
    std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

errors::Result<std::string> decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::array<std::uint32_t, 4> q{};  // one quantum of four symbols
  std::size_t n = 0;
  std::size_t i = 0;
  auto next = [&]() -> int {  // the next symbol that is not a line break, or -1 at the end
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
    if (i == text.size()) return -1;
    // Leaves i one past the symbol, which is why errors report i - 1.
    return static_cast<unsigned char>(text[i++]);
  };
  for (;;) {
    int c = next();
    if (c < 0) break;
    if (c == '=') {
      // Padding may only stand at the third or fourth place of the last quantum.
      if (n < 2) return illegal(i - 1);
      // Two symbols hold a single byte and need a second "="; "TQ=" fails at 3, the text's length.
      if (n == 2) {
        int d = next();
        if (d != '=') return illegal(d < 0 ? text.size() : i - 1);
      }
      // Only line breaks may follow the padding, so joined base64 texts are refused.
      if (next() >= 0) return illegal(i - 1);
      std::uint32_t v = q[0] << 18 | q[1] << 12 | (n == 3 ? q[2] << 6 : 0);
      out.push_back(static_cast<char>(v >> 16 & 0xFF));
      if (n == 3) out.push_back(static_cast<char>(v >> 8 & 0xFF));
      return out;
    }
    auto d = kTable[static_cast<std::size_t>(c)];
    if (d < 0) return illegal(i - 1);
    q[n++] = static_cast<std::uint32_t>(d);
    if (n == 4) {
      std::uint32_t v = q[0] << 18 | q[1] << 12 | q[2] << 6 | q[3];
      out.push_back(static_cast<char>(v >> 16 & 0xFF));
      out.push_back(static_cast<char>(v >> 8 & 0xFF));
      out.push_back(static_cast<char>(v & 0xFF));
      n = 0;
    }
  }
  // A last quantum without its padding is an error: "TWE" fails at 3. Empty text decodes to an
  // empty string.
  if (n != 0) return illegal(text.size());
  return out;
}

}  // namespace base64
