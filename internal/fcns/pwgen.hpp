// Random codes that people type back: acknowledgement codes and portal login tokens.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fcns {

// `length` bytes, each drawn uniformly from the bytes of `alphabet` (a byte that occurs twice is
// drawn twice as often). An empty alphabet gives the empty text. Safe to call from any thread:
// the one process-wide generator, seeded from the clock when the program starts, is drawn under
// a lock.
std::string GenRandCode(std::string_view alphabet, std::size_t length);

}  // namespace fcns
