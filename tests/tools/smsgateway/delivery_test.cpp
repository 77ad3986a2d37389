#include "tools/smsgateway/delivery.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using namespace smsgateway::delivery;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point kT0 = Clock::time_point{} + std::chrono::hours(24 * 365 * 57);

Outcome outcome(std::string_view status, int code) {
  auto o = makeOutcome(status, code);
  EXPECT_TRUE(o.ok()) << status;
  return o.ok() ? *o : Outcome{};
}

TEST(SmsGatewayDelivery, StatusMovesThroughItsStepsToTheNumbersOutcome) {
  // Created at 0, out of its line at 1 s, 2 s "sending", 3 s "sent".
  struct Case {
    const char* name;
    Outcome outcome;
    bool left_line;
    seconds at;
    const char* status;
    std::optional<seconds> date_sent;
    seconds date_updated;
    int error_code;
    const char* error_message;
  };
  const Outcome delivered{};
  const Outcome unreachable = outcome("undelivered", 30003);
  const Outcome unknown = outcome("undelivered", 30005);
  const Outcome landline = outcome("undelivered", 30006);
  const Outcome filtered = outcome("failed", 30007);
  const Case cases[] = {
      {"still in its line", delivered, false, seconds(100), "queued", {}, seconds(0), 0, ""},
      {"before it leaves the line", delivered, true, seconds(0), "queued", {}, seconds(0), 0, ""},
      {"leaving the line", delivered, true, seconds(1), "sending", {}, seconds(1), 0, ""},
      {"sending", delivered, true, seconds(2), "sending", {}, seconds(1), 0, ""},
      {"handed to the carrier", delivered, true, seconds(3), "sent", seconds(3), seconds(3), 0, ""},
      {"sent", delivered, true, seconds(5), "sent", seconds(3), seconds(3), 0, ""},
      {"delivered", delivered, true, seconds(6), "delivered", seconds(3), seconds(6), 0, ""},
      {"long delivered", delivered, true, seconds(600), "delivered", seconds(3), seconds(6), 0, ""},
      {"unreachable, still sent", unreachable, true, seconds(5), "sent", seconds(3), seconds(3), 0,
       ""},
      {"unreachable", unreachable, true, seconds(6), "undelivered", seconds(3), seconds(6), 30003,
       "Unreachable destination handset"},
      {"unknown number", unknown, true, seconds(7), "undelivered", seconds(3), seconds(6), 30005,
       "Unknown destination handset"},
      {"landline", landline, true, seconds(6), "undelivered", seconds(3), seconds(6), 30006,
       "Landline or unreachable carrier"},
      {"filtered, still sending", filtered, true, seconds(2), "sending", {}, seconds(1), 0, ""},
      {"filtered: failed, never sent",
       filtered,
       true,
       seconds(3),
       "failed",
       {},
       seconds(3),
       30007,
       "Message filtered"},
      {"filtered, later",
       filtered,
       true,
       seconds(60),
       "failed",
       {},
       seconds(3),
       30007,
       "Message filtered"},
  };
  for (const auto& c : cases) {
    Plan plan;
    plan.created = kT0;
    if (c.left_line) plan.sending = kT0 + seconds(1);
    plan.sending_for = seconds(2);
    plan.sent_for = seconds(3);
    plan.outcome = c.outcome;
    State s = stateAt(plan, kT0 + c.at);
    EXPECT_EQ(s.status, c.status) << c.name;
    EXPECT_EQ(s.date_sent, c.date_sent ? std::optional(kT0 + *c.date_sent) : std::nullopt)
        << c.name;
    EXPECT_EQ(s.date_updated, kT0 + c.date_updated) << c.name;
    EXPECT_EQ(s.error_code, c.error_code) << c.name;
    EXPECT_EQ(s.error_message, c.error_message) << c.name;
    EXPECT_EQ(s.final(), s.status == std::string(c.outcome.status)) << c.name;
  }
}

TEST(SmsGatewayDelivery, WithoutDelaysATextIsDeliveredOnceOutOfItsLine) {
  Plan plan;
  plan.created = kT0;
  plan.sending = kT0;
  EXPECT_EQ(stateAt(plan, kT0).status, "delivered");
  EXPECT_EQ(stateAt(plan, kT0).date_sent, kT0);
}

TEST(SmsGatewayDelivery, OutcomesAreReadAndChecked) {
  struct Case {
    const char* text;
    bool ok;
    const char* status;
    int code;
  };
  const Case cases[] = {
      {"undelivered:30003", true, "undelivered", 30003},
      {"failed:30007", true, "failed", 30007},
      {"30005", true, "undelivered", 30005},
      {"delivered", true, "delivered", 0},
      {"failed", false, "", 0},           // a failure needs its code
      {"delivered:30003", false, "", 0},  // a delivered text has none
      {"lost:30003", false, "", 0},
      {"undelivered:300x3", false, "", 0},
      {"undelivered:", false, "", 0},
  };
  for (const auto& c : cases) {
    auto o = parseOutcome(c.text);
    ASSERT_EQ(o.ok(), c.ok) << c.text;
    if (!o.ok()) continue;
    EXPECT_EQ(o->status, c.status) << c.text;
    EXPECT_EQ(o->error_code, c.code) << c.text;
  }
  EXPECT_EQ(makeOutcome("undelivered", 30003, "")->error_message,
            "Unreachable destination handset");
  EXPECT_EQ(makeOutcome("undelivered", 30003, "as the carrier said")->error_message,
            "as the carrier said");
}

TEST(SmsGatewayDelivery, ALineLetsTextsOutInOrderAtItsRate) {
  Line line;
  std::vector<std::pair<std::size_t, Clock::time_point>> left;
  auto advance = [&](Clock::time_point now, milliseconds interval) {
    line.advance(now, interval,
                 [&](std::size_t id, Clock::time_point at) { left.emplace_back(id, at); });
  };
  for (std::size_t id = 0; id < 3; ++id) line.push(id, kT0);
  advance(kT0, seconds(1));
  ASSERT_EQ(left.size(), 1u) << "one text a second";
  advance(kT0 + milliseconds(999), seconds(1));
  EXPECT_EQ(left.size(), 1u);
  // Observed late: each text left when its turn came, not when it was looked at.
  advance(kT0 + seconds(30), seconds(1));
  const std::vector<std::pair<std::size_t, Clock::time_point>> expected = {
      {0, kT0}, {1, kT0 + seconds(1)}, {2, kT0 + seconds(2)}};
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(line.empty());

  // A text not ready holds those behind it, which then follow at the rate.
  left.clear();
  line.push(3, kT0 + seconds(40));
  line.push(4, kT0 + seconds(31));
  advance(kT0 + seconds(39), seconds(1));
  EXPECT_TRUE(left.empty());
  advance(kT0 + seconds(41), seconds(1));
  const std::vector<std::pair<std::size_t, Clock::time_point>> after = {{3, kT0 + seconds(40)},
                                                                        {4, kT0 + seconds(41)}};
  EXPECT_EQ(left, after);

  // Without a rate a text leaves as soon as it is ready.
  left.clear();
  line.push(5, kT0 + seconds(41));
  line.push(6, kT0 + seconds(41));
  advance(kT0 + seconds(41), milliseconds(0));
  EXPECT_EQ(left.size(), 2u);
  EXPECT_EQ(intervalOf(0), milliseconds(0));
  EXPECT_EQ(intervalOf(4), milliseconds(250));
}

}  // namespace
