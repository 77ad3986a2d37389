// The SMS manager against the real parts: replies enter through a private mosquitto, the alert
// store runs on a private PostgreSQL loaded with the seed, and every SMS goes through the gateway
// stand-in over HTTPS, whose recorded messages are the answers looked at.
#include "cmd/client/sms/sms.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/site/site.hpp"

namespace {

using namespace std::chrono_literals;
using mqtttest::eventually;
using sms::SMSManager;
using task::Wake;
using testsupport::kAnnaPhone;
using testsupport::kChidiPhone;
using testsupport::kMajaPhone;
using testsupport::kSiteNumber;
using testsupport::kSiteToken;
using testsupport::kStranger;

// A second gateway account, and its secret that must never be logged either.
constexpr const char* kOtherNumber = "+15550002000";
constexpr const char* kOtherToken = "other-token-s3cr3t";

// Seeded employees' ids.
// How long a login question can be answered once sent, in the tests of the portal's logins.
constexpr auto kAnswerable = 1500ms;

const uuid::UUID kMaja = *uuid::parse("0e5f2c1a-8b3d-4f6e-9a7b-1c2d3e4f5a6b");
const uuid::UUID kChidi = *uuid::parse("1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d");
const uuid::UUID kFargo1 = *uuid::parse("3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161");  // America/Chicago

uuid::UUID alertId(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "a0000000-0000-4000-8000-%012d", n);
  return *uuid::parse(buf);
}

std::string clientJson(const std::string& sid, const std::string& key, const std::string& token,
                       const std::string& from) {
  return nlohmann::json{
      {"sid", sid}, {"key", key}, {"token", token}, {"from_number", from}, {"name", "update"}}
      .dump();
}

// One test's surroundings: the site with a second gateway account, and the manager under test
// (`sms`) with a short hand-over limit.
class Site : public testsupport::Site {
 protected:
  void SetUp() override {
    testsupport::Site::SetUp();
    gateway->setAccounts({
        {"ACsite", "SKsite", kSiteToken, {{"PNsite", kSiteNumber, "in-use"}}},
        {"ACother", "SKother", kOtherToken, {{"PNother", kOtherNumber, "in-use"}}},
    });
    settings.handover_limit = 1s;
  }
  void TearDown() override {
    // No record, whatever the test did, holds a gateway secret.
    const auto records = sink->all();
    EXPECT_EQ(records.find(kSiteToken), std::string::npos) << records;
    EXPECT_EQ(records.find(kOtherToken), std::string::npos) << records;
    testsupport::Site::TearDown();
  }

  // Runs body with the manager started on the shared topic streams (or on `own`); closes the
  // manager afterwards.
  template <class F>
  void run(F body, sms::Streams* own = nullptr) {
    runSite("", body, own);
  }

  // An open critical alert of Fargo North 1 holding `code`.
  task::Task<> openAlert(int n, const std::string& code) {
    hivealert::Alert a;
    a.Id = alertId(n);
    a.Hive = kFargo1;
    a.Level = "critical";
    a.Message = "[E101] brood too hot";
    a.Timestamp = std::chrono::sys_days(std::chrono::year(2024) / 3 / 7) + 20h;
    auto st = co_await store->AddAlert(a);
    EXPECT_TRUE(st.ok()) << st.error().message;
    sql("UPDATE protected.alerts SET sms_code = '" + code + "' WHERE id = '" + a.Id.str() + "'");
  }
  std::optional<std::string> column(int n, const std::string& col) const {
    return scalar("SELECT " + col + " FROM protected.alerts WHERE id = '" + alertId(n).str() + "'");
  }

  task::Task<> update(const std::string& payload) { co_await publishSmsUpdate(payload); }

  sms::Settings& settings = smsSettings;
};

// Whole texts that are keywords in any letter case reach the roster watcher rewritten; a text
// that holds a keyword and more, or a blank around it, is treated as a code (here: unknown, from
// an employee). A keyword nobody takes in time is logged.
TEST_F(Site, KeywordsReachTheRosterWatcherRewritten) {
  struct Case {
    std::string body;
    std::string roster;  // what the roster watcher receives; empty: no keyword
  };
  const std::vector<Case> cases = {
      {"Stop", "STOP"},   {"resume", "START"},     {"QUIT", "QUIT"},
      {"sTaRt", "START"}, {"\xC5\xBFtop", "STOP"}, {"stop now", ""},
      {" stop", ""},      {"stop\n", ""},          {"resumes", ""},
  };
  run([&]() -> task::Task<> {
    auto ctrl = sms->GetCtrlChan();
    for (const auto& c : cases) {
      const auto before = sentTo(kMajaPhone).size();
      co_await reply(kMajaPhone, c.body);
      if (!c.roster.empty()) {
        auto got = co_await task::receive(*ctrl, task::Scope::root(), 10s);
        CO_ASSERT_EQ(got.wake, Wake::done) << c.body;
        EXPECT_EQ(got.value->Body, c.roster);
        EXPECT_EQ(got.value->From, kMajaPhone);
        continue;
      }
      EXPECT_EQ(co_await nextTo(kMajaPhone, before), sms::kUnknownCodeText) << c.body;
    }
    EXPECT_EQ(sink->count({"Exec Send START to control channel"}), 0u);
    co_await reply(kMajaPhone, "quit");
    EXPECT_TRUE(co_await logged(
        "level=ERROR msg=\"SMS Manager\" \"Exec Send START to control channel\"=timeout\n"));
  });
}

// A code goes to the paging waiting for it; one that nobody takes is answered with the
// system-error text and closes an open alert, but an acknowledgement already recorded stands.
TEST_F(Site, CodesGoToTheirPagingOrCloseAsProcessingTimeouts) {
  run([&]() -> task::Task<> {
    co_await openAlert(1, "111111");
    co_await openAlert(2, "222222");
    co_await openAlert(3, "333333");
    std::vector<std::string> onMyWay{"on my way"};
    CO_ASSERT_TRUE((co_await store->AckAlert(onMyWay, kChidi, alertId(3))).ok());

    // Waited for: delivered, nothing sent.
    auto waiting = sms->RegisterAlert("111111").queue;
    co_await reply(kMajaPhone, "111111");
    auto got = co_await task::receive(*waiting, task::Scope::root(), 10s);
    CO_ASSERT_EQ(got.wake, Wake::done);
    EXPECT_EQ(got.value->Body, "111111");
    EXPECT_EQ(got.value->From, kMajaPhone);
    EXPECT_EQ(got.value->To, kSiteNumber);

    // Not taken: the system-error text, the alert closed by the system.
    sms->RegisterAlert("222222");
    co_await reply(kMajaPhone, "222222");
    EXPECT_EQ(co_await nextTo(kMajaPhone, 0), sms::kSystemErrorText);
    // The alert is closed once the text has gone out, after the gateway's answer.
    EXPECT_TRUE(co_await eventually([&] { return column(2, "ack::text") == "true"; }, 15s));
    EXPECT_EQ(column(2, "comments"), "system_proctimeout");
    EXPECT_EQ(column(2, "ack_user::text"), std::nullopt);

    // Not taken, but acknowledged meanwhile: the acknowledgement stands.
    sms->RegisterAlert("333333");
    co_await reply(kMajaPhone, "333333");
    EXPECT_EQ(co_await nextTo(kMajaPhone, 1), sms::kSystemErrorText);
    EXPECT_EQ(column(3, "comments"), "on my way");
    EXPECT_EQ(column(3, "ack_user::text"), kChidi.str());

    EXPECT_EQ(sentTo(kMajaPhone).size(), 2u) << "the delivered code was not answered";
    EXPECT_EQ(column(1, "ack"), std::nullopt)
        << "the delivered code's alert is the paging's business";
  });
}

// A queue closed while a reply is being handed to it ends the hand-over at once: the reply is
// answered as one nobody took. For a code the paging was unregistered, for a phone a second login
// came for it while the first waited.
TEST_F(Site, AQueueClosedDuringTheHandOverEndsItAsNotTaken) {
  settings.handover_limit = 60s;  // longer than the test may wait for an answer
  run([&]() -> task::Task<> {
    co_await openAlert(1, "444444");
    auto paging = sms->RegisterAlert("444444");
    co_await reply(kMajaPhone, "444444");
    // The reply reaches the hand-over within milliseconds (seconds on a loaded machine); then
    // the paging ends.
    (void)co_await task::sleep(task::Scope::root(), 3s);
    sms->UnregisterAlert("444444", paging);
    EXPECT_EQ(co_await nextTo(kMajaPhone, 0), sms::kSystemErrorText);
    EXPECT_TRUE(co_await eventually(
        [&] { return column(1, "comments") == "system_proctimeout"; }, 15s));

    auto first = sms->RegisterPhone(kChidiPhone, kAnswerable);
    co_await reply(kChidiPhone, "YES");
    (void)co_await task::sleep(task::Scope::root(), 3s);
    auto second = sms->RegisterPhone(kChidiPhone, kAnswerable);
    EXPECT_EQ(second.claim, sms::PhoneClaim::pending);
    EXPECT_FALSE(first.queue->is_open());
    EXPECT_EQ(co_await nextTo(kChidiPhone, 0), sms::kSystemErrorText);
    sms->UnregisterPhone(kChidiPhone, first);
  });
}

// A code belongs to the paging that registered it: another paging's registration of it is
// refused, and neither that refused registration nor an earlier, ended one can unregister the
// paging holding the code now, whose replies keep reaching it.
TEST_F(Site, ACodeBelongsToThePagingThatRegisteredIt) {
  run([&]() -> task::Task<> {
    co_await openAlert(1, "111111");
    for (const bool refused : {true, false}) {
      const char* other = refused ? "refused registration" : "ended registration";
      sms::AlertRegistration holder, stale;
      if (refused) {
        holder = sms->RegisterAlert("111111");
        stale = sms->RegisterAlert("111111");
        EXPECT_FALSE(stale.registered()) << "a second paging never shares the queue";
      } else {
        stale = sms->RegisterAlert("111111");
        sms->UnregisterAlert("111111", stale);
        holder = sms->RegisterAlert("111111");
      }
      CO_ASSERT_TRUE(holder.registered()) << other;

      sms->UnregisterAlert("111111", stale);
      EXPECT_TRUE(holder.queue->is_open()) << other;
      co_await reply(kMajaPhone, "111111");
      auto got = co_await task::receive(*holder.queue, task::Scope::root(), 10s);
      CO_ASSERT_EQ(got.wake, Wake::done) << other;
      EXPECT_EQ(got.value->Body, "111111");
      sms->UnregisterAlert("111111", holder);
      EXPECT_FALSE(holder.queue->is_open()) << other;
    }
    EXPECT_TRUE(sentTo(kMajaPhone).empty()) << "every reply was taken by its paging";
  });
}

// Codes nobody waits for are answered from the database.
TEST_F(Site, RepliesNobodyWaitsForAreAnsweredFromTheDatabase) {
  struct Case {
    const char* name;
    std::string from;
    std::string code;
    std::string ack;     // the alert's acknowledgement columns; empty: no alert has the code
    std::string answer;  // empty: nothing sent
    std::string logged;  // the worker's record when nothing is sent
  };
  const std::string at = " at 2024-03-07 14:30:00 CST";
  const std::string acked = "ack = true, ack_time = '2024-03-07T20:30:00Z'";
  const std::vector<Case> cases = {
      {"system acknowledgement", kMajaPhone, "600001", acked + ", comments = 'system: ack_timeout'",
       "This alert has been acknowledged by system: ack_timeout" + at, ""},
      {"system acknowledgement without comments", kStranger, "600002", acked,
       "This alert has been acknowledged by system" + at, ""},
      {"acknowledged by the sender", kMajaPhone, "600003",
       acked + ", ack_user = '" + kMaja.str() + "'",
       "This alert has already been acknowledged by you" + at, ""},
      {"acknowledged by another employee", kMajaPhone, "600004",
       acked + ", ack_user = '" + kChidi.str() + "'",
       "This alert has already been acknowledged by Okafor, Chidi" + at, ""},
      {"open alert after its paging", kMajaPhone, "600005", "ack = NULL",
       "Thank you for acknowledging 600005", ""},
      {"employee who may not acknowledge", kAnnaPhone, "600006", "ack = NULL",
       sms::kUnauthorizedText, ""},
      {"unknown code from an employee", kChidiPhone, "600007", "",
       "Unknown alert code.  Contact Corvanta", ""},
      {"unknown code from a stranger", kStranger, "600008", "", "",
       "level=ERROR msg=\"SMS Manager\" SendAckedConfirmation=\"nothing sent\"\n"},
      {"open alert from a stranger", kStranger, "600009", "ack = NULL", "",
       "level=ERROR msg=\"SMS Manager\" SendAckedConfirmation=\"reply from unknown number: "
       "+15559990000\"\n"},
  };
  run([&]() -> task::Task<> {
    int n = 0;
    for (const auto& c : cases) {
      ++n;
      if (!c.ack.empty()) {
        co_await openAlert(n, c.code);
        sql("UPDATE protected.alerts SET " + c.ack + " WHERE id = '" + alertId(n).str() + "'");
      }
      const auto before = sentTo(c.from).size();
      co_await reply(c.from, c.code);
      if (!c.answer.empty()) {
        EXPECT_EQ(co_await nextTo(c.from, before), c.answer) << c.name;
      } else {
        EXPECT_TRUE(co_await logged(c.logged)) << c.name << "\n" << sink->all();
        EXPECT_EQ(sentTo(c.from).size(), before) << c.name;
      }
      if (c.ack.empty()) {
        EXPECT_EQ(sink->count({"level=ERROR msg=\"SMS Manager\" SendAckedConfirmation=\"ack "
                               "attempt for alert code " +
                               c.code + " from " + c.from + " does not exist\"\n"}),
                  1u)
            << c.name;
      }
    }
    // The late acknowledgement is recorded for the employee; the refused one leaves the alert open.
    EXPECT_EQ(column(5, "ack_user::text"), kMaja.str());
    EXPECT_EQ(column(5, "comments"), "post alert window");
    EXPECT_EQ(column(6, "ack"), std::nullopt);
    EXPECT_EQ(column(9, "ack"), std::nullopt);
  });
}

// Fenced (its process no longer acts for the site), the manager answers nothing by the late route
// and writes nothing: an open alert's code is not acknowledged, a code nobody takes closes nothing,
// and neither is answered; a code a paging holds still reaches it. Unfenced, it answers again.
TEST_F(Site, AFencedManagerAnswersAndWritesNothingByTheLateRoute) {
  run([&]() -> task::Task<> {
    co_await openAlert(1, "710001");
    co_await openAlert(2, "710002");
    co_await openAlert(3, "710003");
    sms->Fence();

    co_await reply(kMajaPhone, "710001");
    EXPECT_TRUE(co_await logged("level=INFO msg=\"SMS Manager\" \"not answered, standing by\"=\"code "
                                "710001 from " + std::string(kMajaPhone) + "\"\n"))
        << sink->all();
    sms->RegisterAlert("710002");  // never taken
    co_await reply(kMajaPhone, "710002");
    EXPECT_TRUE(co_await logged("\"not answered, standing by\"=\"code 710002 from "))
        << sink->all();
    auto waiting = sms->RegisterAlert("710003").queue;
    co_await reply(kMajaPhone, "710003");
    auto got = co_await task::receive(*waiting, task::Scope::root(), 10s);
    CO_ASSERT_EQ(got.wake, Wake::done);
    EXPECT_EQ(got.value->Body, "710003");

    EXPECT_EQ(sentTo(kMajaPhone).size(), 0u);
    EXPECT_EQ(column(1, "ack"), std::nullopt);
    EXPECT_EQ(column(2, "ack"), std::nullopt);
    EXPECT_EQ(sink->count({"level=ERROR"}), 0u) << sink->all();

    sms->Unfence();
    co_await reply(kMajaPhone, "710001");
    EXPECT_EQ(co_await nextTo(kMajaPhone, 0), "Thank you for acknowledging 710001");
    EXPECT_EQ(column(1, "comments"), "post alert window");
  });
}

// Fenced while texts wait in the gateway's line (one slot, a slow gateway): those waiting end at
// once, dropped and never sent (they are the next active process's); the one in flight goes out.
TEST_F(Site, AFencedManagerSendsNothingFromItsLine) {
  settings.gateway.concurrency = 1;
  smsgateway::Faults slow;
  slow.delay = 300ms;
  gateway->setFaults(slow);
  run([&]() -> task::Task<> {
    CO_ASSERT_TRUE(co_await store->EnsurePagingTable());
    constexpr int kTexts = 4;
    auto results = std::make_shared<std::vector<errors::Result<std::string>>>();
    auto done = std::make_shared<task::Event>();
    auto one = [](std::shared_ptr<SMSManager> m, int i,
                  std::shared_ptr<std::vector<errors::Result<std::string>>> results,
                  std::shared_ptr<task::Event> done) -> task::Task<> {
      auto sent = co_await m->SendText(kMajaPhone, "page " + std::to_string(i), "page");
      results->push_back(std::move(sent));
      if (results->size() == kTexts) done->set();
    };
    for (int i = 0; i < kTexts; ++i) task::spawn("test", one(sms, i, results, done));
    co_await task::sleep(task::Scope::root(), 100ms);
    sms->Fence();
    co_await done->wait();
    std::size_t dropped = 0;
    for (const auto& r : *results) {
      if (!r.ok() && r.error().is(smsgw::ErrDropped)) ++dropped;
    }
    EXPECT_EQ(dropped, static_cast<std::size_t>(kTexts - 1));
    EXPECT_TRUE(results->back().ok()) << "the text in flight went out, after the others ended";
    EXPECT_EQ(sentTo(kMajaPhone).size(), 1u);
    // Only the text that went out has a row: the dropped ones are the next active process's.
    EXPECT_EQ(scalar("SELECT count(*) FROM protected.alert_texts WHERE kind = 'page'"), "1");
    sms->Unfence();
    auto after = co_await sms->SendText(kMajaPhone, "after", "page");
    EXPECT_TRUE(after.ok()) << after.error().message;
    EXPECT_EQ(sentTo(kMajaPhone).size(), 2u);
  });
}

// A late reply whose answer meets a failing database is asked for again beside the reply loop,
// which goes on routing (a keyword reaches the roster watcher meanwhile), and is answered once the
// database is back; one the database never answers for is logged with nothing sent. An answer
// naming who acknowledged waits for the database as well.
TEST_F(Site, ALateReplyIsAnsweredOnceTheDatabaseIsBack) {
  dbThroughProxy = true;
  settings.db_retry = {6, 300ms};
  run([&]() -> task::Task<> {
    co_await openAlert(1, "600010");
    co_await openAlert(2, "600011");
    auto ctrl = sms->GetCtrlChan();

    dbProxy->cutOn("WHERE sms_code = $1 ORDER BY received");
    co_await reply(kMajaPhone, "600010");
    CO_ASSERT_TRUE(co_await mqtttest::eventually([&] { return dbProxy->isCut(); }, 10s));
    co_await reply(kChidiPhone, "stop");
    auto keyword = co_await task::receive(*ctrl, task::Scope::root(), 500ms);
    EXPECT_EQ(keyword.wake, Wake::done) << "a keyword waited for a late answer";
    EXPECT_TRUE(sentTo(kMajaPhone).empty());
    dbProxy->restore();
    EXPECT_EQ(co_await nextTo(kMajaPhone, 0), "Thank you for acknowledging 600010");
    EXPECT_EQ(column(1, "ack_user::text"), kMaja.str());
    EXPECT_EQ(column(1, "comments"), "post alert window");

    // Statements prepared already are not sent again: the code bound to the lookup is.
    dbProxy->cutOn("600011");
    co_await reply(kMajaPhone, "600011");
    EXPECT_TRUE(co_await logged("level=ERROR msg=\"SMS Manager\" SendAckedConfirmation=\"reply not "
                                "answered: code 600011 from +17015550101: get alert ack from sms: "));
    dbProxy->restore();
    EXPECT_EQ(sentTo(kMajaPhone).size(), 1u);
    EXPECT_EQ(column(2, "ack"), std::nullopt);

    // Who acknowledged is read, never guessed, when the database fails while it is asked.
    co_await openAlert(3, "600012");
    sql("UPDATE protected.alerts SET ack = true, ack_time = '2024-03-07T20:30:00Z', comments = "
        "'system: ack_timeout' WHERE id = '" + alertId(3).str() + "'");
    dbProxy->cutOn("SELECT comments FROM protected.alerts");
    co_await reply(kMajaPhone, "600012");
    CO_ASSERT_TRUE(co_await mqtttest::eventually([&] { return dbProxy->isCut(); }, 10s));
    (void)co_await task::sleep(task::Scope::root(), 400ms);
    EXPECT_EQ(sentTo(kMajaPhone).size(), 1u) << "answered while the database failed";
    dbProxy->restore();
    EXPECT_EQ(co_await nextTo(kMajaPhone, 1),
              "This alert has been acknowledged by system: ack_timeout at 2024-03-07 14:30:00 CST");
  });
}

// A phone under portal login: its non-code replies go to the login, the same text from another
// phone is answered from the database, and a reply nobody takes gets the system-error text. A
// second login from the phone while the first waits ends both: the phone's answer goes to no
// login, every login is refused while a question sent before the clash can still be answered,
// and the next login after that has the phone to itself again.
TEST_F(Site, PortalLoginsGetTheirPhonesRepliesAndOnlyTheirOwnCleanUpCounts) {
  run([&]() -> task::Task<> {
    auto first = sms->RegisterPhone(kMajaPhone, kAnswerable);
    co_await reply(kMajaPhone, "yes");
    auto got = co_await task::receive(*first.queue, task::Scope::root(), 10s);
    CO_ASSERT_EQ(got.wake, Wake::done);
    EXPECT_EQ(got.value->Body, "yes");
    co_await reply(kChidiPhone, "yes");
    EXPECT_EQ(co_await nextTo(kChidiPhone, 0), sms::kUnknownCodeText);

    auto contested = sms->RegisterPhone(kMajaPhone, kAnswerable);
    EXPECT_EQ(contested.claim, sms::PhoneClaim::pending);
    EXPECT_EQ(contested.queue, nullptr);
    EXPECT_FALSE(first.queue->is_open()) << "the waiting login is ended too";
    EXPECT_TRUE(first.contested->load());
    // The first login's clean-up, late; its question counts as sent from here.
    sms->UnregisterPhone(kMajaPhone, first);
    const auto clashed = std::chrono::steady_clock::now();
    auto third = sms->RegisterPhone(kMajaPhone, kAnswerable);
    EXPECT_EQ(third.claim, sms::PhoneClaim::pending) << "a login right after the clash";
    EXPECT_EQ(third.queue, nullptr);
    co_await reply(kMajaPhone, "YES");
    EXPECT_EQ(co_await nextTo(kMajaPhone, 0), sms::kUnknownCodeText) << "nobody took it";

    // The question sent before the clash can no longer be answered.
    (void)co_await task::sleep(task::Scope::root(),
                               clashed + kAnswerable + 100ms - std::chrono::steady_clock::now());
    auto second = sms->RegisterPhone(kMajaPhone, kAnswerable);
    CO_ASSERT_EQ(second.claim, sms::PhoneClaim::registered);
    EXPECT_FALSE(second.contested->load());
    co_await reply(kMajaPhone, "YES");
    got = co_await task::receive(*second.queue, task::Scope::root(), 10s);
    CO_ASSERT_EQ(got.wake, Wake::done);
    EXPECT_EQ(got.value->Body, "YES");

    // The second login stops listening without having cleaned up: the reply is not taken.
    co_await reply(kMajaPhone, "yes please");
    EXPECT_EQ(co_await nextTo(kMajaPhone, 1), sms::kSystemErrorText);

    sms->UnregisterPhone(kMajaPhone, second);
    EXPECT_FALSE(second.queue->is_open());
    co_await reply(kMajaPhone, "yes");
    EXPECT_EQ(co_await nextTo(kMajaPhone, 2), sms::kUnknownCodeText);
  });
}

// Account updates: one that cannot be decoded or whose account does not own its number keeps
// the current client; a valid one replaces it for later sends, while a send already under way
// finishes on the client it started with.
TEST_F(Site, AccountUpdatesReplaceTheClientOnlyOnceConnected) {
  run([&]() -> task::Task<> {
    auto original = sms->client();
    co_await update(R"({"sid": "ACother", "key": "SKother", "token": ")" +
                    std::string(kOtherToken));
    EXPECT_TRUE(
        co_await logged("level=ERROR msg=\"SMS Manager\" \"SMS exec Get SMS Update Unmarshal\"="));
    co_await update("");
    EXPECT_TRUE(co_await logged("\"SMS exec Get SMS Update Unmarshal\"=", 2));
    co_await update(clientJson("ACother", "SKother", kOtherToken, kSiteNumber));  // not its number
    EXPECT_TRUE(co_await logged(
        "level=ERROR msg=\"SMS Manager\" \"SMS exec Get SMS Update New Client Connect\"="));
    EXPECT_EQ(sms->client(), original);
    CO_ASSERT_TRUE((co_await sms->SendMessage(kMajaPhone, "still the site", "page")).ok());

    // Every answer of the gateway now takes a while: a send is under way while the update lands.
    smsgateway::Faults slow;
    slow.delay = 500ms;
    gateway->setFaults(slow);
    task::Queue<errors::Status> done(1);
    auto send = [](std::shared_ptr<SMSManager> m,
                   task::Queue<errors::Status>& out) -> task::Task<> {
      auto st = co_await m->SendMessage(kChidiPhone, "under way", "page");
      out.try_send(std::move(st));
    };
    task::spawn("test", send(sms, done));
    co_await update(clientJson("ACother", "SKother", kOtherToken, kOtherNumber));
    CO_ASSERT_TRUE(
        co_await eventually([&] { return sms->client()->FromNumber == kOtherNumber; }, 15s));
    CO_ASSERT_TRUE((co_await sms->SendMessage(kAnnaPhone, "from the new account", "page")).ok());
    auto underWay = co_await task::receive(done, task::Scope::root(), 15s);
    CO_ASSERT_EQ(underWay.wake, Wake::done);
    EXPECT_TRUE(underWay.value->ok()) << underWay.value->error().message;

    std::map<std::string, std::pair<std::string, std::string>> byBody;  // body -> account, from
    for (const auto& m : gateway->messages()) {
      if (m.direction == "outbound-api") byBody[m.body] = {m.account, m.from};
    }
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(byBody["still the site"], (P{"ACsite", kSiteNumber}));
    EXPECT_EQ(byBody["under way"], (P{"ACsite", kSiteNumber}));
    EXPECT_EQ(byBody["from the new account"], (P{"ACother", kOtherNumber}));
  });
}

// Start and end: a client whose account does not own its number fails the start; a started
// manager logs its number, and its workers end when their streams end.
TEST_F(Site, StartNeedsTheAccountsNumberAndWorkersEndWithTheirStreams) {
  task::Queue<std::string> replies(0), updates(0);
  sms::Streams own{&replies, &updates};
  run(
      [&]() -> task::Task<> {
        EXPECT_EQ(sink->count({"level=INFO msg=\"SMS Manager\" \"Initialized, using phone "
                               "number\"=+15550001000\n"}),
                  1u);
        auto foreign = siteClient();
        foreign.FromNumber = kOtherNumber;
        auto refused = co_await SMSManager::create(logger, own, *store, foreign, settings);
        EXPECT_FALSE(refused.ok());
        EXPECT_EQ(sink->count({"Initialized, using phone number"}), 1u);

        replies.close();
        updates.close();
        co_await sms->closed().wait();
        EXPECT_EQ(
            sink->count(
                {"level=INFO msg=\"SMS Manager\" \"exec loop break\"=\"MQ broker shutdown\"\n"}),
            2u);
      },
      &own);
}

}  // namespace
