// Random codes that people type back: acknowledgement codes and portal login tokens.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace randcode {

// ASCII letters and digits: the alphabet of generated names (client ids, registry aliases).
inline constexpr std::string_view kLettersAndDigits =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// `length` bytes, each drawn uniformly from the bytes of `alphabet` (a byte that occurs twice is
// drawn twice as often). An empty alphabet gives the empty text. Safe to call from any thread:
// the one process-wide generator, seeded from the clock when the program starts, is drawn under
// a lock.
std::string draw(std::string_view alphabet, std::size_t length);

// The same draw from the system's cryptographic random source, for values that grant access (the
// portal's login tokens): a clock-seeded generator can be replayed by whoever guesses the start
// time and sees a few of its codes. Empty when the source fails, which callers treat as a failure.
std::string drawSecret(std::string_view alphabet, std::size_t length);

}  // namespace randcode
