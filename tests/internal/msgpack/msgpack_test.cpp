#include "internal/msgpack/msgpack.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "tests/support/loose_print.hpp"

namespace {

using loose::Bytes;
using loose::List;
using loose::Map;
using loose::Time;
using loose::Value;
using namespace std::chrono_literals;

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Values in their exact wire form: encoding gives these bytes, decoding gives the value back.
TEST(MessagePack, EncodesAndDecodesEachTypeInItsOwnForm) {
  const struct {
    Value value;
    std::string wire;
  } cases[] = {
      {Value{}, "c0"},
      {true, "c3"},
      {false, "c2"},
      {std::int8_t{5}, "05"},
      {std::int8_t{127}, "7f"},
      {std::int8_t{-1}, "ff"},
      {std::int8_t{-32}, "e0"},
      {std::int8_t{-33}, "d0df"},
      {std::int16_t{-300}, "d1fed4"},
      {std::int16_t{1}, "d10001"},
      {std::int32_t{1}, "d200000001"},
      {std::numeric_limits<std::int64_t>::min(), "d38000000000000000"},
      {std::uint8_t{1}, "cc01"},
      {std::uint8_t{200}, "ccc8"},
      {std::uint16_t{513}, "cd0201"},
      {std::uint32_t{1}, "ce00000001"},
      {std::numeric_limits<std::uint64_t>::max(), "cfffffffffffffffff"},
      {1.5f, "ca3fc00000"},
      {-2.0, "cbc000000000000000"},
      {"", "a0"},
      {"ab", "a26162"},
      {std::string(31, 'x'), "bf" + hex(std::string(31, 'x'))},
      {std::string(32, 'x'), "d920" + hex(std::string(32, 'x'))},
      {std::string(256, 'x'), "da0100" + hex(std::string(256, 'x'))},
      {std::string(65536, 'x'), "db00010000" + hex(std::string(65536, 'x'))},
      {Bytes{}, "c400"},
      {Bytes{"\x01\x02"}, "c4020102"},
      {Bytes{std::string(256, 'y')}, "c50100" + hex(std::string(256, 'y'))},
      {List{}, "90"},
      {List{std::int8_t{1}, List{"a"}}, "920191a161"},
      {List(15, Value{}), "9f" + repeat("c0", 15)},
      {List(16, Value{}), "dc0010" + repeat("c0", 16)},
      {Map{{"k", Map{}}}, "81a16b80"},
      {Map{{"a", true}, {"b", Value{}}}, "82a161c3a162c0"},
      {Time(1s), "d6ff00000001"},
      {Time(0s), "d6ff00000000"},
      {Time(1s + 1ns), "d7ff0000000400000001"},
      {Time(1ns * (std::int64_t{1} << 32) * 1'000'000'000), "d7ff0000000100000000"},
      {Time(-1ns),
       "c70cff"
       "3b9ac9ff"
       "ffffffffffffffff"},
      {Time(-1s),
       "c70cff"
       "00000000"
       "ffffffffffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire.substr(0, 40));
    EXPECT_EQ(hex(msgpack::encode(c.value)), c.wire);
    auto decoded = msgpack::decode(unhex(c.wire));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(decoded->value, c.value);
    EXPECT_EQ(decoded->used, c.wire.size() / 2);
  }
}

TEST(MessagePack, EncodesTypesWithoutAWireFormInTheNearestForm) {
  const loose::Array16 a{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  const std::string sixteen = "c410" + hex(std::string(a.data.begin(), a.data.end()));
  const struct {
    Value value;
    std::string wire;
    Value decoded;
  } cases[] = {
      {loose::Int{5}, "05", std::int8_t{5}},
      {loose::Int{-1000}, "d1fc18", std::int16_t{-1000}},
      {loose::Int{300}, "cd012c", std::uint16_t{300}},
      {loose::Uint{std::uint64_t{1} << 40}, "cf0000010000000000", std::uint64_t{1} << 40},
      {a, sixteen, Bytes{std::string(a.data.begin(), a.data.end())}},
      {uuid::UUID{a.data}, sixteen, Bytes{std::string(a.data.begin(), a.data.end())}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(hex(msgpack::encode(c.value)), c.wire);
    auto decoded = msgpack::decode(unhex(c.wire));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(decoded->value, c.decoded);
  }
}

TEST(MessagePack, DecodesOtherValidFormsAndIgnoresTrailingBytes) {
  const struct {
    std::string wire;
    Value value;
    std::size_t used;
  } cases[] = {
      {"d90161", "a", 3},                                 // str8 for a short string
      {"dc000101", List{std::int8_t{1}}, 4},              // array16 for a short list
      {"de0001a16101", Map{{"a", std::int8_t{1}}}, 6},    // map16
      {"82a16101a16102", Map{{"a", std::int8_t{2}}}, 7},  // a repeated key: the later wins
      {"c704ff00000001", Time(1s), 7},                    // ext8 holding a 32-bit timestamp
      {"d7ff"
       "ee6b2800"
       "00000001",
       Time(2s), 10},  // 10^9 ns carry into the seconds
      {"0501c1", std::int8_t{5}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    auto decoded = msgpack::decode(unhex(c.wire));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(decoded->value, c.value);
    EXPECT_EQ(decoded->used, c.used);
  }
}

TEST(MessagePack, RefusesMalformedAndHostileInput) {
  const struct {
    const char* name;
    std::string wire;
  } cases[] = {
      {"empty", ""},
      {"never-used code", "c1"},
      {"truncated int32", "d20000"},
      {"truncated string", "a36162"},
      {"string longer than the input", "dbffffffff61"},
      {"binary longer than the input", "c6ffffffff"},
      {"array longer than the input", "ddffffffff01"},
      {"map longer than the input", "dfffffffff"},
      {"map with a missing value", "81a161"},
      {"integer key", "810102"},
      {"binary key", "81c4016101"},
      {"unknown extension", "d40501"},
      {"ext8 of an unknown type", "c70105ff"},
      {"timestamp of 2 bytes", "d5ff0001"},
      {"timestamp96 beyond 64-bit nanoseconds",
       "c70cff"
       "00000000"
       "7fffffffffffffff"},
      {"timestamp64 beyond 64-bit nanoseconds",
       "d7ff"
       "00000003"
       "ffffffff"},
      {"timestamp of 16 bytes", "d8ff" + std::string(32, '0')},
      {"error inside a list", "9201c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = msgpack::decode(unhex(c.wire));
    EXPECT_FALSE(decoded.ok()) << c.wire;
  }

  // Every proper prefix of a valid encoding is refused.
  const std::string whole =
      msgpack::encode(Map{{"list", List{std::int64_t{1}, 2.5, "text", Bytes{"b"}, Time(1s + 1ns)}},
                          {"map", Map{{"x", std::uint32_t{7}}}}});
  for (std::size_t n = 0; n < whole.size(); ++n) {
    EXPECT_FALSE(msgpack::decode(whole.substr(0, n)).ok()) << "prefix of " << n << " bytes";
  }
}

TEST(MessagePack, LimitsNesting) {
  auto nested = [](std::size_t depth) { return std::string(depth, '\x91') + '\xc0'; };
  EXPECT_TRUE(msgpack::decode(nested(msgpack::kMaxDepth)).ok());
  EXPECT_FALSE(msgpack::decode(nested(msgpack::kMaxDepth + 1)).ok());
  EXPECT_FALSE(msgpack::decode(nested(100000)).ok());
  std::string maps;
  for (int i = 0; i < 100000; ++i) maps += "\x81\xa1k";
  EXPECT_FALSE(msgpack::decode(maps + '\xc0').ok());
}

// Random and mutated input never crashes the decoder, and whatever it accepts encodes to a form
// that decodes to the same encoding again.
TEST(MessagePack, SurvivesRandomInput) {
  std::mt19937_64 rng(20240601);
  const std::string seed = msgpack::encode(
      Map{{"a", List{std::int8_t{-3}, std::uint16_t{9}, 1.25f, Time(3s + 7ns), Bytes{"zz"}}},
          {"b", Map{{"c", "text"}, {"d", Value{}}}}});
  std::uniform_int_distribution<int> byte(0, 255);
  std::size_t accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    if (i % 2 == 0) {
      input.resize(static_cast<std::size_t>(rng() % 48));
      for (auto& c : input) c = static_cast<char>(byte(rng));
    } else {
      input = seed;
      for (int m = 0; m < 3; ++m) input[rng() % input.size()] = static_cast<char>(byte(rng));
    }
    auto decoded = msgpack::decode(input);
    if (!decoded) continue;
    ++accepted;
    ASSERT_LE(decoded->used, input.size());
    const std::string once = msgpack::encode(decoded->value);
    auto again = msgpack::decode(once);
    ASSERT_TRUE(again.ok()) << hex(input);
    ASSERT_EQ(again->used, once.size());
    ASSERT_EQ(hex(msgpack::encode(again->value)), hex(once)) << hex(input);
  }
  EXPECT_GT(accepted, 0u);
}

}  // namespace
