/*
 * Checks that normalize swaps a 16-byte array for a UUID of the same bytes, inside lists and maps
 * too, and leaves the other kinds of value tried here as they are, type and width included.
 */
#include "internal/loose/normalize.hpp"

#include <gtest/gtest.h>

#include "tests/support/loose_print.hpp"

namespace {

using loose::normalize;
using loose::List;
using loose::Map;
using loose::Value;

TEST(Normalize, TurnsSixteenByteArraysIntoUUIDsAtAnyDepth) {
  const loose::Array16 a{{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0,
                          0x4f, 0xd4, 0x30, 0xc8}};
  const uuid::UUID u{a.data};
  // Same length as the array but another type: the type decides, not the size, so it stays a byte
  // string.
  const loose::Bytes sixteen{std::string(16, 'x')};
  const loose::Time t{std::chrono::seconds(5)};
  const struct {
    const char* name;
    Value in;
    Value want;
  } cases[] = {
      {"nothing", Value{}, Value{}},
      {"text", "abc", "abc"},
      {"array", a, u},
      {"uuid", u, u},
      {"byte string of 16", sixteen, sixteen},
      {"integer keeps its width", std::uint16_t{7}, std::uint16_t{7}},
      {"time", t, t},
      {"list", List{a, "x", Value{}}, List{u, "x", Value{}}},
      {"map", Map{{"id", a}, {"n", 1.5}}, Map{{"id", u}, {"n", 1.5}}},
      {"nested", Map{{"rows", List{Map{{"id", a}}, List{a}}}},
       Map{{"rows", List{Map{{"id", u}}, List{u}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize(c.in), c.want);
  }
}

}  // namespace
