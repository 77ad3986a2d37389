// A small MessagePack codec over loose values that keeps what the wire says about a value's type:
// every integer comes back in the width and signedness it was encoded with.
//
// Decoding, by format:
//   positive and negative fixint -> int8 (as the common Go decoder does for untyped targets)
//   int 8/16/32/64 -> int8/16/32/64, uint 8/16/32/64 -> uint8/16/32/64
//   float 32/64 -> float32/float64, str -> string, bin -> byte string, nil -> nothing, bool
//   array -> list, map -> map with string keys (any other key fails the decoding)
//   extension -1 (timestamp, 4, 8 or 12 bytes) -> time; any other extension fails.
// Hostile input is refused: every length is checked against the bytes that remain, and nesting
// deeper than kMaxDepth fails.
//
// Encoding writes each value in the form that decodes to the same type: int8 as fixint when it
// fits, otherwise every fixed-width integer in its own width; the machine-width Int and Uint in
// the smallest form (MessagePack has no type for them); 16-byte arrays and UUIDs as 16 bytes of
// bin (they come back as byte strings); time as the shortest timestamp form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"
#include "internal/loose/loose.hpp"

namespace msgpack {

// Arrays and maps nested deeper than this are refused.
inline constexpr std::size_t kMaxDepth = 100;

struct Decoded {
  loose::Value value;
  std::size_t used = 0;  // bytes taken by the value; the rest of the input is not looked at
};

// Decodes the first value of `bytes`.
errors::Result<Decoded> decode(std::string_view bytes);

// Appends the encoding of `v` to `out`.
void encode(const loose::Value& v, std::string& out);
std::string encode(const loose::Value& v);

}  // namespace msgpack
