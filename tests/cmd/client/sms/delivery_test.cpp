// Every text's delivery, against the real parts: the texts' rows in a private PostgreSQL, the
// gateway stand-in over HTTPS moving each text through its statuses after set delays and ending
// it as set per destination number, and the SMS manager's poller with its polls shortened.
#include "cmd/client/sms/delivery.hpp"

#include <gtest/gtest.h>

#include "cmd/client/alerts/roster.hpp"
#include "cmd/client/sms/sms.hpp"
#include "cmd/client/telemetry/telemetry.hpp"
#include "tests/support/site/site.hpp"

namespace {

using namespace std::chrono_literals;
using mqtttest::eventually;
using std::chrono::milliseconds;
using testsupport::kAnnaPhone;
using testsupport::kChidiPhone;
using testsupport::kMajaPhone;
using testsupport::kStranger;

const uuid::UUID kMaja = *uuid::parse("0e5f2c1a-8b3d-4f6e-9a7b-1c2d3e4f5a6b");
const uuid::UUID kFargo1 = *uuid::parse("3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161");

uuid::UUID alertId(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "a0000000-0000-4000-8000-%012d", n);
  return *uuid::parse(buf);
}

// --- the schedule, without I/O ----------------------------------------------------------------

TEST(PollSchedule, FirstAndNextPolls) {
  const std::vector<milliseconds> polls{5s, 30s, 2min, 10min, 30min};
  struct First {
    milliseconds age;
    sms::PollStep step;
  };
  const std::vector<First> firsts = {
      {0ms, {0, 5s}},       // just sent
      {5s, {0, 5s}},        // at a poll's time: that poll
      {6s, {1, 30s}},       // taken up after the first poll's time
      {9min, {3, 10min}},   //
      {30min, {4, 30min}},  //
      {45min, {4, 45min}},  // every time passed: the last poll, at once
  };
  for (const auto& f : firsts) {
    EXPECT_EQ(sms::firstPoll(polls, f.age), f.step) << f.age.count();
  }
  EXPECT_EQ(sms::firstPoll({}, 7s), (sms::PollStep{0, 7s}));
  EXPECT_EQ(sms::nextPoll(polls, 0), (sms::PollStep{1, 30s}));
  EXPECT_EQ(sms::nextPoll(polls, 3), (sms::PollStep{4, 30min}));
  EXPECT_EQ(sms::nextPoll(polls, 4), std::nullopt);
  EXPECT_EQ(sms::nextPoll({}, 0), std::nullopt);
}

TEST(PollSchedule, RowStatusOfTheGatewaysWords) {
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"", sms::status::requested},
      {"queued", sms::status::queued},
      {"accepted", sms::status::queued},
      {"scheduled", sms::status::queued},
      {"sending", sms::status::sending},
      {"sent", sms::status::sent},
      {"delivered", sms::status::delivered},
      {"read", sms::status::delivered},
      {"undelivered", sms::status::undelivered},
      {"failed", sms::status::failed},
      {"canceled", sms::status::failed},
      {"partially_delivered", sms::status::sent},
  };
  for (const auto& [word, row] : cases) {
    smsgw::Delivery d;
    d.status = word;
    EXPECT_EQ(sms::rowStatus(d), row) << word;
  }
  for (auto final : {sms::status::delivered, sms::status::undelivered, sms::status::failed,
                     sms::status::unknown, sms::status::not_sent}) {
    EXPECT_TRUE(sms::isFinal(final)) << final;
  }
  for (auto open :
       {sms::status::requested, sms::status::queued, sms::status::sending, sms::status::sent}) {
    EXPECT_FALSE(sms::isFinal(open)) << open;
  }
}

// --- against the stand-in ---------------------------------------------------------------------

double finals(std::string_view kind, std::string_view status) {
  return static_cast<double>(telemetry::metrics().texts_final(kind, status).value());
}

class Delivery : public testsupport::Site {
 protected:
  void SetUp() override {
    testsupport::Site::SetUp();
    smsSettings.delivery.polls = {300ms, 600ms, 900ms};
    smsSettings.delivery.tick = 50ms;
    // Every text is "sending" at the fetch after its create, and ends 400 ms later.
    smsgateway::Limits limits;
    limits.sending_for = 200ms;
    limits.sent_for = 200ms;
    gateway->setLimits(limits);
  }

  template <class F>
  void run(F body) {
    runSite("", [&]() -> task::Task<> {
      CO_ASSERT_TRUE(co_await store->EnsurePagingTable());
      co_await body();
    });
  }

  task::Task<> openAlert(int n) {
    hivealert::Alert a;
    a.Id = alertId(n);
    a.Hive = kFargo1;
    a.Level = "critical";
    a.Message = "[E101] brood too hot";
    a.Timestamp = std::chrono::system_clock::now();
    auto st = co_await store->AddAlert(a);
    EXPECT_TRUE(st.ok()) << st.error().message;
  }

  // The row of the text to `number`: "status code kind".
  [[nodiscard]] std::optional<std::string> rowTo(const std::string& number) const {
    return scalar(
        "SELECT status || ' ' || COALESCE(error_code::text, '-') || ' ' || kind || ' ' || "
        "(final_at IS NOT NULL)::text FROM protected.alert_texts WHERE number = '" +
        number + "' ORDER BY id DESC LIMIT 1");
  }
  task::Task<bool> rowBecomes(const std::string& number, const std::string& row) const {
    co_return co_await eventually([&] { return rowTo(number) == row; }, 15s);
  }
};

// Texts to numbers set to end undelivered (30003) and failed (30007) end so, with the gateway's
// codes and times, in the rows, the alert's story and the metrics; another ends delivered; a
// create the gateway refuses is a "not_sent" row with its code.
TEST_F(Delivery, EachTextEndsAsTheGatewayTellsIt) {
  gateway->setOutcome(kMajaPhone, {"undelivered", 30003, ""});
  gateway->setOutcome(kChidiPhone, {"failed", 30007, ""});
  run([&]() -> task::Task<> {
    co_await openAlert(1);
    sms->Unfence();
    const auto kind = telemetry::text::confirmation;
    const double undelivered = finals(kind, telemetry::delivery::undelivered);
    const double failed = finals(kind, telemetry::delivery::failed);
    const double delivered = finals(kind, telemetry::delivery::delivered);
    const double notSent = finals(kind, telemetry::delivery::not_sent);
    const auto timed = telemetry::metrics().text_delivery.count();
    for (const auto* to : {kMajaPhone, kChidiPhone, kAnnaPhone}) {
      const std::string number = to;
      CO_ASSERT_TRUE((co_await sms->SendMessage(number, "hello", kind,
                                                {.alert = alertId(1), .employee = kMaja}))
                         .ok());
    }
    EXPECT_NE(rowTo(kAnnaPhone), "delivered - confirmation true") << "final at the first fetch";
    EXPECT_TRUE(co_await rowBecomes(kMajaPhone, "undelivered 30003 confirmation true"))
        << rowTo(kMajaPhone).value_or("no row");
    EXPECT_TRUE(co_await rowBecomes(kChidiPhone, "failed 30007 confirmation true"))
        << rowTo(kChidiPhone).value_or("no row");
    EXPECT_TRUE(co_await rowBecomes(kAnnaPhone, "delivered - confirmation true"))
        << rowTo(kAnnaPhone).value_or("no row");
    EXPECT_EQ(finals(kind, telemetry::delivery::undelivered), undelivered + 1);
    EXPECT_EQ(finals(kind, telemetry::delivery::failed), failed + 1);
    EXPECT_EQ(finals(kind, telemetry::delivery::delivered), delivered + 1);
    EXPECT_EQ(telemetry::metrics().text_delivery.count(), timed + 1);

    auto story = co_await store->TextsOf(alertId(1));
    CO_ASSERT_TRUE(story.ok()) << story.error().message;
    CO_ASSERT_EQ(story->size(), 3u);
    std::vector<std::string> statuses;
    for (const auto& t : *story) {
      statuses.push_back(t.delivery.status + " " + std::to_string(t.delivery.errorCode));
      EXPECT_EQ(t.kind, kind);
      EXPECT_EQ(t.employee, kMaja);
      EXPECT_TRUE(t.delivery.finalAt.has_value());
    }
    EXPECT_EQ(statuses,
              (std::vector<std::string>{"undelivered 30003", "failed 30007", "delivered 0"}));

    // Refused at its create: no message, its row says why.
    gateway->setFaults({.create_status = 400});
    EXPECT_FALSE((co_await sms->SendMessage(kStranger, "hello", kind)).ok());
    EXPECT_EQ(scalar("SELECT status || ' ' || (alert_id IS NULL)::text || ' ' || "
                     "(error_message <> '')::text FROM protected.alert_texts WHERE number = '" +
                     std::string(testsupport::kStranger) + "'"),
              "not_sent true true");
    EXPECT_EQ(finals(kind, telemetry::delivery::not_sent), notSent + 1);
  });
}

// A text still "sent" at the last poll ends "unknown", and is counted so.
TEST_F(Delivery, ATextNotFinalAtTheLastPollEndsUnknown) {
  smsgateway::Limits limits;
  limits.sent_for = 10min;
  gateway->setLimits(limits);
  run([&]() -> task::Task<> {
    sms->Unfence();
    const double unknown = finals(telemetry::text::welcome, telemetry::delivery::unknown);
    CO_ASSERT_TRUE(
        (co_await sms->SendMessage(kMajaPhone, "welcome", telemetry::text::welcome)).ok());
    EXPECT_EQ(rowTo(kMajaPhone), "sent - welcome false");
    EXPECT_TRUE(co_await rowBecomes(kMajaPhone, "unknown - welcome false"))
        << rowTo(kMajaPhone).value_or("no row");
    EXPECT_EQ(finals(telemetry::text::welcome, telemetry::delivery::unknown), unknown + 1);
  });
}

// A manager fenced while its texts are not final polls them no more, and neither does one never
// made active; the next manager made active goes on from the rows and learns how they ended.
TEST_F(Delivery, TheNextActiveManagerPollsOnFromTheRows) {
  smsgateway::Limits limits;
  limits.sent_for = 1500ms;
  gateway->setLimits(limits);
  smsSettings.delivery.polls = {2s, 4s, 6s};
  run([&]() -> task::Task<> {
    sms->Unfence();
    for (const auto* to : {kMajaPhone, kChidiPhone}) {
      CO_ASSERT_TRUE((co_await sms->SendMessage(to, "page", telemetry::text::page)).ok());
    }
    sms->Fence();
    EXPECT_EQ(rowTo(kMajaPhone), "sent - page false");

    auto next =
        co_await sms::SMSManager::create(logger, smsStreams(), *store, siteClient(), smsSettings);
    CO_ASSERT_TRUE(next.ok()) << next.error().message;
    // Past the texts' end and the first poll: neither manager acts, so nobody has asked.
    (void)co_await task::sleep(task::Scope::root(), 3s);
    EXPECT_EQ(rowTo(kMajaPhone), "sent - page false");
    (*next)->Unfence();
    EXPECT_TRUE(co_await rowBecomes(kMajaPhone, "delivered - page true"))
        << rowTo(kMajaPhone).value_or("no row");
    EXPECT_TRUE(co_await rowBecomes(kChidiPhone, "delivered - page true"))
        << rowTo(kChidiPhone).value_or("no row");
    co_await (*next)->Close();
  });
}

// Every text of the program has its row with its kind: a welcome, a late acknowledgement's
// thanks (with its alert), and the answer to an unknown code (no alert).
TEST_F(Delivery, EveryKindOfTextHasItsRow) {
  run([&]() -> task::Task<> {
    co_await openAlert(1);
    sql("UPDATE protected.alerts SET sms_code = '111111' WHERE id = '" + alertId(1).str() + "'");
    const auto scope = task::Scope::root();
    alerts::RosterWatcher roster(logger, *store, sms, scope, alerts::RosterSettings{});
    store::AlertedEmployees jonas;
    jonas.Id = *uuid::parse("2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e");
    jonas.CountryCode = "+49";
    jonas.Phone = "1715550103";
    co_await roster.SendWelcome(jonas);
    co_await reply(kMajaPhone, "111111");
    EXPECT_EQ(co_await nextTo(kMajaPhone, 0), "Thank you for acknowledging 111111");
    co_await reply(kMajaPhone, "999999");
    EXPECT_EQ(co_await nextTo(kMajaPhone, 1), sms::kUnknownCodeText);
    const auto rows = [&] {
      return scalar(
          "SELECT string_agg(kind || ' ' || COALESCE(alert_id::text, '-') || ' ' || "
          "COALESCE(employee_id::text, '-'), ', ' ORDER BY id) FROM protected.alert_texts");
    };
    const std::string want =
        "welcome - " + jonas.Id.str() + ", confirmation " + alertId(1).str() + " -, refusal - -";
    EXPECT_TRUE(co_await eventually([&] { return rows() == want; }, 15s))
        << rows().value_or("no rows");
  });
}

// Rows are removed 14 days after their alert was acknowledged (or closed), and rows without an
// alert 14 days after their request; the others stay.
TEST_F(Delivery, OldRowsAreRemovedAfterTheirAlertEnded) {
  run([&]() -> task::Task<> {
    for (int n = 1; n <= 3; ++n) co_await openAlert(n);
    sql("UPDATE protected.alerts SET ack = true, ack_time = now() - interval '15 days' WHERE id = "
        "'" +
        alertId(1).str() + "';" +
        "UPDATE protected.alerts SET ack = true, ack_time = now() - interval '13 days' WHERE id = "
        "'" +
        alertId(2).str() + "';");
    const std::string old = "now() - interval '20 days'";
    std::string rows =
        "INSERT INTO protected.alert_texts (alert_id, attempt, number, kind, requested, status) "
        "VALUES ";
    // Alert 1 ended 15 days ago, alert 2 13 days ago, alert 3 is open, alert 9 is gone.
    for (int n : {1, 2, 3, 9}) {
      rows += "('" + alertId(n).str() + "', 1, 'alert" + std::to_string(n) + "', 'page', " + old +
              ", 'delivered'), ";
    }
    rows += "(NULL, 0, 'old', 'login', " + old +
            ", 'delivered'), "
            "(NULL, 0, 'recent', 'login', now() - interval '13 days', 'delivered')";
    sql(rows);
    auto removed = co_await store->RemoveOldTexts(14 * 24h);
    CO_ASSERT_TRUE(removed.ok()) << removed.error().message;
    EXPECT_EQ(*removed, 3);
    EXPECT_EQ(scalar("SELECT string_agg(number, ',' ORDER BY number) FROM protected.alert_texts"),
              "alert2,alert3,recent");
  });
}

}  // namespace
