/*
 * Checks how base64 text holding MessagePack becomes a value, and how field records become a map
 * from key to value. The tests run tables of inputs through one function and compare the whole
 * result, so a change in an edge case shows up as one named row. Binary inputs go through the b64
 * helper first, and record inputs are built with field_record and then altered. Integer widths are
 * spelled out in the records because fieldMap accepts some widths of the type number and refuses
 * the machine-width one.
 */
#include "internal/hivealert/data.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "internal/msgpack/msgpack.hpp"
#include "tests/support/loose_print.hpp"

namespace {

using hivealert::cleanBase64;
using hivealert::unpackData;
using hivealert::fieldMap;
using loose::List;
using loose::Map;
using loose::Value;

// EVP_EncodeBlock writes four characters for each group of up to three bytes, then a NUL. Two
// input bytes need 4 * ((2 + 2) / 3) + 1 = 5 characters of room; the returned length, 4, leaves
// the NUL out, so the resize cuts it off.
std::string b64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(CleanBase64, DropsEverythingOutsideTheAlphabet) {
  // The URL-safe characters '-' and '_' are dropped like blanks and non-ASCII bytes, not turned
  // into '+' and '/'.
  EXPECT_EQ(cleanBase64("ab c\r\nd+/=\t\xc3\xa9-_.!"), "abcd+/=");
  EXPECT_EQ(cleanBase64(""), "");
}

TEST(UnpackData, UnpacksTheFirstMessagePackValue) {
  const Value map = Map{{"a", std::int8_t{1}}, {"b", List{"x", loose::Bytes{"y"}}}};
  const std::string packed = b64(msgpack::encode(map));
  std::string wrapped;
  // A line break and a blank after each group of four make text that decodes only once it has been
  // cleaned.
  for (std::size_t i = 0; i < packed.size(); i += 4) wrapped += packed.substr(i, 4) + "\r\n ";

  const loose::Array16 raw{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  // Text that yields no complete value comes back unchanged, as text. For example, 0x92 announces
  // an array of two but only one element follows, so the base64 text itself is expected. Bytes
  // after the first complete value are ignored.
  const struct {
    const char* name;
    std::string text;
    Value want;
  } cases[] = {
      {"base64 map", packed, map},
      {"wrapped base64 map", wrapped, map},
      {"first value only", b64(msgpack::encode(std::uint16_t{513}) + "\xc1\xc1"),
       std::uint16_t{513}},
      // Not base64 (5 characters): the text's own first byte, 'h', is a small integer.
      {"plain text", "hello", std::int8_t{104}},
      // Base64 for the bytes 0x69 0xb7; 0x69 is a small integer.
      {"short base64", "abc=", std::int8_t{105}},
      {"never-used first byte",
       "\xc1"
       "abc",
       "\xc1"
       "abc"},
      {"base64 of a never-used byte", b64("\xc1"), b64("\xc1")},
      {"nothing left after cleaning", "!!!", "!!!"},
      // Padding adds no bytes: one more would complete these values.
      {"truncated value, one padding", b64("\x92\x01"), b64("\x92\x01")},
      {"truncated value, two paddings", b64("\x91"), b64("\x91")},
      {"map with integer keys", b64("\x81\x01\x02"), b64("\x81\x01\x02")},
      // Not base64 after cleaning, so the uncleaned text is unpacked: 0xa1 0x20 is " ".
      {"uncleaned text", "\xa1 ab!", " "},
      {"16-byte binary stays bytes", b64(msgpack::encode(List{raw})),
       List{loose::Bytes{std::string(raw.data.begin(), raw.data.end())}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unpackData(c.text), c.want);
  }
}

// Type selects the value that fieldMap takes: 15 takes String, 11 takes Integer, and the 3 used
// below takes Interface.
Map field_record(Value key, Value type, Value integer, Value text, Value any) {
  return Map{{"Key", std::move(key)},
             {"Type", std::move(type)},
             {"Integer", std::move(integer)},
             {"String", std::move(text)},
             {"Interface", std::move(any)}};
}

TEST(FieldMap, TurnsFieldRecordsIntoAMap) {
  const auto a = field_record("a", std::int64_t{15}, std::int64_t{0}, "x", Value{});
  const auto b = field_record("b", std::uint8_t{11}, std::int64_t{5}, "", Value{});
  // Integer and String are filled in as well, so taking either of them instead of the Interface
  // list would show.
  const auto c = field_record("c", std::int32_t{3}, std::int64_t{1}, "s", List{1.5});
  auto lower = Map{{"key", "a"}, {"type", 15}, {"integer", 0}, {"string", "x"}, {"interface", {}}};
  auto doubled = a;
  doubled["KEY"] = "b";
  auto extra = a;
  extra["Other"] = 1;
  // Type 15 asks for "String", which is present only as "string". The entry stays, with a null
  // value, and the text "lost" must not appear.
  auto selected_in_other_case = field_record("d", std::int64_t{15}, 0, Value{}, Value{});
  selected_in_other_case.erase("String");
  selected_in_other_case["string"] = "lost";
  auto later = field_record("a", std::int64_t{11}, std::int64_t{9}, "", Value{});

  // An empty map and nullopt differ: a list without a usable record gives an empty map, while a
  // lone value that is not a valid record gives nullopt.
  const struct {
    const char* name;
    Value in;
    std::optional<Map> want;
  } cases[] = {
      {"list of records", List{a, b}, Map{{"a", "x"}, {"b", std::int64_t{5}}}},
      {"other type takes Interface", List{c}, Map{{"c", List{1.5}}}},
      {"later entry wins", List{a, later}, Map{{"a", std::int64_t{9}}}},
      {"non-records skipped", List{1, "x", lower, a, Map{}}, Map{{"a", "x"}}},
      {"list of numbers", List{1, 2}, Map{}},
      {"single record", a, Map{{"a", "x"}}},
      {"extra keys ignored", extra, Map{{"a", "x"}}},
      {"selected value only in other case", selected_in_other_case, Map{{"d", Value{}}}},
      {"lower-case keys", lower, std::nullopt},
      {"a key twice in different cases", doubled, std::nullopt},
      {"machine-width type", field_record("a", loose::Int{15}, 0, "x", {}), std::nullopt},
      {"null type", field_record("a", Value{}, 0, "x", {}), std::nullopt},
      {"text type", field_record("a", "15", 0, "x", {}), std::nullopt},
      {"key not text", field_record(1, std::int64_t{15}, 0, "x", {}), std::nullopt},
      {"text", "x", std::nullopt},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(fieldMap(t.in), t.want);
  }
}

}  // namespace
