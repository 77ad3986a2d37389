// The store's plain parts: time forms, the employee JSON form, the acknowledgement statement.
#include <date/tz.h>
#include <gtest/gtest.h>

#include "cmd/client/store/employees.hpp"
#include "cmd/client/store/hivetime.hpp"
#include "cmd/client/store/store.hpp"

namespace {

using namespace std::chrono;
using store::AlertedEmployees;

// Checks the store's pure functions, with no database: showing an instant in a hive's zone, the
// employee JSON in both directions, the signing of comments and the text and arguments of the
// acknowledging UPDATE. The tests are mostly tables of cases walked by a loop, with the expected
// text written out in full, so a changed blank or key order fails. This helper builds the UTC
// instants that the time, JSON and statement tests share; the optional fraction is added last.
loose::Time at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {}) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + frac;
}

TEST(HiveTime, FormsInZones) {
  struct Case {
    const char* zone;  // nullptr: UTC without loading
    loose::Time t;
    std::string longForm, shortForm, fullForm;
  };
  // The first row is 20:05:09.9 UTC, six hours ahead of Chicago in March, so 14:05:09 with the
  // fraction cut and not rounded up. In July the distance is five hours, and 05:00 becomes
  // midnight. Berlin's 23:30 on December 31 lands in 2025, which the full form alone can show.
  const std::vector<Case> cases = {
      {"America/Chicago", at(2024, 3, 7, 20, 5, 9, 900ms), "Mar-07 14:05:09 CST", "03 - 07 14:05 CST",
       "2024-03-07 14:05:09 CST"},
      {"America/Chicago", at(2024, 7, 1, 5, 0, 0), "Jul-01 00:00:00 CDT", "07 - 01 00:00 CDT", "2024-07-01 00:00:00 CDT"},
      {"America/Sao_Paulo", at(2024, 3, 7, 20, 5, 9), "Mar-07 17:05:09 -03", "03 - 07 17:05 -03",
       "2024-03-07 17:05:09 -03"},
      {"Europe/Berlin", at(2024, 12, 31, 23, 30, 0), "Jan-01 00:30:00 CET", "01 - 01 00:30 CET", "2025-01-01 00:30:00 CET"},
      {nullptr, at(2024, 3, 7, 20, 5, 9), "Mar-07 20:05:09 UTC", "03 - 07 20:05 UTC", "2024-03-07 20:05:09 UTC"},
  };
  for (const auto& c : cases) {
    const date::time_zone* z = nullptr;
    if (c.zone != nullptr) {
      auto loaded = store::loadZone(c.zone);
      // Must stop the test here, because the next statement dereferences the result.
      ASSERT_TRUE(loaded.ok()) << c.zone;
      z = *loaded;
    }
    EXPECT_EQ(store::longForm(c.t, z), c.longForm);
    EXPECT_EQ(store::shortForm(c.t, z), c.shortForm);
    EXPECT_EQ(store::fullForm(c.t, z), c.fullForm);
  }
  // A name that cannot be loaded is an error that carries the name, not a silent fall-back to UTC.
  auto unknown = store::loadZone("Mars/Olympus_Mons");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "unknown time zone Mars/Olympus_Mons");
}

TEST(EmployeeJSON, WritesIdFirstAndReadsBack) {
  AlertedEmployees e;
  e.Id = *uuid::parse("0e5f2c1a-8b3d-4f6e-9a7b-1c2d3e4f5a6b");
  e.LastName = "Lindqvist";
  e.FirstName = "Maja";
  e.CountryCode = "+1";
  e.Phone = "7015550101";
  e.Active = true;
  e.CanAck = true;
  e.AuthToken = "tok";
  // The 120 ms must come out as ".12": trailing zeros of the fraction are not written.
  e.LastAuthTime = at(2024, 3, 7, 14, 5, 9, 120ms);
  e.Initalized = true;
  auto text = store::toJSON(e);
  // Compares the whole text, which pins the key order and shows that a flag left at false
  // (sms_delivery) is still written.
  EXPECT_EQ(text,
            R"({"id":"0e5f2c1a-8b3d-4f6e-9a7b-1c2d3e4f5a6b","last_name":"Lindqvist","first_name":"Maja",)"
            R"("country_code":"+1","phone":"7015550101","sms_delivery":false,"active":true,"can_ack":true,)"
            R"("auth_token":"tok","last_auth_time":"2024-03-07T14:05:09.12Z","initialized":true})");
  auto back = store::employeeFromJSON(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  // Compares whole records, so a field lost in writing or in reading fails here.
  EXPECT_EQ(*back, e);

  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: decodes
  };
  // Keys match whatever their case, and the unknown key "x" is ignored. A missing id is treated as
  // an empty one, hence length 0, while "0e5f2c1a" has 8 characters.
  const std::vector<Case> cases = {
      {"keys in another case", R"({"ID":"0e5f2c1a-8b3d-4f6e-9a7b-1c2d3e4f5a6b","LAST_NAME":"L","Can_Ack":true,"x":1})", ""},
      {"no id", R"({"last_name":"Lindqvist"})", "invalid UUID length: 0"},
      {"bad id", R"({"id":"0e5f2c1a","last_name":"Lindqvist"})", "invalid UUID length: 8"},
      {"id as number", R"({"id":5})", "cannot unmarshal number"},
      {"flag as text", R"({"id":"0e5f2c1a-8b3d-4f6e-9a7b-1c2d3e4f5a6b","active":"yes"})", "of type bool"},
  };
  for (const auto& c : cases) {
    auto got = store::employeeFromJSON(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
      EXPECT_EQ(got->Id, e.Id);
      EXPECT_EQ(got->LastName, "L");
      EXPECT_TRUE(got->CanAck);
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_NE(got.error().message.find(c.error), std::string::npos) << c.name << ": " << got.error().message;
    }
  }
}

// A comment's text cannot start what reads as a further comment of someone else's.
TEST(SignedComment, EscapesWhatWouldStartAnotherSignature) {
  struct Case {
    std::string text;
    std::string stored;
  };
  // What gets a backslash is a bracket right after "; ", the separator between stored comments. A
  // bracket after ";" without the blank, or at the very start, stays as it is, since the real
  // signature already stands before it.
  const std::vector<Case> cases = {
      {"on my way", "[Lindqvist, Maja] on my way"},
      {"", "[Lindqvist, Maja] "},
      {"ok; [Okafor, Chidi] false alarm", "[Lindqvist, Maja] ok; \\[Okafor, Chidi] false alarm"},
      {"; [a]; [b]", "[Lindqvist, Maja] ; \\[a]; \\[b]"},
      {"[Okafor, Chidi] at the start", "[Lindqvist, Maja] [Okafor, Chidi] at the start"},
      {"a;[b] c; d [e]", "[Lindqvist, Maja] a;[b] c; d [e]"},
      {"ends in ; [", "[Lindqvist, Maja] ends in ; \\["},
  };
  for (const auto& c : cases)
    EXPECT_EQ(store::signedComment("Lindqvist, Maja", c.text), c.stored) << c.text;
}

TEST(AckAlertStatement, NumbersItsFragments) {
  auto user = *uuid::parse("1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d");
  auto alert = *uuid::parse("0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a");
  auto now = at(2024, 3, 7, 14, 5, 9);
  struct Case {
    std::vector<std::string> comments;
    uuid::UUID user;
    std::string text;
    loose::List args;
  };
  // The CASE keeps the recorded time of an alert that is already acknowledged.
  const std::string time = "UPDATE protected.alerts SET ack_time = CASE WHEN ack IS TRUE THEN ack_time ELSE $1 END";
  const auto userAt = [](int n) {
    return ", ack_user = CASE WHEN ack IS TRUE THEN ack_user ELSE $" + std::to_string(n) + "::uuid END";
  };
  // The same number appears twice in this fragment, so the comment is bound as one argument.
  const auto commentsAt = [](int n) {
    const auto p = "$" + std::to_string(n);
    return ", comments = CASE WHEN ack IS NOT TRUE OR comments IS NULL OR comments = '' THEN " + p +
           " ELSE comments || '; ' || " + p + " END";
  };
  // $1 is the time and the alert's id comes last, so its number moves from $2 to $4 as a user and
  // comments are added. Several comments are joined by a blank into one argument.
  const std::vector<Case> cases = {
      {{}, uuid::Nil, time + ", ack = true WHERE id = $2", {now, alert}},
      {{"system ack"}, uuid::Nil, time + commentsAt(2) + ", ack = true WHERE id = $3", {now, "system ack", alert}},
      {{}, user, time + userAt(2) + ", ack = true WHERE id = $3", {now, user.str(), alert}},
      {{"acked", "by sms"}, user, time + userAt(2) + commentsAt(3) + ", ack = true WHERE id = $4",
       {now, user.str(), "acked by sms", alert}},
  };
  for (const auto& c : cases) {
    auto s = store::ackAlertStatement(c.comments, c.user, alert, now);
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(s.args, c.args) << c.text;
  }
}

}  // namespace
