// The alert manager against the real parts: alerts published on a private mosquitto as hives
// publish them, replies as the central side publishes them and routed by the SMS manager, the
// alert store on a private PostgreSQL loaded with the seed, and every SMS sent through the
// gateway stand-in over HTTPS, whose record holds the texts looked at. Every timing is shortened.
#include "cmd/client/alerts/alerts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <ctime>
#include <nlohmann/json.hpp>

#include "cmd/client/telemetry/telemetry.hpp"
#include "internal/base64/base64.hpp"
#include "internal/msgpack/msgpack.hpp"
#include "tests/support/postgres/postgres.hpp"
#include "tests/support/site/site.hpp"

namespace {

using namespace std::chrono_literals;
using alerts::AlertManager;
using mqtttest::eventually;
using testsupport::kAnnaPhone;
using testsupport::kChidiPhone;
using testsupport::kJonasPhone;
using testsupport::kMajaPhone;
using testsupport::kStranger;
using Texts = std::vector<std::string>;

constexpr const char* kFargo1 = "3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161";      // America/Chicago
constexpr const char* kBerlinDach = "b2c3d4e5-f607-4819-a2b3-c4d5e6f70819";  // Europe/Berlin
constexpr const char* kMajaId = "0e5f2c1a-8b3d-4f6e-9a7b-1c2d3e4f5a6b";
constexpr const char* kChidiId = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
constexpr const char* kJonasId = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e";
// 2024-03-07 20:30 UTC: 14:30 in Fargo, 21:30 in Berlin.
constexpr const char* kTime = "2024-03-07T20:30:00Z";

std::string alertId(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "b0000000-0000-4000-8000-%012d", n);
  return buf;
}

// An alert as a hive publishes it.
std::string payload(int n, const std::string& level, const std::string& message,
                    const std::string& hive = kFargo1, const std::string& time = kTime,
                    const std::string& data = "") {
  return nlohmann::json{{"id", alertId(n)}, {"level", level}, {"message", message},
                        {"data", data},     {"time", time},   {"hive_id", hive}}
      .dump();
}

// Texts of a page.
std::string head(const std::string& hive, const std::string& level, const std::string& message,
                 const std::string& time) {
  return "Alert for hive " + hive + "\nLEVEL: " + level + "\nMESSAGE: " + message + "\n" + time +
         "\n";
}
std::string firstPage(const std::string& head, const std::string& code) {
  return head + "\nPlease respond with " + code + " to ack";
}
std::string attempt(const std::string& head, int n, const std::string& code) {
  return head + "Attempt " + std::to_string(n) + "\n\nPlease respond with " + code + " to ack";
}
std::string finalPage(const std::string& head, const std::string& code) {
  return head + "FINAL Attempt\n\nPlease respond with " + code + " to ack";
}
std::string thanks(const std::string& code) {
  return "Thank you for acknowledging " + code + " and responding to this issue.";
}
std::string ackedBy(const std::string& name, const std::string& code) {
  return name + " has acknowledged " + code + " and is responding to this issue.";
}

class Alerts : public testsupport::Site {
 protected:
  // Runs body with the manager started (`manager`) on a fresh database prepared with `setup`;
  // closes the manager afterwards. Every seeded employee counts as welcomed, so that the roster
  // watcher sends nothing.
  template <class F>
  void run(const std::string& setup, F body) {
    runSite("UPDATE public.employees SET initialized = true;" + setup, [&]() -> task::Task<> {
      settings.sms = smsSettings;
      alerts::Streams in;
      in.alerts = streams()->stream(topics::Stream::alerts).get();
      in.discard = [] { return streams()->discard(topics::Stream::alerts); };
      in.refused = refused;
      if (keepPagings) {
        CO_ASSERT_TRUE(co_await store->EnsurePagingTable());
      }
      auto made = co_await AlertManager::create(*store, in, sms, logger, settings);
      CO_ASSERT_TRUE(made.ok());
      manager = *made;
      co_await body();
      co_await manager->Close();
      manager.reset();
    });
  }

  [[nodiscard]] std::optional<std::string> column(int n, const std::string& col) const {
    return scalar("SELECT " + col + " FROM protected.alerts WHERE id = '" + alertId(n) + "'");
  }
  // Waits until the alert's column holds `want` (nothing: NULL).
  task::Task<bool> becomes(int n, const std::string& col, std::optional<std::string> want) {
    co_return co_await eventually([&] { return column(n, col) == want; }, 15s);
  }
  task::Task<bool> isStored(int n) {
    co_return co_await eventually([&] { return column(n, "1").has_value(); }, 15s);
  }
  // The alert's acknowledgement code, once drawn.
  task::Task<std::string> codeOf(int n) {
    co_await eventually([&] { return column(n, "sms_code").has_value(); }, 15s);
    co_return column(n, "sms_code").value_or("");
  }
  // Publishes an alert and waits until the gateway has sent `texts` more texts to `to`.
  task::Task<bool> textsReach(const std::string& to, std::size_t total) {
    co_return co_await eventually([&] { return sentTo(to).size() >= total; }, 20s);
  }
  // The state of an alert's acknowledgement: "ack/user/comments" ("-" for NULL).
  [[nodiscard]] std::string ackState(int n) const {
    return scalar(
               "SELECT coalesce(ack::text, '-') || '/' || coalesce(ack_user::text, '-') || '/' "
               "|| coalesce(comments, '-') FROM protected.alerts WHERE id = '" +
               alertId(n) + "'")
        .value_or("not stored");
  }
  task::Task<bool> ackBecomes(int n, const std::string& want) {
    co_return co_await eventually([&] { return ackState(n) == want; }, 20s);
  }
  // Lets the manager work for a while (no assertion on how long anything takes).
  static task::Task<> pause(task::Clock::duration d) {
    (void)co_await task::sleep(task::Scope::root(), d);
  }

  alerts::Settings settings = [] {
    alerts::Settings s;
    s.page_interval = 400ms;
    s.active_window = 1s;
    s.reply_window = 4s;
    s.roster.poll_period = 100ms;
    return s;
  }();
  // A new manager on the same streams, as the next active process makes it.
  task::Task<std::shared_ptr<AlertManager>> another() {
    alerts::Streams in;
    in.alerts = streams()->stream(topics::Stream::alerts).get();
    in.discard = [] { return streams()->discard(topics::Stream::alerts); };
    auto made = co_await AlertManager::create(*store, in, sms, logger, settings);
    co_return made.ok() ? *made : nullptr;
  }
  // The paging's kept state: "phase/attempt" ("none" without a row).
  [[nodiscard]] std::string kept(int n) const {
    return scalar("SELECT phase || '/' || attempt FROM protected.alert_pagings WHERE alert_id = '" +
                  alertId(n) + "'")
        .value_or("none");
  }

  // The same with whether the batch noted had gone out: "phase/attempt/sent".
  [[nodiscard]] std::string sentOut(int n) const {
    return scalar("SELECT phase || '/' || attempt || '/' || batch_sent FROM "
                  "protected.alert_pagings WHERE alert_id = '" + alertId(n) + "'")
        .value_or("none");
  }

  // The store keeps the pagings' state (the table manager makes the table at start).
  bool keepPagings = false;
  // Hears the alerts the intake refuses into the record of refusals.
  std::function<void(std::string_view)> refused;
  std::shared_ptr<AlertManager> manager;
};

const std::string kFargoHead =
    head("Fargo North 1", "critical", "[E101] brood 100% too hot %s %d", "Mar-07 14:30:00 CST");

// An unanswered critical alert: the first batch, attempts 2 to 6 and the final attempt to every
// recipient who may acknowledge, then the end of the active phase, and at the end of the reply
// window the system closes it. A percent sign in the message is shown unchanged.
TEST_F(Alerts, AnUnansweredCriticalAlertGetsSevenBatchesAndTimesOut) {
  run("", [&]() -> task::Task<> {
    co_await publishAlert(payload(1, "E101", "brood 100% too hot %s %d"));
    const auto code = co_await codeOf(1);
    EXPECT_EQ(code.size(), 6u) << code;
    CO_ASSERT_TRUE(co_await ackBecomes(1, "-/-/system: ack_timeout_reached"));
    Texts want = {firstPage(kFargoHead, code)};
    for (int n = 2; n <= 6; ++n) want.push_back(attempt(kFargoHead, n, code));
    want.push_back(finalPage(kFargoHead, code));
    EXPECT_EQ(sentTo(kMajaPhone), want);
    EXPECT_EQ(sentTo(kChidiPhone), want);
    EXPECT_EQ(sentCount(), 14u);

    EXPECT_TRUE(co_await ackBecomes(1, "true/-/system: ack_timeout"));
    EXPECT_EQ(column(1, "sms_code"), code);
    EXPECT_EQ(column(1, "alert_level"), "critical");
    EXPECT_EQ(sentCount(), 14u);
    EXPECT_EQ(sink->count({"level=ERROR"}), 0u) << sink->all();
  });
}

// Acknowledged after the third batch: the paging stops, the employee is thanked, the other
// recipient told, and the end of the active phase is noted after the acknowledgement.
TEST_F(Alerts, AcknowledgedAfterTheThirdBatch) {
  settings.page_interval = 1500ms;
  run("", [&]() -> task::Task<> {
    co_await publishAlert(payload(1, "E101", "brood 100% too hot %s %d"));
    const auto code = co_await codeOf(1);
    CO_ASSERT_TRUE(co_await textsReach(kMajaPhone, 3));
    co_await reply(kMajaPhone, code);
    CO_ASSERT_TRUE(
        co_await ackBecomes(1, std::string("true/") + kMajaId + "/system: ack_timeout_reached"));
    EXPECT_EQ(co_await nextTo(kChidiPhone, 3), ackedBy("Lindqvist, Maja", code));
    co_await pause(2 * settings.page_interval);
    const Texts pages = {firstPage(kFargoHead, code), attempt(kFargoHead, 2, code),
                         attempt(kFargoHead, 3, code)};
    Texts maja = pages, chidi = pages;
    maja.push_back(thanks(code));
    chidi.push_back(ackedBy("Lindqvist, Maja", code));
    EXPECT_EQ(sentTo(kMajaPhone), maja);
    EXPECT_EQ(sentTo(kChidiPhone), chidi);
    EXPECT_EQ(ackState(1), std::string("true/") + kMajaId + "/system: ack_timeout_reached");
  });
}

// Every page has its row with its alert, batch and delivery: a page the gateway refused is a
// "not_sent" row with the gateway's answer, and goes again with the next batch only.
TEST_F(Alerts, APageRefusedHasItsRowAndGoesWithTheNextBatch) {
  keepPagings = true;
  settings.page_interval = 3s;
  gateway->setFaults({.create_status = 400});
  run("", [&]() -> task::Task<> {
    co_await publishAlert(payload(1, "E101", "brood 100% too hot %s %d"));
    const auto code = co_await codeOf(1);
    const auto rows = [&] {
      return scalar(
          "SELECT string_agg(attempt || ' ' || status || ' ' || (error_message IS NOT NULL)::text "
          "|| ' ' || (employee_id::text = '" +
          std::string(kMajaId) +
          "')::text, ', ' ORDER BY id) "
          "FROM protected.alert_texts WHERE kind = 'page' AND alert_id = '" +
          alertId(1) + "' AND number = '" + kMajaPhone + "'");
    };
    CO_ASSERT_TRUE(co_await eventually([&] { return rows() == "1 not_sent true true"; }, 15s))
        << rows().value_or("no rows");
    gateway->setFaults({});
    CO_ASSERT_TRUE(co_await textsReach(kMajaPhone, 1));
    EXPECT_EQ(sentTo(kMajaPhone).front(), attempt(kFargoHead, 2, code));
    EXPECT_TRUE(co_await eventually(
        [&] { return rows() == "1 not_sent true true, 2 delivered false true"; }, 15s))
        << rows().value_or("no rows");
  });
}

// The time of an alert raised now, as a hive writes it (the portal lists the last month only).
std::string nowText() {
  char buf[32];
  const std::time_t t = std::time(nullptr);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

// An acknowledgement in the portal ends the paging at once: no page after it, the others paged
// are told who acknowledged, a repeat of the alert is a new paging, and neither the end of the
// active phase nor shutdown replaces who acknowledged, when, or the employee's comment.
TEST_F(Alerts, APortalAcknowledgementEndsThePagingAndTellsTheOthers) {
  settings.page_interval = 600ms;
  run("", [&]() -> task::Task<> {
    const auto at = nowText();
    co_await publishAlert(payload(1, "E101", "brood too hot", kFargo1, at));
    const auto code = co_await codeOf(1);
    CO_ASSERT_TRUE(co_await textsReach(kChidiPhone, 1));
    // What the portal does for POST /api/alerts.
    auto answered = co_await store->SetAckedAlerts(
        "{\"" + alertId(1) + "\": {\"ack\": true, \"comments\": \"on my way\"}}", *uuid::parse(kChidiId));
    CO_ASSERT_EQ(answered.acknowledged.size(), 1u) << answered.body;
    manager->Acknowledged(answered.acknowledged.front(), *uuid::parse(kChidiId));

    CO_ASSERT_TRUE(co_await eventually(
        [&] {
          const auto maja = sentTo(kMajaPhone);
          return !maja.empty() && maja.back() == ackedBy("Okafor, Chidi", code);
        },
        10s));
    const auto majaAfterAck = sentTo(kMajaPhone).size();
    const auto chidiAfterAck = sentTo(kChidiPhone).size();
    co_await pause(4 * settings.page_interval);
    EXPECT_EQ(sentTo(kMajaPhone).size(), majaAfterAck) << "paged after the acknowledgement";
    EXPECT_EQ(sentTo(kChidiPhone).size(), chidiAfterAck) << "the one who acknowledged is told nothing";

    // The same alert again: a paging of its own.
    co_await publishAlert(payload(2, "E101", "brood too hot", kFargo1, at));
    const auto again = co_await codeOf(2);
    EXPECT_NE(again, code);
    EXPECT_TRUE(co_await eventually(
        [&] { return sentTo(kMajaPhone).size() > majaAfterAck && column(2, "ack") != "t"; }, 10s))
        << ackState(2);
    co_await manager->Close();
    const auto state = "true/" + std::string(kChidiId) + "/[Okafor, Chidi] on my way";
    EXPECT_EQ(ackState(1).rfind(state, 0), 0u) << ackState(1);
    EXPECT_EQ(column(1, "ack_time"), std::nullopt);
  });
}

// An acknowledgement written by another process is read before the next batch: no page goes out
// after it.
TEST_F(Alerts, AnAcknowledgementWrittenElsewhereIsReadBeforeTheNextBatch) {
  settings.page_interval = 600ms;
  run("", [&]() -> task::Task<> {
    co_await publishAlert(payload(1, "E101", "brood too hot"));
    CO_ASSERT_TRUE(co_await textsReach(kMajaPhone, 2));
    sql("UPDATE protected.alerts SET ack = true, comments = 'by the other site' WHERE id = '" + alertId(1) + "'");
    const auto pages = sentTo(kMajaPhone).size();
    co_await pause(4 * settings.page_interval);
    // A batch already under way when the row changed may still go out; none after it.
    EXPECT_LE(sentTo(kMajaPhone).size(), pages + 1);
    const auto settled = sentTo(kMajaPhone).size();
    co_await pause(3 * settings.page_interval);
    EXPECT_EQ(sentTo(kMajaPhone).size(), settled);
    EXPECT_EQ(ackState(1).rfind("true/-/by the other site", 0), 0u) << ackState(1);
  });
}

// Answers go out beside the reply loop: with a gateway far slower than the hand-over limit, a
// valid code right behind a refused one is still taken by the paging, never answered with the
// system-error text nor closed as a processing time-out.
TEST_F(Alerts, AValidCodeBehindASlowRefusalIsTaken) {
  settings.page_interval = 5s;
  smsSettings.handover_limit = 400ms;
  const std::string setup =
      "UPDATE protected.roles SET topics = '{info,warning,critical}' WHERE title = 'Observer';";
  run(setup, [&]() -> task::Task<> {
    co_await publishAlert(payload(1, "E102", "tipped over", kBerlinDach));
    const auto code = co_await codeOf(1);
    CO_ASSERT_TRUE(co_await textsReach(kJonasPhone, 1));
    CO_ASSERT_TRUE(co_await textsReach(kAnnaPhone, 1));
    smsgateway::Faults slow;
    slow.delay = 700ms;  // a text takes two answers: well over three hand-over limits
    gateway->setFaults(slow);
    co_await reply(kAnnaPhone, code);
    co_await reply(kJonasPhone, code);
    EXPECT_TRUE(co_await eventually([&] { return column(1, "ack_user") == std::string(kJonasId); }, 15s))
        << ackState(1);
    CO_ASSERT_TRUE(co_await eventually(
        [&] { return !sentTo(kJonasPhone).empty() && sentTo(kJonasPhone).back() == thanks(code); }, 20s));
    gateway->setFaults({});
    EXPECT_EQ(sentTo(kAnnaPhone).at(1), alerts::kNotAuthorizedText);
    for (const auto& text : sentTo(kJonasPhone)) EXPECT_EQ(text.find("System Error"), std::string::npos) << text;
    EXPECT_EQ(ackState(1).find("system_proctimeout"), std::string::npos) << ackState(1);
  });
}

// A database failing while a reply is evaluated is no answer: the evaluation is tried again beside
// the paging, which goes on taking replies meanwhile (the second reply is handed over within a
// hand-over limit far shorter than the retries). Once the database answers, one of the two
// acknowledges and is thanked and the other learns who did; nobody is refused, sent the
// system-error text or logged as an unknown phone.
TEST_F(Alerts, ADatabaseFailingDuringAReplyIsAskedAgainWhileRepliesAreTaken) {
  dbThroughProxy = true;
  settings.reply_window = 30s;
  settings.db_retry = {5, 400ms};
  smsSettings.handover_limit = 300ms;
  run("", [&]() -> task::Task<> {
    co_await publishAlert(payload(1, "E205", "weight dropped"));
    const auto code = co_await codeOf(1);
    CO_ASSERT_TRUE(co_await textsReach(kMajaPhone, 1));
    CO_ASSERT_TRUE(co_await textsReach(kChidiPhone, 1));
    dbProxy->cutOn("where country_code || phone = $1");
    co_await reply(kMajaPhone, code);
    CO_ASSERT_TRUE(co_await eventually([&] { return dbProxy->isCut(); }, 10s));
    co_await reply(kChidiPhone, code);
    co_await pause(700ms);
    EXPECT_EQ(sentTo(kMajaPhone).size(), 1u) << "answered while the database failed";
    EXPECT_EQ(sentTo(kChidiPhone).size(), 1u) << "answered while the database failed";
    dbProxy->restore();

    CO_ASSERT_TRUE(co_await becomes(1, "ack", "t")) << ackState(1);
    const bool majaFirst = column(1, "ack_user") == std::string(kMajaId);
    const std::string winner = majaFirst ? kMajaPhone : kChidiPhone;
    const std::string other = majaFirst ? kChidiPhone : kMajaPhone;
    const std::string name = majaFirst ? "Lindqvist, Maja" : "Okafor, Chidi";
    CO_ASSERT_TRUE(co_await textsReach(winner, 2));
    CO_ASSERT_TRUE(co_await textsReach(other, 3));
    EXPECT_EQ(sentTo(winner).at(1), thanks(code));
    auto told = sentTo(other);
    std::sort(told.begin() + 1, told.end());
    EXPECT_EQ(told.at(1), ackedBy(name, code));
    EXPECT_EQ(told.at(2).rfind("This alert has already been acknowledged by " + name + " at ", 0), 0u)
        << told.at(2);
    for (const auto& text : sentTo(kMajaPhone)) EXPECT_EQ(text.find("System Error"), std::string::npos);
    for (const auto& text : sentTo(kChidiPhone)) EXPECT_EQ(text.find("System Error"), std::string::npos);
    EXPECT_EQ(sink->count({"Ack originated from unknown phone"}), 0u);
    EXPECT_EQ(ackState(1).find("system_proctimeout"), std::string::npos) << ackState(1);
  });
}

// A reply the database never lets be evaluated ends in one ERROR naming the alert and the phone;
// nothing is sent for it.
TEST_F(Alerts, AReplyTheDatabaseNeverEvaluatesIsLoggedWithNothingSent) {
  dbThroughProxy = true;
  settings.reply_window = 30s;
  settings.db_retry = {2, 100ms};
  run("", [&]() -> task::Task<> {
    co_await publishAlert(payload(1, "E205", "weight dropped"));
    const auto code = co_await codeOf(1);
    CO_ASSERT_TRUE(co_await textsReach(kMajaPhone, 1));
    dbProxy->cutOn("where country_code || phone = $1");
    co_await reply(kMajaPhone, code);
    EXPECT_TRUE(co_await logged("level=ERROR msg=\"Alert Manager\" \"reply from " +
                                std::string(kMajaPhone) + " to alert " + alertId(1) +
                                " not evaluated\"="));
    co_await pause(300ms);
    EXPECT_EQ(sentTo(kMajaPhone).size(), 1u);
    EXPECT_EQ(sink->count({"Ack originated from unknown phone"}), 0u);
    dbProxy->restore();
    EXPECT_EQ(column(1, "ack"), std::nullopt);
  });
}

// A stored alert whose code or hive name cannot be read while the database fails is asked for
// again and paged once the database answers; one the database never answers for is logged as an
// ERROR naming it, and nothing is sent.
TEST_F(Alerts, AStoredAlertIsPagedOnceTheDatabaseAnswers) {
  struct Case {
    const char* needle;  // the statement during which the database goes away
    bool restored;       // and comes back
  };
  for (const auto& c : {Case{"SET sms_code = $1", true}, Case{"SELECT name FROM protected.hives", false}}) {
    SCOPED_TRACE(c.needle);
    dbThroughProxy = true;
    settings.db_retry = {6, 300ms};
    run("", [&]() -> task::Task<> {
      const auto before = sentCount();  // the gateway's count spans the cases
      dbProxy->cutOn(c.needle);
      co_await publishAlert(payload(1, "E101", "brood too hot"));
      CO_ASSERT_TRUE(co_await eventually([&] { return dbProxy->isCut(); }, 10s));
      CO_ASSERT_TRUE(co_await isStored(1));
      if (!c.restored) {
        EXPECT_TRUE(co_await logged("level=ERROR msg=\"Alert Manager\" \"Handle Alert\"=\"alert " +
                                    alertId(1) + " not paged: "));
        EXPECT_EQ(sentCount(), before);
        dbProxy->restore();
        co_return;
      }
      co_await pause(400ms);
      EXPECT_EQ(sentCount(), before);
      dbProxy->restore();
      const auto code = co_await codeOf(1);
      const auto fargo = head("Fargo North 1", "critical", "[E101] brood too hot", "Mar-07 14:30:00 CST");
      EXPECT_EQ(co_await nextTo(kMajaPhone, 0), firstPage(fargo, code));
    });
  }
}

// Replies that do not acknowledge: one from a recipient who may not acknowledge is refused and
// moves the next page (refusals coming faster than the interval keep it away), one from a phone
// that belongs to nobody is logged and answered with nothing.
TEST_F(Alerts, RefusedRepliesMoveTheNextPageAndUnknownPhonesAreLogged) {
  settings.page_interval = 1s;
  // Anna observes Berlin Dach, and now its critical alerts too; she may not acknowledge.
  const std::string setup =
      "UPDATE protected.roles SET topics = '{info,warning,critical}' WHERE title = 'Observer';";
  run(setup, [&]() -> task::Task<> {
    co_await publishAlert(payload(1, "E102", "tipped over", kBerlinDach));
    const auto code = co_await codeOf(1);
    const auto berlin =
        head("Berlin Dach", "critical", "[E102] tipped over", "Mar-07 21:30:00 CET");
    CO_ASSERT_TRUE(co_await textsReach(kAnnaPhone, 1));
    EXPECT_EQ(sentTo(kAnnaPhone), Texts{berlin + "\n(Ack Code " + code + ")"});
    CO_ASSERT_TRUE(co_await textsReach(kJonasPhone, 1));
    for (int i = 0; i < 6; ++i) {
      co_await reply(kAnnaPhone, code);
      CO_ASSERT_TRUE(co_await textsReach(kAnnaPhone, 2 + i));
      co_await pause(300ms);
    }
    EXPECT_EQ(sentTo(kJonasPhone), Texts{firstPage(berlin, code)})
        << "each refusal starts the wait for the next page afresh";
    EXPECT_EQ(sentTo(kAnnaPhone).back(), alerts::kNotAuthorizedText);

    co_await reply(kStranger, code);
    EXPECT_TRUE(co_await logged(
        "level=ERROR msg=\"Alert Manager\" \"Ack originated from unknown phone\"=+15559990000\n"));
    EXPECT_EQ(co_await nextTo(kJonasPhone, 1), attempt(berlin, 2, code));
    EXPECT_TRUE(sentTo(kStranger).empty());
    EXPECT_EQ(sentTo(kAnnaPhone).size(), 7u) << "repeated pages go to those who may acknowledge";
    EXPECT_EQ(column(1, "ack"), std::nullopt);
  });
}

// A warning is paged once; answered three active windows later by an employee who may
// acknowledge, it is acknowledged through the same paging (thank-you and acknowledged-by texts).
TEST_F(Alerts, AWarningAnsweredAfterItsActiveHourIsAcknowledgedByThePaging) {
  run("", [&]() -> task::Task<> {
    co_await publishAlert(payload(1, "E205", "weight dropped"));
    const auto code = co_await codeOf(1);
    CO_ASSERT_TRUE(co_await ackBecomes(1, "-/-/system: ack_timeout_reached"));
    co_await pause(settings.active_window);
    co_await reply(kChidiPhone, code);
    CO_ASSERT_TRUE(
        co_await ackBecomes(1, std::string("true/") + kChidiId + "/system: ack_timeout_reached"));
    const auto page = firstPage(
        head("Fargo North 1", "warning", "[E205] weight dropped", "Mar-07 14:30:00 CST"), code);
    EXPECT_EQ(co_await nextTo(kMajaPhone, 1), ackedBy("Okafor, Chidi", code));
    EXPECT_EQ(sentTo(kMajaPhone), (Texts{page, ackedBy("Okafor, Chidi", code)}));
    EXPECT_EQ(sentTo(kChidiPhone), (Texts{page, thanks(code)}));
  });
}

// The same alert raised again while its paging is active is closed at once and paged to nobody;
// raised again in the first paging's reply window it ends that paging and is paged itself.
TEST_F(Alerts, DuplicatesAreClosedWhileActiveAndSupersedeInTheReplyWindow) {
  settings.active_window = 1500ms;
  settings.reply_window = 60s;
  run("", [&]() -> task::Task<> {
    co_await publishAlert(payload(1, "E205", "weight dropped"));
    const auto first = co_await codeOf(1);
    CO_ASSERT_TRUE(co_await textsReach(kMajaPhone, 1));
    co_await publishAlert(payload(2, "E205", "weight dropped", kFargo1, "2024-03-07T20:31:00Z"));
    EXPECT_TRUE(co_await ackBecomes(2, "true/-/system: alert currently active"));
    EXPECT_EQ(column(2, "sms_code"), std::nullopt);

    CO_ASSERT_TRUE(co_await ackBecomes(1, "-/-/system: ack_timeout_reached"));
    co_await publishAlert(payload(3, "E205", "weight dropped", kFargo1, "2024-03-07T20:40:00Z"));
    EXPECT_TRUE(co_await ackBecomes(1, "true/-/system: ack_timeout"));
    const auto third = co_await codeOf(3);
    EXPECT_NE(third, first);
    CO_ASSERT_TRUE(co_await textsReach(kMajaPhone, 2));
    EXPECT_EQ(sentTo(kMajaPhone),
              (Texts{firstPage(head("Fargo North 1", "warning", "[E205] weight dropped",
                                    "Mar-07 14:30:00 CST"),
                               first),
                     firstPage(head("Fargo North 1", "warning", "[E205] weight dropped",
                                    "Mar-07 14:40:00 CST"),
                               third)}));
    // The superseded paging let its code go: a late reply is answered from the database.
    co_await reply(kMajaPhone, first);
    const auto answer = co_await nextTo(kMajaPhone, 2);
    EXPECT_EQ(answer.rfind("This alert has been acknowledged by system: ack_timeout at ", 0), 0u)
        << answer;
    EXPECT_EQ(column(3, "ack"), std::nullopt);
  });
}

// A new alert that draws the code of an alert acknowledged elsewhere (here in the portal) whose
// paging still waits in its reply window (the store lets the code through at once here) draws
// another: each alert is acknowledged only by replies carrying its own code, and the end of the
// old paging leaves the new one taking its replies.
TEST_F(Alerts, ACodeHeldInTheReplyWindowIsNotSharedByANewAlert) {
  settings.reply_window = 60s;
  storeSettings.reply_window = 0ms;
  auto offered = std::make_shared<std::vector<std::string>>(
      std::vector<std::string>{"111111", "111111", "222222"});
  storeSettings.draw_code = [offered] {
    if (offered->empty()) return std::string("333333");
    auto code = offered->front();
    offered->erase(offered->begin());
    return code;
  };
  run("", [&]() -> task::Task<> {
    co_await publishAlert(payload(1, "E205", "weight dropped"));
    CO_ASSERT_EQ(co_await codeOf(1), "111111");
    CO_ASSERT_TRUE(co_await ackBecomes(1, "-/-/system: ack_timeout_reached"));
    sql("UPDATE protected.alerts SET ack = true, ack_user = '" + std::string(kMajaId) +
        "' WHERE id = '" + alertId(1) + "'");

    co_await publishAlert(payload(2, "E205", "hive lid open", kFargo1, "2024-03-07T20:31:00Z"));
    // Read once the page has gone out: a refused code is stored on the alert until redrawn.
    CO_ASSERT_TRUE(co_await textsReach(kChidiPhone, 2));
    CO_ASSERT_EQ(column(2, "sms_code"), "222222");
    EXPECT_EQ(sentTo(kChidiPhone).back(),
              firstPage(head("Fargo North 1", "warning", "[E205] hive lid open",
                             "Mar-07 14:31:00 CST"),
                        "222222"));

    // The old code goes to the old paging, which ends, and leaves the new alert open.
    co_await reply(kChidiPhone, "111111");
    EXPECT_NE(co_await nextTo(kChidiPhone, 2), "");
    EXPECT_EQ(column(2, "ack"), std::nullopt);

    co_await reply(kChidiPhone, "222222");
    EXPECT_EQ(co_await nextTo(kChidiPhone, 3), thanks("222222"));
    EXPECT_EQ(column(2, "ack_user::text"), kChidiId);
    EXPECT_EQ(sink->count({"reply channel for"}), 0u) << sink->all();
  });
}

// One recipient who answers is thanked and nobody is told; an employee who may acknowledge but
// was not paged acknowledges too, and is sent nothing.
TEST_F(Alerts, RepliesFromTheOnlyRecipientAndFromSomeoneNotPaged) {
  // Chidi keeps his right to acknowledge but no longer covers any hive.
  const std::string setup =
      "DELETE FROM protected.employee_map WHERE employee_id = '" + std::string(kChidiId) + "';";
  run(setup, [&]() -> task::Task<> {
    co_await publishAlert(payload(1, "E101", "brood too hot"));
    co_await publishAlert(payload(2, "E102", "tipped over"));
    const auto one = co_await codeOf(1);
    const auto two = co_await codeOf(2);
    CO_ASSERT_TRUE(co_await textsReach(kMajaPhone, 2));

    co_await reply(kMajaPhone, one);
    EXPECT_TRUE(
        co_await ackBecomes(1, std::string("true/") + kMajaId + "/system: ack_timeout_reached"));
    co_await reply(kChidiPhone, two);
    EXPECT_TRUE(
        co_await ackBecomes(2, std::string("true/") + kChidiId + "/system: ack_timeout_reached"));
    EXPECT_TRUE(
        co_await logged("level=ERROR msg=\"Alert Manager\" \"Send SMS reply to "
                        "+17015550102)\"=\"employee does not exist\"\n"));
    co_await pause(200ms);
    EXPECT_TRUE(sentTo(kChidiPhone).empty());
    const auto majas = sentTo(kMajaPhone);
    EXPECT_EQ(std::count(majas.begin(), majas.end(), thanks(one)), 1);
    EXPECT_EQ(std::count(majas.begin(), majas.end(), thanks(two)), 0);
    for (const auto& t : majas) EXPECT_EQ(t.find("has acknowledged"), std::string::npos) << t;
  });
}

// Repeated warnings: the third unacknowledged one within the hour before it is escalated to
// "error" and paged as escalated, the two earlier ones closed; the exemptions compare the
// received level, and repeats outside the hour do not count.
TEST_F(Alerts, TheThirdRepeatedWarningIsEscalatedExceptForTheExemptions) {
  // Warnings are stored without paging here (so that no duplicate closes them); escalated
  // alerts are paged to the site managers.
  const std::string setup =
      "UPDATE protected.topics SET sms_delivery = false WHERE name = 'warning';"
      "INSERT INTO protected.topics (name, sms_delivery) VALUES ('error', true);"
      "UPDATE protected.roles SET topics = topics || '{error}' WHERE title = 'Site Manager';";
  struct Case {
    const char* name;
    const char* level;
    const char* message;
    std::array<const char*, 3> times;
    bool escalated;
  };
  const std::vector<Case> cases = {
      {"repeated code",
       "E205",
       "weight dropped",
       {"2024-03-07T20:00:00Z", "2024-03-07T20:10:00Z", "2024-03-07T20:30:00Z"},
       true},
      {"exempt",
       "warning",
       "Customer DM code is empty for cradle",
       {"2024-03-07T20:00:00Z", "2024-03-07T20:10:00Z", "2024-03-07T20:30:00Z"},
       false},
      {"exempt text under a code",
       "E207",
       "Customer DM code is empty for cradle",
       {"2024-03-07T20:00:00Z", "2024-03-07T20:10:00Z", "2024-03-07T20:30:00Z"},
       true},
      {"other exempt",
       "warning",
       "Unable to read the customer dm code on the cradle during this swap",
       {"2024-03-07T20:00:00Z", "2024-03-07T20:10:00Z", "2024-03-07T20:30:00Z"},
       false},
      {"earlier ones 61 minutes before",
       "E205",
       "battery low",
       {"2024-03-07T19:29:00Z", "2024-03-07T19:29:00Z", "2024-03-07T20:30:00Z"},
       false},
  };
  run(setup, [&]() -> task::Task<> {
    int n = 0;
    for (const auto& c : cases) {
      const int first = n + 1;
      for (const auto* time : c.times) {
        ++n;
        co_await publishAlert(payload(n, c.level, c.message, kFargo1, time));
        CO_ASSERT_TRUE(co_await isStored(n)) << c.name;
      }
      const std::string escalatedAck = "true/-/" + std::string(alerts::kEscalatedAck);
      EXPECT_EQ(column(n, "alert_level"), c.escalated ? "error" : "warning") << c.name;
      EXPECT_EQ(column(first + 1, "alert_level"), "warning") << c.name;
      EXPECT_EQ(ackState(first), c.escalated ? escalatedAck : "-/-/-") << c.name;
      EXPECT_EQ(ackState(first + 1), c.escalated ? escalatedAck : "-/-/-") << c.name;
    }
    const auto code = co_await codeOf(1 + 2);
    EXPECT_EQ(co_await nextTo(kChidiPhone, 0),
              firstPage(head("Fargo North 1", "error (escalated)", "[E205] weight dropped",
                             "Mar-07 14:30:00 CST"),
                        code));
    EXPECT_EQ(column(9, "sms_code").has_value(), true);
    EXPECT_TRUE(sentTo(kMajaPhone).empty()) << "Maja covers no errors";
  });
}

// Repeats are of one level: two warnings that carry a critical alert's classified message do not
// count it among their repeats, so no escalation acknowledges it and it keeps paging.
TEST_F(Alerts, TwoWarningsWithACriticalAlertsMessageLeaveItPaging) {
  settings.page_interval = 1s;
  run("UPDATE protected.topics SET sms_delivery = false WHERE name = 'warning';",
      [&]() -> task::Task<> {
        co_await publishAlert(payload(1, "E101", "brood too hot"));
        const auto code = co_await codeOf(1);
        CO_ASSERT_TRUE(co_await textsReach(kMajaPhone, 1));
        for (int n : {2, 3}) {
          co_await publishAlert(payload(n, "warning", "[E101] brood too hot"));
          CO_ASSERT_TRUE(co_await isStored(n)) << n << sink->all();
        }
        EXPECT_EQ(column(3, "message"), "[E101] brood too hot");
        EXPECT_EQ(column(3, "alert_level"), "warning") << "one earlier warning does not escalate";
        EXPECT_EQ(ackState(1), "-/-/-");
        EXPECT_EQ(ackState(2), "-/-/-");
        const auto before = sentTo(kMajaPhone).size();
        CO_ASSERT_TRUE(co_await textsReach(kMajaPhone, before + 1)) << ackState(1);
        const auto fargo =
            head("Fargo North 1", "critical", "[E101] brood too hot", "Mar-07 14:30:00 CST");
        EXPECT_EQ(sentTo(kMajaPhone)[before], attempt(fargo, static_cast<int>(before) + 1, code));
      });
}

// The figure of one series in a scrape of the process's metrics (0 when it is not there).
double scraped(const std::string& series) {
  const auto text = telemetry::scrape();
  const auto at = text.find("\n" + series + " ");
  return at == std::string::npos ? 0 : std::stod(text.substr(at + series.size() + 2));
}

// An alert naming no hive the database knows is refused before it is classified: counted and
// handed to the record of refusals, with no record of its own. A hive added a moment before its
// first alert is found, and that alert paged.
TEST_F(Alerts, AnUnknownHiveIsRefusedAndANewHiveFound) {
  std::vector<std::string> told;
  refused = [&](std::string_view reason) { told.emplace_back(reason); };
  const std::string series = "alert_client_alerts_refused_total{reason=\"unknown_hive\"}";
  const auto before = scraped(series);
  const std::string newHive = "e0000000-0000-4000-8000-0000000000e1";
  run("", [&]() -> task::Task<> {
    co_await publishAlert(payload(1, "E101", "from nowhere", "00000000-0000-4000-8000-0000000000aa"));
    co_await publishAlert(payload(2, "E101", "brood too hot"));
    CO_ASSERT_TRUE(co_await isStored(2));
    CO_ASSERT_TRUE(co_await eventually([&] { return !told.empty(); }, 10s));
    EXPECT_EQ(told, std::vector<std::string>{"unknown_hive"});
    EXPECT_EQ(scraped(series) - before, 1);
    EXPECT_EQ(column(1, "1"), std::nullopt);

    sql("INSERT INTO protected.hives (id, name, timezone, location) VALUES ('" + newHive +
        "', 'Fargo South', 'America/Chicago', 'Fargo')");
    co_await publishAlert(payload(3, "E101", "brood too hot", newHive));
    const auto code = co_await codeOf(3);
    EXPECT_EQ(code.size(), 6u);
    const auto fargoSouth =
        head("Fargo South", "critical", "[E101] brood too hot", "Mar-07 14:30:00 CST");
    EXPECT_TRUE(co_await eventually(
        [&] {
          const auto texts = sentTo(kMajaPhone);
          return std::find(texts.begin(), texts.end(), firstPage(fargoSouth, code)) != texts.end();
        },
        15s));
    EXPECT_EQ(told.size(), 1u);
    EXPECT_EQ(sink->count({"level=ERROR"}), 0u) << sink->all();
  });
}

// What a refused payload brought from outside reaches its record cut at 1 KiB with its length: an
// error code of 60,000 bytes, a time of 60,000 bytes.
TEST_F(Alerts, ARefusedPayloadsOutsideTextIsLoggedCut) {
  const std::string code(60000, 'X');
  const std::string time(60000, '9');
  run("", [&]() -> task::Task<> {
    co_await publishAlert(payload(1, code, "unknown code"));
    co_await publishAlert(payload(2, "E101", "bad time", kFargo1, time));
    CO_ASSERT_TRUE(co_await logged("\"handleAlert ReconfigureAlert\"="));
    CO_ASSERT_TRUE(co_await logged("\"exec alert unpack\"="));
    for (const char* key : {"\"handleAlert ReconfigureAlert\"=", "\"exec alert unpack\"="}) {
      const auto all = sink->all();
      const auto at = all.find(key);
      CO_ASSERT_TRUE(at != std::string::npos) << key;
      const auto line = all.substr(at, all.find('\n', at) - at);
      EXPECT_LT(line.size(), 1200u) << key;
      EXPECT_NE(line.find("\xe2\x80\xa6 ("), std::string::npos) << line;
      EXPECT_NE(line.find(" bytes)"), std::string::npos) << line;
    }
  });
}

// A message far longer than an index entry of the message itself can hold is stored and paged.
TEST_F(Alerts, ACriticalAlertWithAMessageOf9000CharactersIsStoredAndPaged) {
  const auto message = testsupport::incompressibleText(9000);
  run("", [&]() -> task::Task<> {
    co_await publishAlert(payload(1, "E101", message));
    const auto code = co_await codeOf(1);
    CO_ASSERT_EQ(code.size(), 6u) << sink->all();
    EXPECT_EQ(column(1, "length(message)"), std::to_string(9000 + 7));
    EXPECT_EQ(co_await nextTo(kMajaPhone, 0),
              firstPage(head("Fargo North 1", "critical", "[E101] " + message, "Mar-07 14:30:00 CST"),
                        code));
  });
}

// Alerts that are not paged or not stored, and payloads that are not alerts. The data of every
// stored alert is repacked as one MessagePack value.
TEST_F(Alerts, AlertsThatAreNotPagedOrNotStored) {
  auto fieldRecord = [](const std::string& key, std::int8_t type, loose::Value integer,
                        std::string text) {
    return loose::Value(loose::Map{{"Key", key},
                                   {"Type", type},
                                   {"Integer", std::move(integer)},
                                   {"String", std::move(text)},
                                   {"Interface", loose::Value()}});
  };
  const auto records = base64::encode(msgpack::encode(
      loose::Value(loose::List{fieldRecord("temp", 11, std::int64_t{41}, ""),
                               fieldRecord("site", 15, std::int64_t{0}, "north")})));
  const auto numbers = base64::encode(
      msgpack::encode(loose::Value(loose::List{std::int8_t{1}, std::int8_t{2}, std::int8_t{3}})));
  run("", [&]() -> task::Task<> {
    co_await publishAlert("not json");
    co_await publishAlert("");
    co_await publishAlert(payload(1, "E999", "no such code"));
    co_await publishAlert(
        payload(2, "E101", "nobody covers it", "00000000-0000-4000-8000-0000000000aa"));
    co_await publishAlert(payload(3, "E300", "lid opened", kFargo1, kTime, records));
    co_await publishAlert(payload(4, "info", "topic as level", kFargo1, kTime, numbers));
    CO_ASSERT_TRUE(co_await isStored(4));
    CO_ASSERT_TRUE(co_await isStored(3));
    EXPECT_TRUE(co_await logged("level=ERROR msg=\"Alert Manager\" \"exec alert unpack\"="));
    EXPECT_TRUE(
        co_await logged("level=ERROR msg=\"Alert Manager\" \"handleAlert ReconfigureAlert\"="
                        "\"error code E999 does not exist\"\n"));
    co_await pause(300ms);
    EXPECT_EQ(column(1, "1"), std::nullopt);
    EXPECT_EQ(column(2, "1"), std::nullopt);
    EXPECT_EQ(sink->count({"level=ERROR"}), 2u) << sink->all();
    EXPECT_EQ(column(3, "alert_level"), "info");
    EXPECT_EQ(column(3, "message"), "[E300] lid opened");
    EXPECT_EQ(column(4, "message"), "topic as level");
    EXPECT_EQ(column(3, "sms_code"), std::nullopt);
    EXPECT_EQ(column(4, "sms_code"), std::nullopt);
    EXPECT_EQ(sentCount(), 0u);

    auto data = [&](int n) {
      auto hex = column(n, "encode(data, 'base64')").value_or("");
      hex.erase(std::remove(hex.begin(), hex.end(), '\n'), hex.end());
      auto bytes = base64::decode(hex);
      EXPECT_TRUE(bytes.ok());
      auto value = msgpack::decode(bytes.ok() ? *bytes : std::string());
      EXPECT_TRUE(value.ok());
      return value.ok() ? value->value : loose::Value();
    };
    const auto merged = data(3);
    const auto* m = merged.get_if<loose::Map>();
    CO_ASSERT_TRUE(m != nullptr);
    EXPECT_EQ(m->size(), 2u);
    EXPECT_EQ(m->at("temp").as_int64(), 41);
    EXPECT_EQ(*m->at("site").get_if<std::string>(), "north");
    const auto empty = data(4);
    CO_ASSERT_TRUE(empty.get_if<loose::Map>() != nullptr);
    EXPECT_TRUE(empty.get_if<loose::Map>()->empty());
  });
}

// A burst far beyond the number of alerts taken in at once: the rest wait in the stream and every
// one is stored, once.
TEST_F(Alerts, ABurstBeyondTheIntakeLimitIsStoredWhole) {
  settings.intake_limit = 2;
  constexpr int kBurst = 60;
  run("", [&]() -> task::Task<> {
    for (int n = 1; n <= kBurst; ++n) co_await publishAlert(payload(n, "E300", "lid opened"));
    auto stored = [&] {
      return scalar("SELECT count(DISTINCT id) || '/' || count(*) FROM protected.alerts").value_or("");
    };
    const std::string all = std::to_string(kBurst) + "/" + std::to_string(kBurst);
    EXPECT_TRUE(co_await eventually([&] { return stored() == all; }, 15s)) << stored();
    EXPECT_TRUE(co_await eventually([&] { return manager->alertTasks() == 0; }, 5s));
    EXPECT_EQ(sink->count({"level=ERROR"}), 0u) << sink->all();
  });
}

// Alerts still waiting in the stream when the manager closes are dropped, and how many is
// logged once. Storing is slowed down so that the one alert taken in at a time holds the rest.
TEST_F(Alerts, AlertsLeftWaitingAtCloseAreCounted) {
  settings.intake_limit = 1;
  const std::string slowStore =
      "CREATE FUNCTION slow_store() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM pg_sleep(2); RETURN NEW; END $$;"
      "CREATE TRIGGER slow_store BEFORE INSERT ON protected.alerts "
      "FOR EACH ROW EXECUTE FUNCTION slow_store();";
  run(slowStore, [&]() -> task::Task<> {
    for (int n = 1; n <= 6; ++n) co_await publishAlert(payload(n, "E300", "lid opened"));
    CO_ASSERT_TRUE(co_await eventually([&] { return manager->alertTasks() == 1; }, 15s));
    co_await pause(500ms);  // the rest reach the stream
    co_await manager->Close();
    EXPECT_EQ(sink->count({"level=ERROR"}), 1u) << sink->all();
    EXPECT_EQ(sink->count({"level=ERROR msg=\"Alert Manager\" \"exec alerts discarded\"=5\n"}),
              1u)
        << sink->all();
    EXPECT_EQ(scalar("SELECT count(*) FROM protected.alerts"), "1");
  });
}

// Twelve recipients and a gateway that takes a while per text, so that the first batch lasts
// far longer than the SMS manager waits to hand a reply over. A reply arriving early in that
// batch still reaches the paging: the alert is acknowledged by that employee, the rest of the
// batch is not sent, nobody is paged again, and nobody gets the system-error text. A duplicate
// raised during the first batch is recognised; a later reply with the code is answered as for
// an acknowledged alert.
// Ten more keepers over Fargo who may acknowledge, beside the seeded recipients.
std::string tenKeepers() {
  std::string setup;
  for (int i = 0; i < 10; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "c0000000-0000-4000-8000-%012d", i);
    setup +=
        "INSERT INTO public.employees (id, last_name, first_name, country_code, phone, "
        "active, can_ack, initialized) VALUES ('" +
        std::string(id) + "', 'Keeper', 'No" + std::to_string(i) + "', '+1', '70155502" +
        std::to_string(10 + i) +
        "', true, true, true);"
        "INSERT INTO protected.employee_map (employee_id, role, scope, target) VALUES ('" +
        id + "', 'Beekeeper', 'location', 'Fargo');";
  }
  return setup;
}

TEST_F(Alerts, AReplyDuringALongFirstBatchAcknowledgesAndStopsThePaging) {
  const std::string setup = tenKeepers();
  settings.page_interval = 1s;
  smsSettings.handover_limit = 1s;
  run(setup, [&]() -> task::Task<> {
    smsgateway::Faults slow;
    slow.delay = 150ms;  // every answer of the gateway: a text takes two of them
    gateway->setFaults(slow);
    co_await publishAlert(payload(1, "E101", "brood too hot"));
    const auto code = co_await codeOf(1);
    auto pages = [&] {
      std::size_t n = 0;
      for (const auto& m : gateway->messages())
        n += m.body.find("Please respond with") != std::string::npos;
      return n;
    };
    CO_ASSERT_TRUE(co_await eventually([&] { return pages() >= 1; }, 15s));
    co_await publishAlert(payload(2, "E101", "brood too hot", kFargo1, "2024-03-07T20:31:00Z"));
    EXPECT_TRUE(co_await ackBecomes(2, "true/-/system: alert currently active"));
    EXPECT_LT(pages(), 12u) << "the duplicate came during the first batch";
    co_await reply(kMajaPhone, code);
    CO_ASSERT_TRUE(
        co_await ackBecomes(1, std::string("true/") + kMajaId + "/system: ack_timeout_reached"));
    gateway->setFaults({});
    // Everybody but Maja is told who acknowledged.
    CO_ASSERT_TRUE(co_await eventually(
        [&] {
          std::size_t told = 0;
          for (const auto& m : gateway->messages())
            told += m.body.find("has acknowledged") != std::string::npos;
          return told == 11;
        },
        20s));
    const auto before = sentTo(kChidiPhone).size();
    co_await reply(kChidiPhone, code);
    const auto answer = co_await nextTo(kChidiPhone, before);
    EXPECT_EQ(answer.rfind("This alert has already been acknowledged by Lindqvist, Maja at ", 0),
              0u)
        << answer;
    co_await pause(2 * settings.page_interval);

    for (const auto& m : gateway->messages()) {
      EXPECT_EQ(m.body.find("Attempt"), std::string::npos) << m.body;
      EXPECT_NE(m.body, sms::kSystemErrorText) << m.to;
    }
    EXPECT_LT(pages(), 12u) << "the rest of the first batch is not sent";
    const auto majas = sentTo(kMajaPhone);
    EXPECT_EQ(std::count(majas.begin(), majas.end(), thanks(code)), 1);
    EXPECT_EQ(ackState(1), std::string("true/") + kMajaId + "/system: ack_timeout_reached");
  });
}

// At shutdown every paging writes its final comments before Close completes: the active ones
// their cancellation, the one in its reply window its time-out.
TEST_F(Alerts, ShutdownDuringPagingsWritesTheirComments) {
  settings.page_interval = 60s;
  settings.active_window = 3s;
  settings.reply_window = 60s;
  run("", [&]() -> task::Task<> {
    co_await publishAlert(payload(1, "E205", "weight dropped"));
    CO_ASSERT_TRUE(co_await ackBecomes(1, "-/-/system: ack_timeout_reached"));
    co_await publishAlert(payload(2, "E101", "brood too hot"));
    co_await publishAlert(payload(3, "E207", "battery low"));
    CO_ASSERT_TRUE(co_await textsReach(kMajaPhone, 3));
    co_await manager->Close();
    EXPECT_EQ(ackState(1), "true/-/system: ack_timeout");
    EXPECT_EQ(ackState(2), "true/-/system: ack cancelled; system: ack_timeout_reached");
    EXPECT_EQ(ackState(3), "true/-/system: ack_cancelled; system: ack_timeout_reached");
    EXPECT_EQ(manager->alertTasks(), 0u);
    // The codes are let go: a late reply is answered from the database.
    const auto code = column(2, "sms_code").value_or("");
    const auto before = sentTo(kChidiPhone).size();
    co_await reply(kChidiPhone, code);
    const auto answer = co_await nextTo(kChidiPhone, before);
    EXPECT_EQ(answer.rfind("This alert has been acknowledged by system: ack cancelled; system: "
                           "ack_timeout_reached at ",
                           0),
              0u)
        << answer;
  });
}

// Alerts an earlier run left paging (a code and no acknowledgement) are closed with "system
// restart" when the manager starts; the others are left alone. The process-wide start does that
// once. The manager runs the roster watcher, which welcomes Jonas.
TEST_F(Alerts, StartClosesAlertsLeftPagingOnce) {
  auto leftover = [](int n, const std::string& code, const std::string& ack) {
    return "INSERT INTO protected.alerts (id, hive_id, alert_level, message, received, sms_code, "
           "ack, ack_user, comments) VALUES ('" +
           alertId(n) + "', '" + kFargo1 + "', 'critical', 'left " + std::to_string(n) +
           "', now(), " + code + ", " + ack + ");";
  };
  std::string setup = leftover(1, "'111111'", "NULL, NULL, NULL");
  std::string acked = "true, '";
  acked += kMajaId;
  acked += "', 'done'";
  setup += leftover(2, "'222222'", acked);
  setup += leftover(3, "NULL", "NULL, NULL, NULL");
  setup += "UPDATE public.employees SET initialized = false WHERE phone = '1715550103';";
  run(setup, [&]() -> task::Task<> {
    EXPECT_EQ(ackState(1), "true/-/system restart");
    EXPECT_EQ(ackState(2), std::string("true/") + kMajaId + "/done");
    EXPECT_EQ(ackState(3), "-/-/-");

    sql(leftover(4, "'444444'", "NULL, NULL, NULL"));
    task::Queue<std::string> noAlerts(0);
    const alerts::Streams none{&noAlerts, {}, {}};
    auto once = co_await AlertManager::Init(*store, none, sms, logger, settings);
    CO_ASSERT_TRUE(once.ok());
    EXPECT_EQ(ackState(4), "true/-/system restart");
    sql(leftover(5, "'555555'", "NULL, NULL, NULL"));
    auto again = co_await AlertManager::Init(*store, none, sms, logger, settings);
    CO_ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *once);
    EXPECT_EQ(ackState(5), "-/-/-");
    co_await (*once)->Close();

    EXPECT_EQ(co_await nextTo(kJonasPhone, 0), alerts::kWelcomeText);
  });
}

// A paging whose state is kept outlives its manager: Close writes nothing, and the next manager
// (a restart, or a standby taking over) pages on with the same code from the next attempt, never
// a second first batch, and takes the code's reply.
TEST_F(Alerts, AKeptPagingGoesOnInTheNextManager) {
  keepPagings = true;
  settings.page_interval = 1500ms;
  run("", [&]() -> task::Task<> {
    co_await publishAlert(payload(1, "E101", "brood 100% too hot %s %d"));
    const auto code = co_await codeOf(1);
    CO_ASSERT_TRUE(co_await textsReach(kMajaPhone, 2));
    co_await manager->Close();
    EXPECT_EQ(ackState(1), "-/-/-") << "nothing is written when the paging is handed over";
    EXPECT_EQ(kept(1), "active/2");
    const auto before = sentTo(kMajaPhone).size();

    auto next = co_await another();
    CO_ASSERT_TRUE(next != nullptr);
    EXPECT_EQ(sink->count({"paging resumed"}), 1u) << sink->all();
    CO_ASSERT_TRUE(co_await textsReach(kMajaPhone, before + 1));
    EXPECT_EQ(sentTo(kMajaPhone)[before], attempt(kFargoHead, 3, code));
    co_await reply(kMajaPhone, code);
    EXPECT_TRUE(co_await ackBecomes(1, std::string("true/") + kMajaId + "/system: ack_timeout_reached"));
    EXPECT_TRUE(co_await eventually([&] { return kept(1) == "none"; }, 10s));
    const auto majas = sentTo(kMajaPhone);
    EXPECT_EQ(std::count(majas.begin(), majas.end(), firstPage(kFargoHead, code)), 1);
    EXPECT_EQ(std::count(majas.begin(), majas.end(), thanks(code)), 1);
    co_await next->Close();
  });
}

// A paging in its reply window is taken up with its code only: nothing is paged again, and the
// code's reply still acknowledges the alert.
TEST_F(Alerts, AKeptPagingInItsReplyWindowStillTakesItsCode) {
  keepPagings = true;
  settings.page_interval = 100ms;
  settings.reply_window = 60s;
  run("", [&]() -> task::Task<> {
    co_await publishAlert(payload(1, "E101", "brood 100% too hot %s %d"));
    const auto code = co_await codeOf(1);
    CO_ASSERT_TRUE(co_await ackBecomes(1, "-/-/system: ack_timeout_reached"));
    CO_ASSERT_TRUE(co_await eventually([&] { return kept(1) == "reply_window/7"; }, 10s)) << kept(1);
    co_await manager->Close();
    EXPECT_EQ(ackState(1), "-/-/system: ack_timeout_reached");
    const auto before = sentTo(kMajaPhone).size();

    auto next = co_await another();
    CO_ASSERT_TRUE(next != nullptr);
    co_await pause(500ms);
    EXPECT_EQ(sentTo(kMajaPhone).size(), before) << "a paging in its reply window pages no more";
    co_await reply(kMajaPhone, code);
    EXPECT_EQ(co_await nextTo(kMajaPhone, before), thanks(code));
    EXPECT_TRUE(co_await ackBecomes(1, std::string("true/") + kMajaId + "/system: ack_timeout_reached"));
    EXPECT_TRUE(co_await eventually([&] { return kept(1) == "none"; }, 10s));
    co_await next->Close();
  });
}

// At start, kept state says what became of a paging while no manager ran: acknowledged meanwhile
// (the state goes), past its reply window (closed as the window would have), or still due (paged
// at once, as the next attempt); a coded alert without state is closed as a system restart.
TEST_F(Alerts, StartTakesUpKeptStateAndClosesTheRest) {
  keepPagings = true;
  settings.reply_window = 10min;
  auto alert = [](int n, const std::string& code, const std::string& ack) {
    return "INSERT INTO protected.alerts (id, hive_id, alert_level, message, received, sms_code, "
           "ack) VALUES ('" + alertId(n) + "', '" + kFargo1 + "', 'critical', 'kept " +
           std::to_string(n) + "', '2024-03-07 20:30:00+00', '" + code + "', " + ack + ");";
  };
  auto state = [](int n, const std::string& code, const std::string& phase, int attempt,
                  const std::string& firstSent, const std::string& due) {
    return "INSERT INTO protected.alert_pagings (alert_id, code, phase, attempt, first_sent, "
           "next_due, recipients, hive_name) VALUES ('" + alertId(n) + "', '" + code + "', '" +
           phase + "', " + std::to_string(attempt) + ", " + firstSent + ", " + due +
           ", '[{\"number\": \"" + std::string(kMajaPhone) +
           "\", \"name\": \"Lindqvist, Maja\", \"can_ack\": true}]', 'Fargo North 1');";
  };
  // The table is made by the manager's store before the rows go in.
  run("", [&]() -> task::Task<> {
    co_await manager->Close();
    sql(alert(1, "111111", "NULL") + alert(2, "222222", "true") + alert(3, "333333", "NULL") +
        alert(4, "444444", "NULL") +
        state(2, "222222", "active", 3, "now() - interval '1 minute'", "now()") +
        state(3, "333333", "active", 4, "now() - interval '2 minutes'", "now() - interval '1 minute'") +
        state(4, "444444", "reply_window", 7, "now() - interval '20 minutes'", "NULL"));
    auto next = co_await another();
    CO_ASSERT_TRUE(next != nullptr);
    EXPECT_EQ(ackState(1), "true/-/system restart");
    EXPECT_EQ(kept(2), "none");
    EXPECT_EQ(ackState(2), "true/-/-");
    EXPECT_EQ(ackState(4), "true/-/system: ack_timeout");
    EXPECT_EQ(kept(4), "none");
    const auto head3 = head("Fargo North 1", "critical", "kept 3", "Mar-07 14:30:00 CST");
    CO_ASSERT_TRUE(co_await textsReach(kMajaPhone, 1));
    EXPECT_EQ(sentTo(kMajaPhone).front(), attempt(head3, 5, "333333"));
    EXPECT_EQ(ackState(3), "-/-/-");
    co_await next->Close();
  });
}

// The ten keepers and one watcher who may not acknowledge.
std::string manyRecipients() {
  const std::string setup =
      "INSERT INTO protected.roles (title, topics, active, can_ack) VALUES "
      "('Watcher', '{critical}', true, false);"
      "INSERT INTO public.employees (id, last_name, first_name, country_code, phone, active, "
      "can_ack, initialized) VALUES ('c1000000-0000-4000-8000-000000000001', 'Watcher', 'One', "
      "'+1', '7015550299', true, false, true);"
      "INSERT INTO protected.employee_map (employee_id, role, scope, target) VALUES "
      "('c1000000-0000-4000-8000-000000000001', 'Watcher', 'location', 'Fargo');";
  return setup + tenKeepers();
}

// A hand-over while a batch goes out leaves nobody unpaged: the next manager sends the texts of
// the batch that have no row, the "(Ack Code …)" text to the one who may not acknowledge
// included, and each recipient gets the first batch once.
TEST_F(Alerts, AHandOverDuringABatchSendsTheRestOfItFromTheNextManager) {
  keepPagings = true;
  settings.page_interval = 60s;
  run(manyRecipients(), [&]() -> task::Task<> {
    smsgateway::Faults slow;
    slow.delay = 100ms;
    gateway->setFaults(slow);
    co_await publishAlert(payload(1, "E101", "brood too hot"));
    const auto code = co_await codeOf(1);
    auto firstPages = [&](const std::string& to) {
      std::size_t n = 0;
      for (const auto& m : gateway->messages()) {
        n += m.to == to && (m.body.find("\nPlease respond with " + code) != std::string::npos ||
                            m.body.find("(Ack Code " + code + ")") != std::string::npos);
      }
      return n;
    };
    auto reached = [&] {
      std::set<std::string> to;
      for (const auto& m : gateway->messages()) {
        if (m.body.find(code) != std::string::npos) to.insert(m.to);
      }
      return to.size();
    };
    CO_ASSERT_TRUE(co_await eventually([&] { return reached() >= 3; }, 15s));
    co_await manager->Close();
    CO_ASSERT_TRUE(reached() < 13u) << "the batch was handed over in its middle";
    EXPECT_EQ(kept(1), "active/1");
    gateway->setFaults({});

    auto next = co_await another();
    CO_ASSERT_TRUE(next != nullptr);
    CO_ASSERT_TRUE(co_await eventually([&] { return reached() == 13; }, 20s)) << reached();
    CO_ASSERT_TRUE(co_await eventually([&] { return sentOut(1) == "active/1/true"; }, 10s))
        << sentOut(1);
    std::set<std::string> numbers;
    for (const auto& m : gateway->messages()) numbers.insert(m.to);
    for (const auto& to : numbers) EXPECT_EQ(firstPages(to), 1u) << to;
    EXPECT_EQ(firstPages("+17015550299"), 1u);
    EXPECT_EQ(scalar("SELECT count(*) FROM protected.alert_texts WHERE attempt = 1 AND "
                     "accepted IS NOT NULL AND message_id LIKE 'SM%'"),
              "13");
    EXPECT_EQ(ackState(1), "-/-/-");
    co_await next->Close();
  });
}

// An attempt noted as begun and never sent is sent by the process that takes the paging up,
// the final one too: the FINAL Attempt is never skipped.
TEST_F(Alerts, AnAttemptBegunAndNeverSentGoesOutFromTheNextManager) {
  keepPagings = true;
  settings.reply_window = 3h;
  run("", [&]() -> task::Task<> {
    co_await manager->Close();
    sql("INSERT INTO protected.alerts (id, hive_id, alert_level, message, received, sms_code) "
        "VALUES ('" + alertId(1) + "', '" + kFargo1 + "', 'critical', 'kept 1', "
        "'2024-03-07 20:30:00+00', '111111');"
        "INSERT INTO protected.alert_pagings (alert_id, code, phase, attempt, first_sent, next_due, "
        "recipients, hive_name, batch_sent) VALUES ('" + alertId(1) + "', '111111', 'active', 7, "
        "now() - interval '1 hour', now() + interval '10 minutes', '[{\"number\": \"" +
        std::string(kMajaPhone) + "\", \"name\": \"Lindqvist, Maja\", \"can_ack\": true}]', "
        "'Fargo North 1', false);");
    auto next = co_await another();
    CO_ASSERT_TRUE(next != nullptr);
    const auto head1 = head("Fargo North 1", "critical", "kept 1", "Mar-07 14:30:00 CST");
    CO_ASSERT_TRUE(co_await textsReach(kMajaPhone, 1));
    EXPECT_EQ(sentTo(kMajaPhone).front(), finalPage(head1, "111111"));
    EXPECT_TRUE(co_await ackBecomes(1, "-/-/system: ack_timeout_reached"));
    EXPECT_TRUE(co_await eventually([&] { return kept(1) == "reply_window/7"; }, 10s)) << kept(1);
    EXPECT_EQ(sentTo(kMajaPhone).size(), 1u);
    co_await next->Close();
  });
}

// An alert acknowledged (in the portal, say) before its code could be drawn is not paged: the
// code statement draws for an unacknowledged alert only.
TEST_F(Alerts, AnAlertAcknowledgedBeforeItsCodeIsDrawnIsNotPaged) {
  dbThroughProxy = true;
  settings.db_retry = {5, 500ms};
  run("", [&]() -> task::Task<> {
    dbProxy->cutOn("SET sms_code = $1");
    co_await publishAlert(payload(1, "E101", "brood too hot"));
    CO_ASSERT_TRUE(co_await eventually([&] { return dbProxy->isCut(); }, 10s));
    dbProxy->restore();
    CO_ASSERT_TRUE(co_await isStored(1));
    sql("UPDATE protected.alerts SET ack = true, ack_user = '" + std::string(kMajaId) +
        "', ack_time = now(), comments = 'seen on site' WHERE id = '" + alertId(1) + "'");
    CO_ASSERT_TRUE(co_await logged("acknowledged before it was paged"));
    co_await pause(300ms);
    EXPECT_EQ(sentCount(), 0u);
    EXPECT_EQ(column(1, "sms_code"), std::nullopt);
    EXPECT_EQ(ackState(1), std::string("true/") + kMajaId + "/seen on site");
  });
}

// A reply whose evaluation the database failed is still decided when the paging is handed over
// meanwhile: the close waits for it, the employee is thanked and the others told, and the next
// process finds the alert acknowledged.
TEST_F(Alerts, AReplyBeingEvaluatedAtAHandOverIsDecided) {
  keepPagings = true;
  dbThroughProxy = true;
  settings.page_interval = 60s;
  settings.db_retry = {5, 5s};
  settings.close_wait = 5s;
  run("", [&]() -> task::Task<> {
    co_await publishAlert(payload(1, "E101", "brood too hot"));
    const auto code = co_await codeOf(1);
    CO_ASSERT_TRUE(co_await textsReach(kChidiPhone, 1));
    CO_ASSERT_TRUE(co_await textsReach(kMajaPhone, 1));
    CO_ASSERT_TRUE(co_await eventually([&] { return sentOut(1) == "active/1/true"; }, 10s))
        << sentOut(1);
    dbProxy->cutOn("where country_code || phone = $1");
    co_await reply(kMajaPhone, code);
    CO_ASSERT_TRUE(co_await eventually([&] { return dbProxy->isCut(); }, 10s));
    task::spawn("heal", [](testsupport::TcpProxy* proxy) -> task::Task<> {
      (void)co_await task::sleep(task::Scope::root(), 500ms);
      proxy->restore();
    }(dbProxy.get()));
    co_await manager->Close();
    EXPECT_EQ(ackState(1), std::string("true/") + kMajaId + "/-");
    EXPECT_EQ(co_await nextTo(kMajaPhone, 1), thanks(code));
    EXPECT_EQ(co_await nextTo(kChidiPhone, 1), ackedBy("Lindqvist, Maja", code));
    EXPECT_EQ(sink->count({"not evaluated"}), 0u) << sink->all();

    auto next = co_await another();
    CO_ASSERT_TRUE(next != nullptr);
    EXPECT_EQ(kept(1), "none");
    co_await pause(300ms);
    EXPECT_EQ(sentTo(kMajaPhone).size(), 2u);
    co_await next->Close();
  });
}

// A reply kept with the paging's state at a hand-over is decided first by the next manager.
TEST_F(Alerts, AReplyKeptAtAHandOverIsDecidedFirstByTheNextManager) {
  keepPagings = true;
  settings.page_interval = 60s;
  run("", [&]() -> task::Task<> {
    co_await publishAlert(payload(1, "E101", "brood too hot"));
    const auto code = co_await codeOf(1);
    CO_ASSERT_TRUE(co_await textsReach(kChidiPhone, 1));
    CO_ASSERT_TRUE(co_await textsReach(kMajaPhone, 1));
    CO_ASSERT_TRUE(co_await eventually([&] { return sentOut(1) == "active/1/true"; }, 10s))
        << sentOut(1);
    co_await manager->Close();
    sql("UPDATE protected.alert_pagings SET replies = '[{\"from\": \"" + std::string(kMajaPhone) +
        "\", \"body\": \"" + code + "\"}]'");
    auto next = co_await another();
    CO_ASSERT_TRUE(next != nullptr);
    EXPECT_TRUE(co_await ackBecomes(1, std::string("true/") + kMajaId + "/system: ack_timeout_reached"));
    EXPECT_EQ(co_await nextTo(kMajaPhone, 1), thanks(code));
    EXPECT_EQ(co_await nextTo(kChidiPhone, 1), ackedBy("Lindqvist, Maja", code));
    co_await next->Close();
  });
}

// A paging Close stops waiting for (its statement stuck on a database that does not answer) lets
// go of its code: a manager made next in this process takes the paging up instead of closing its
// alert as a system restart.
TEST_F(Alerts, AManagerMadeAgainTakesUpAPagingTheLastOneWasStuckIn) {
  const auto kHotHead =
      head("Fargo North 1", "critical", "[E101] brood too hot", "Mar-07 14:30:00 CST");
  keepPagings = true;
  dbThroughProxy = true;
  settings.page_interval = 300ms;
  settings.close_wait = 500ms;
  run("", [&]() -> task::Task<> {
    co_await publishAlert(payload(1, "E101", "brood too hot"));
    const auto code = co_await codeOf(1);
    CO_ASSERT_TRUE(co_await textsReach(kMajaPhone, 1));
    CO_ASSERT_TRUE(co_await eventually([&] { return sentOut(1) == "active/1/true"; }, 10s))
        << sentOut(1);
    dbProxy->stallOn(alertId(1));  // the next statement of the paging: its second batch begins
    CO_ASSERT_TRUE(co_await eventually([&] { return dbProxy->isStalled(); }, 10s));
    co_await manager->Close();
    EXPECT_GE(manager->alertTasks(), 1u) << "the paging still waits for its statement";
    dbProxy->unstall();
    auto next = co_await another();
    CO_ASSERT_TRUE(next != nullptr);
    EXPECT_EQ(sink->count({"paging resumed"}), 1u) << sink->all();
    EXPECT_EQ(sink->count({"held by another paging"}), 0u) << sink->all();
    EXPECT_EQ(ackState(1).find("system restart"), std::string::npos) << ackState(1);
    CO_ASSERT_TRUE(co_await eventually(
        [&] {
          const auto majas = sentTo(kMajaPhone);
          return std::count(majas.begin(), majas.end(), attempt(kHotHead, 2, code)) == 1;
        },
        10s))
        << sink->all();
    co_await next->Close();
  });
}

// Many critical pagings waiting between pages that fall due at the same moment each page once per
// attempt: a wait decides on one reading of the clock, so no paging is woken and parked at once.
TEST_F(Alerts, PagingsDueAtOnceEachPageOncePerAttempt) {
  settings.page_interval = 5ms;
  settings.reply_window = 60s;
  run("", [&]() -> task::Task<> {
    for (int n = 1; n <= 10; ++n) {
      co_await publishAlert(payload(n, "E101", "hot " + std::to_string(n)));
    }
    for (int n = 1; n <= 10; ++n) {
      CO_ASSERT_TRUE(co_await ackBecomes(n, "-/-/system: ack_timeout_reached")) << ackState(n);
    }
    co_await pause(300ms);
    EXPECT_EQ(sentTo(kMajaPhone).size(), 70u);
    EXPECT_EQ(sentTo(kChidiPhone).size(), 70u);
    for (int n = 1; n <= 10; ++n) EXPECT_EQ(ackState(n), "-/-/system: ack_timeout_reached");
    EXPECT_EQ(manager->alertTasks(), 10u) << "each paging waits once in its reply window";
  });
}

}  // namespace
