/*
 * Checks the conversions at the edge of libpq: loose values going out as query parameters, error
 * text coming back, and binary column data. Encoding is table-driven, comparing both the text and
 * the binary flag. The other tests feed hand-written messages and byte strings, so no server is
 * needed.
 */
#include "internal/db/detail/pgcodec.hpp"

#include <gtest/gtest.h>

#include "internal/db/detail/pgconn.hpp"

namespace {

using db::detail::encodeParam;
using loose::Value;

TEST(EncodeParam, WritesEachKindAsTheServerReadsIt) {
  struct Case {
    Value v;
    std::optional<std::string> text;
    bool binary;
  };
  const auto t = loose::Time(std::chrono::sys_days(std::chrono::year{2024} / 3 / 7) + std::chrono::hours(14) +
                             std::chrono::milliseconds(500));
  // A null has no text at all, unlike an empty string. Inside an array literal, strings are quoted
  // with backslash escapes, NULL stays bare, nested lists get their own braces, and a map becomes
  // JSON that is then quoted as a string.
  const Case cases[] = {
      {loose::Null{}, std::nullopt, false},
      {"plain", "plain", false},
      {true, "true", false},
      {std::int16_t{-3}, "-3", false},
      {loose::Uint{18446744073709551615u}, "18446744073709551615", false},
      {5.0, "5", false},  // integral doubles suit integer columns
      {1234567.0, "1234567", false},
      {1e-5, "0.00001", false},
      {0.1, "0.1", false},
      {1e21, "1000000000000000000000", false},
      {loose::Bytes{std::string("a\0b", 3)}, std::string("a\0b", 3), true},
      {*uuid::parse("3F1C2A9E-5B7D-4E21-9C3A-1D2E3F405161"), "3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161", false},
      {t, "2024-03-07T14:00:00.5Z", false},
      {loose::List{}, "{}", false},
      {loose::List{"a\"b", "c\\d", loose::Null{}, 2.5, loose::List{1, 2}, loose::Map{{"k", "v"}}},
       R"({"a\"b","c\\d",NULL,2.5,{1,2},"{\"k\":\"v\"}"})", false},
      {loose::Map{{"n", 1.5}, {"s", "x"}}, R"({"n":1.5,"s":"x"})", false},
  };
  for (const auto& c : cases) {
    auto p = encodeParam(c.v);
    ASSERT_TRUE(p.ok()) << loose::type_name(c.v);
    EXPECT_EQ(p->value, c.text) << loose::type_name(c.v);
    EXPECT_EQ(p->binary, c.binary) << loose::type_name(c.v);
  }
  // The same three bytes pass above as Bytes, because those travel in binary form.
  EXPECT_FALSE(encodeParam(std::string("a\0b", 3)).ok()) << "text cannot carry a NUL byte";
}

TEST(LibpqError, TakesTheSqlstateOutOfVerboseLoginErrors) {
  // The code is cut out together with its colon and one space, so the two spaces after FATAL:
  // remain. The LOCATION line is dropped.
  auto e = db::detail::libpqError(
      "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  28P01: password authentication failed "
      "for user \"u\"\nLOCATION:  auth_failed, auth.c:334\n");
  EXPECT_EQ(e.code, "28P01");
  EXPECT_EQ(e.message,
            "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  password authentication failed for "
            "user \"u\"");
  // Without an SQLSTATE the code stays empty and only the final newline goes.
  auto plain = db::detail::libpqError("server closed the connection unexpectedly\n");
  EXPECT_EQ(plain.code, "");
  EXPECT_EQ(plain.message, "server closed the connection unexpectedly");
}

TEST(DecodeBinary, RejectsTruncatedValues) {
  using db::detail::decodeBinary;
  namespace oid = db::detail::oid;
  EXPECT_FALSE(decodeBinary(oid::kInt4, std::string("\0\0\1", 3)).ok());
  EXPECT_FALSE(decodeBinary(oid::kUuid, "short").ok());
  // The six big-endian words are 1, 0, 23, 2, 1, 4. The 2 is the element count, and the last 4
  // promises a first element of four bytes, but the string ends there.
  EXPECT_FALSE(decodeBinary(1007, std::string("\0\0\0\1\0\0\0\0\0\0\0\x17\0\0\0\2\0\0\0\1\0\0\0\4", 24)).ok())
      << "an int4 array announcing two elements and holding none";
  auto unknown = decodeBinary(600, "\x01\x02");  // point: not decoded, kept as bytes
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(*unknown, Value(loose::Bytes{"\x01\x02"}));
}

}  // namespace
