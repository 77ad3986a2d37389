/*
 * Checks the two ways an Alert gets filled: decoding a JSON payload and copying a row of query
 * values. Accepted payloads are compared with a whole expected Alert, so a field that should have
 * stayed at its default is caught too. Refused payloads are matched on a fragment of the error
 * text. Both paths share the two UUID constants and the helper that builds UTC times.
 */
#include "internal/hivealert/alert.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono;
using hivealert::Alert;

// The cases with braces and bare hex spell this id out by hand, so a change here must be repeated
// there.
constexpr const char* kId = "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
constexpr const char* kHive = "3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161";

// The date and clock parts are summed as UTC. The fraction is added last and defaults to zero, so
// at(2024, 3, 7, 14, 5, 9, 250ms) is 14:05:09.25.
loose::Time at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {}) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + frac;
}

TEST(AlertDecode, FillsFieldsWhateverTheKeyCase) {
  struct Case {
    const char* name;
    std::string payload;
    Alert want;
  };
  auto id = *uuid::parse(kId);
  auto hive = *uuid::parse(kHive);
  // Unknown keys such as extra are ignored, and null leaves a field at its default just as a
  // missing key does. An offset is applied to the time and also kept: 08:05:09.25-06:00 becomes
  // 14:05:09.25 UTC, with minus six hours as the last member. The data text is expected exactly as
  // sent.
  const std::vector<Case> cases = {
      {"canonical keys",
       std::string(R"({"id":")") + kId + R"(","level":"E101","message":"too hot","data":"gqFh",)" +
           R"("time":"2024-03-07T14:05:09Z","hive_id":")" + kHive + R"(","extra":[1,2]})",
       Alert{id, "E101", "too hot", "gqFh", at(2024, 3, 7, 14, 5, 9), hive, false}},
      {"upper-case keys, offset and fraction",
       std::string(R"({"ID":")") + kId + R"(","LEVEL":"warning","Message":"m","TIME":"2024-03-07T08:05:09.25-06:00","HIVE_ID":")" +
           kHive + R"("})",
       Alert{id, "warning", "m", "", at(2024, 3, 7, 14, 5, 9, 250ms), hive, false, -hours(6)}},
      {"missing hive and null values leave zeros",
       std::string(R"({"id":")") + kId + R"(","level":null,"time":null})",
       Alert{id, "", "", "", loose::Time{}, uuid::Nil, false}},
      {"braces, urn and bare hex forms of UUIDs",
       std::string(R"({"id":"{0F8E7D6C-5B4A-4392-8170-6F5E4D3C2B1A}","hive_id":"urn:uuid:)") + kHive + R"("})",
       Alert{id, "", "", "", loose::Time{}, hive, false}},
      {"hex without hyphens",
       R"({"id":"0f8e7d6c5b4a439281706f5e4d3c2b1a"})", Alert{id, "", "", "", loose::Time{}, uuid::Nil, false}},
      {"repeat flag is read as sent",
       R"({"IsRepeated":true})", Alert{uuid::Nil, "", "", "", loose::Time{}, uuid::Nil, true}},
  };
  for (const auto& c : cases) {
    auto got = hivealert::decode(c.payload);
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(AlertDecode, RefusesTheWholePayload) {
  struct Case {
    const char* name;
    std::string payload;
    std::string error;  // a part of the error text
  };
  // Each payload has a single defect, so the fragment shows which check refused it. The id
  // 0f8e7d6c fails on its length of 8, while the hive id ending in x has the full 36 characters
  // and fails on format. February 30 is well formed but no real date.
  const std::vector<Case> cases = {
      {"time as a number", R"({"level":"E101","time":1709820309})", "time.Time"},
      {"time not RFC 3339", R"({"time":"2024-03-07 14:05:09"})", "as RFC 3339"},
      {"time without zone", R"({"time":"2024-03-07T14:05:09"})", "as RFC 3339"},
      {"impossible date", R"({"time":"2024-02-30T14:05:09Z"})", "as RFC 3339"},
      {"id not a UUID", R"({"id":"0f8e7d6c"})", "invalid UUID length: 8"},
      {"hive id with a bad digit", R"({"hive_id":"3f1c2a9e-5b7d-4e21-9c3a-1d2e3f40516x"})", "invalid UUID format"},
      {"id as a number", R"({"id":5})", "uuid.UUID"},
      {"level as a number", R"({"level":101})", "Alert.level of type string"},
      {"repeat flag as text", R"({"IsRepeated":"yes"})", "of type bool"},
      {"not an object", R"(["id"])", "cannot unmarshal array"},
      {"not JSON", R"({"id":)", "parse error"},
  };
  for (const auto& c : cases) {
    auto got = hivealert::decode(c.payload);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().message.find(c.error), std::string::npos) << c.name << ": " << got.error().message;
  }
}

TEST(AlertRows, FillFromQueryValues) {
  // A row as the store keys it: ids as 16 raw bytes, data as bytes, the time as a time value.
  Alert a;
  auto id = *uuid::parse(kId);
  // The data literal is split in two because a is a hex digit and would otherwise be read as part
  // of the \xa1 escape. The explicit length 4 counts the bytes 81, a1, 61 and 01.
  loose::Map row{{"id", loose::Array16{id.bytes}},
                 {"level", "critical"},
                 {"message", "[E101] too hot"},
                 {"data", loose::Bytes{std::string("\x81\xa1" "a\x01", 4)}},
                 {"time", at(2024, 3, 7, 14, 5, 9)},
                 {"hive_id", loose::Array16{uuid::parse(kHive)->bytes}}};
  ASSERT_TRUE(loose::fillRecord(loose::Value(row), &a).ok());
  // The parentheses around Alert keep the macro from splitting its arguments at the commas inside
  // the braces.
  EXPECT_EQ(a, (Alert{id, "critical", "[E101] too hot", std::string("\x81\xa1" "a\x01", 4), at(2024, 3, 7, 14, 5, 9),
                      *uuid::parse(kHive), false}));
}

}  // namespace
