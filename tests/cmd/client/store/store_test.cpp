// The store's operations against a private PostgreSQL loaded with the reference schema and seed.
#include "cmd/client/store/store.hpp"

#include <date/tz.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string_view>

#include "cmd/client/store/hivetime.hpp"
#include "internal/db/pg_handle.hpp"
#include "internal/db/registry.hpp"
#include "tests/support/loop/loop.hpp"
#include "tests/support/postgres/postgres_env.hpp"
#include "tests/support/sqlrunner/sqlrunner.hpp"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using hivealert::Alert;
using store::AlertStore;
using store::StoreSettings;
using testing::ElementsAre;
using testing::UnorderedElementsAre;
using testsupport::Postgres;

// Runs the alert store against a real PostgreSQL server that this global environment provides.
// Most tests hand a coroutine to withStore, which gives it a fresh seeded database, a connected
// handle, a runner and a store, and tears them down afterwards. The tests prepare or alter rows
// with plain SQL behind the store's back, call the store, then check its results, the rows and the
// captured log records. Clock, code source and list period are injected through StoreSettings,
// which makes time windows and code collisions repeatable. Tests about several processes open a
// second handle on the same database.
const auto* const kPostgres = ::testing::AddGlobalTestEnvironment(new testsupport::PostgresEnvironment);

// The value of a query that is expected to succeed; a failure fails the test and gives T{}.
template <class T>
T valueOf(errors::Result<T> r) {
  // The failure is recorded without leaving the calling coroutine, so the caller goes on with a
  // default value. Even where that default equals the expected value, as false may, the test has
  // already failed.
  if (r.ok()) return std::move(*r);
  ADD_FAILURE() << r.error().message;
  return T{};
}

// Seeded hives and employees.
const uuid::UUID kFargo1 = *uuid::parse("3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161");    // America/Chicago
const uuid::UUID kBerlinDach = *uuid::parse("b2c3d4e5-f607-4819-a2b3-c4d5e6f70819");  // Europe/Berlin
const uuid::UUID kGarten = *uuid::parse("c0ffee00-1234-4abc-8def-0123456789ab");      // no zone
// Its stored zone is Mars/Olympus_Mons, as the log records checked further down show, so loading
// it fails and the fall-back forms can be tested.
const uuid::UUID kRig = *uuid::parse("d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6");         // unknown zone
const uuid::UUID kMaja = *uuid::parse("0e5f2c1a-8b3d-4f6e-9a7b-1c2d3e4f5a6b");   // Beekeeper over Fargo
const uuid::UUID kChidi = *uuid::parse("1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d");  // Site Manager everywhere
const uuid::UUID kAnna = *uuid::parse("3c4d5e6f-7a8b-4c9d-0e1f-2a3b4c5d6e7f");   // Observer of Berlin Dach, no ack

// Pads n to the twelve digits of the last UUID group: alertId(5) ends in 000000000005. Numbers
// that a test never stores, such as 77 or 404, serve as ids of alerts, hives or employees that do
// not exist.
uuid::UUID alertId(int n) {
  // The text is 36 characters and a terminator, which fits.
  char buf[40];
  std::snprintf(buf, sizeof buf, "a0000000-0000-4000-8000-%012d", n);
  return *uuid::parse(buf);
}

// Builds a UTC instant in whole seconds. The values are added as durations, so a seconds value
// above 59 would simply carry over into the minutes.
loose::Time at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

// Keeps log records in memory, so that a test can count what the store logged. Writing and reading
// both take the mutex, because a record may arrive while a test is looking.
class Capture : public logging::Sink {
 public:
  void write(std::string_view record) override {
    std::lock_guard lock(mu_);
    records_.emplace_back(record);
  }
  // Returns a copy made under the lock; callers can loop over it while further records are
  // written.
  [[nodiscard]] std::vector<std::string> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Counts the records that contain the part, a record with two matches counting once. It reads
  // through records() and must not lock by itself as well, since this mutex cannot be locked twice
  // by one thread.
  [[nodiscard]] int count(std::string_view part) const {
    int n = 0;
    for (const auto& r : records()) n += r.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

// The order of the fields matters. The logger is built from the sink, so the sink must come first,
// and since members are destroyed in reverse order, the store goes before the runner it was built
// on.
struct Env {
  std::string db;
  std::shared_ptr<Capture> sink = std::make_shared<Capture>();
  logging::Logger log{sink};
  std::shared_ptr<db::Handle> dbi;
  std::unique_ptr<testsupport::HandleRunner> runner;
  std::unique_ptr<AlertStore> store;

  // Writes past the store, which is not told about the change. Tests use this to show what the
  // store keeps in memory and what it reads again.
  void sql(const std::string& text) const { Postgres::shared().exec(db, text); }
  // An SQL NULL comes back as nullopt, which keeps it apart from empty text; several tests compare
  // columns with nullopt for that reason.
  [[nodiscard]] std::optional<std::string> scalar(const std::string& text) const {
    return Postgres::shared().scalar(db, text);
  }
};

// Runs `body` with a store on a fresh copy of the seeded alerts database.
template <class F>
void withStore(F body, StoreSettings settings = {}) {
  auto& pg = Postgres::shared();
  Env env;
  env.db = pg.freshAlertsDb();
  // Shortens the wait between retries to keep the tests quick.
  db::Settings fast;
  fast.retry_wait = 10ms;
  auto h = db::open(pg.config("store_" + env.db, env.db), fast);
  // Leaves withStore before the body runs, since the next statement dereferences the handle.
  ASSERT_TRUE(h.ok()) << h.error().message;
  env.dbi = *h;
  env.runner = std::make_unique<testsupport::HandleRunner>(env.dbi);
  env.store = std::make_unique<AlertStore>(*env.runner, env.log, std::move(settings));
  // Connecting is awaited, so it has to happen inside the loop. The lambda and the body use env by
  // reference, which holds because runLoop is called, not spawned, and env outlives the call.
  testsupport::runLoop([&]() -> task::Task<> {
    auto st = co_await env.dbi->Connect();
    CO_ASSERT_TRUE(st.ok()) << st.error().message;
    co_await body(env);
    // The store was built on the runner and must go first. Both go while the loop still runs and
    // the handle is still there. A body that returns early also ends up here.
    env.store.reset();
    env.runner.reset();
  });
  // Closes what db::open registered, so the next test starts without this handle. A handle made
  // directly, as in OtherProcess, has to be disconnected by its owner.
  db::closeAll();
}

// Makes an alert with a fixed payload; fields not passed in keep their defaults unless a test sets
// them.
Alert alert(uuid::UUID id, uuid::UUID hive, std::string level, std::string message, loose::Time t) {
  Alert a;
  a.Id = id;
  a.Hive = hive;
  a.Level = std::move(level);
  a.Message = std::move(message);
  // The length is given because the payload ends in five zero bytes. Built from the pointer alone,
  // the string would stop after 10 of its 15 bytes and the tests would not notice zeros lost in
  // storage.
  a.Data = std::string("\x81\xa4temp\xcb\x40\x42\x80\x00\x00\x00\x00\x00", 15);
  a.Timestamp = t;
  return a;
}

TEST(AlertQueries, ReconfigureAlertMapsCodesToLevels) {
  struct Case {
    const char* name;
    uuid::UUID hive;
    std::string level;
    std::string wantLevel;  // empty: fails
    std::string wantMessage;
  };
  // E101 is asked for two hives to show the order of precedence: the override of the test rig
  // gives maintenance, the general code gives critical in Fargo. A level that is already a topic
  // name gets no code prefix in its message.
  const std::vector<Case> cases = {
      {"per-hive override beats the general code", kRig, "E101", "maintenance", "[E101] brood too hot"},
      {"inactive override ignored", kRig, "E205", "warning", "[E205] brood too hot"},
      {"general code", kFargo1, "E101", "critical", "[E101] brood too hot"},
      {"topic name passes unchanged", kFargo1, "warning", "warning", "brood too hot"},
      {"unknown code", kFargo1, "E999", "", "error code E999 does not exist"},
  };
  withStore([&](Env& env) -> task::Task<> {
    for (const auto& c : cases) {
      auto in = alert(alertId(1), c.hive, c.level, "brood too hot", at(2024, 3, 7, 20, 5, 9));
      // Set to true so that the expected false proves that the flag is cleared. The offset below
      // is set for the opposite reason: it must come through unchanged.
      in.IsRepeated = true;
      in.Offset = -6h;
      auto got = co_await env.store->ReconfigureAlert(in);
      if (c.wantLevel.empty()) {
        EXPECT_FALSE(got.ok()) << c.name;
        // An EXPECT does not end the test, so the error is read only after checking that there is
        // one.
        if (!got.ok()) {
          EXPECT_EQ(got.error().message, c.wantMessage) << c.name;
        }
        continue;
      }
      CO_ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
      EXPECT_EQ(got->Level, c.wantLevel) << c.name;
      EXPECT_EQ(got->Message, c.wantMessage) << c.name;
      EXPECT_FALSE(got->IsRepeated) << c.name;
      EXPECT_EQ(got->Id, in.Id);
      EXPECT_EQ(got->Hive, in.Hive);
      EXPECT_EQ(got->Data, in.Data);
      EXPECT_EQ(got->Timestamp, in.Timestamp);
      EXPECT_EQ(got->Offset, in.Offset);
    }
  });
}

// Whether the database knows a hive: answered from the kept list while it is fresh; an id the list
// lacks is looked up again, so a hive added a moment ago is found, also by many calls at once.
TEST(HiveIds, KnownFromTheKeptListAndANewHiveFoundByTheNextRead) {
  withStore([&](Env& env) -> task::Task<> {
    // This first question makes the store read its list, so the hive inserted further down is
    // missing from the kept copy.
    EXPECT_TRUE(valueOf(co_await env.store->IsHiveKnown(kFargo1)));
    const auto added = *uuid::parse("e0000000-0000-4000-8000-0000000000e1");
    const auto nobody = *uuid::parse("e0000000-0000-4000-8000-0000000000e2");
    // Asked before the insert on purpose: a "not known" answer must not be kept, or the questions
    // below would still get it.
    EXPECT_FALSE(valueOf(co_await env.store->IsHiveKnown(added)));
    env.sql("INSERT INTO protected.hives (id, name, location) VALUES ('" + added.str() +
            "', 'New Hive', 'Fargo')");
    // Asked by many at once, as the intake does under a burst.
    constexpr int kCalls = 40;
    int answered = 0;
    int wrong = 0;
    task::Event all;
    // A failed query counts as a wrong answer. The captures live in this lambda object and not in
    // the coroutines it starts, so the object has to outlive them; the wait on the event further
    // down ensures that.
    auto ask = [&](uuid::UUID id, bool want) -> task::Task<> {
      auto known = co_await env.store->IsHiveKnown(id);
      if (!known.ok() || *known != want) ++wrong;
      // Counted after the answer has been judged, so the event is set by the last of the 40 calls
      // and the count of wrong answers is then final.
      if (++answered == kCalls) all.set();
    };
    for (int i = 0; i < kCalls; ++i) {
      // Even numbers ask for the new hive and odd ones for an id that never exists, 20 of each.
      // The mixture would show an answer handed to the wrong caller.
      const bool isAdded = i % 2 == 0;
      task::spawn("hive id question", ask(isAdded ? added : nobody, isAdded));
    }
    co_await all.wait();
    EXPECT_EQ(wrong, 0);
    // A hive removed stays known until the list is older than its period.
    env.sql("DELETE FROM protected.hives WHERE id = '" + kGarten.str() + "'");
    EXPECT_TRUE(valueOf(co_await env.store->IsHiveKnown(kGarten)));
  });
  StoreSettings always;
  // With a period of zero the kept list is never fresh, so the deletion below shows in the very
  // next answer, unlike in the first half of the test.
  always.hive_list_period = 0ms;
  withStore(
      [&](Env& env) -> task::Task<> {
        EXPECT_TRUE(valueOf(co_await env.store->IsHiveKnown(kGarten)));
        env.sql("DELETE FROM protected.hives WHERE id = '" + kGarten.str() + "'");
        EXPECT_FALSE(valueOf(co_await env.store->IsHiveKnown(kGarten)));
      },
      always);
}

TEST(AlertQueries, RepeatsCountOnlyOpenSameHiveSameLevelSameMessageInsideWindow) {
  withStore([&](Env& env) -> task::Task<> {
    auto now = at(2024, 3, 7, 20, 0, 0);
    struct Row {
      int id;
      uuid::UUID hive;
      std::string message;
      loose::Time t;
      bool acked;
      // Last and with a default, so that only the rows about levels have to name one.
      std::string level = "warning";
    };
    const std::vector<Row> rows = {
        {1, kFargo1, "[E205] weight drop", now - 10min, false},  // counted
        {2, kFargo1, "[E205] weight drop", now - 59min, false},  // counted
        {3, kFargo1, "[E205] weight drop", now - 60min, false},  // at the window's start: not after it
        {4, kFargo1, "[E205] weight drop", now - 5min, true},    // acknowledged
        {5, kBerlinDach, "[E205] weight drop", now - 5min, false},
        {6, kFargo1, "[E205] weight drop!", now - 5min, false},
        {7, kFargo1, "[E205] weight drop", now - 3h, false},
        {20, kFargo1, "[E205] weight drop", now - 5min, false, "critical"},  // another level
        {21, kFargo1, "[E205] weight drop", now - 5min, false, "error"},    // an escalated one
    };
    for (const auto& r : rows) {
      auto st = co_await env.store->AddAlert(alert(alertId(r.id), r.hive, r.level, r.message, r.t));
      CO_ASSERT_TRUE(st.ok()) << st.error().message;
      // Sets only the flag, without user or time: the flag alone has to take the row out of the
      // count.
      if (r.acked) env.sql("UPDATE protected.alerts SET ack = true WHERE id = '" + alertId(r.id).str() + "'");
    }
    // The window of one hour before 20:00 starts at 19:00 and excludes that instant. Row 1 (19:50)
    // and row 2 (19:01) remain, while row 3 at exactly 19:00 does not count.
    auto got = co_await env.store->GetRepeatedAlerts(alert(alertId(9), kFargo1, "warning", "[E205] weight drop", now), 1h);
    // Collected into a set, so the comparison does not depend on the order of the rows.
    std::set<uuid::UUID> ids;
    for (const auto& a : got) ids.insert(a.Id);
    EXPECT_EQ(ids, (std::set<uuid::UUID>{alertId(1), alertId(2)}));
    for (const auto& a : got) {
      // The stored row comes back whole.
      EXPECT_EQ(a.Data, alert(a.Id, kFargo1, "", "", now).Data);
      EXPECT_EQ(a.Hive, kFargo1);
      EXPECT_EQ(a.Level, "warning");
    }
    // Asked together with the recipients, the repeats are the same.
    auto [recipients, together] = co_await env.store->GetAlertedEmployeesAndRepeats(
        alert(alertId(9), kFargo1, "warning", "[E205] weight drop", now), 1h);
    EXPECT_TRUE(recipients.ok() && !recipients->empty());
    std::set<uuid::UUID> togetherIds;
    for (const auto& a : together) togetherIds.insert(a.Id);
    EXPECT_EQ(togetherIds, ids);
    // A message far beyond what an index entry of the message itself could hold is stored and
    // found again as a repeat.
    const auto longer = "[E205] " + testsupport::incompressibleText(9000);
    // Two rows with the same long message: finding both shows that long texts are compared
    // properly and not merely accepted by the insert.
    for (int n : {22, 23}) {
      auto st = co_await env.store->AddAlert(alert(alertId(n), kFargo1, "warning", longer, now - 5min));
      CO_ASSERT_TRUE(st.ok()) << st.error().message;
    }
    auto long_repeats = co_await env.store->GetRepeatedAlerts(alert(alertId(24), kFargo1, "warning", longer, now), 1h);
    EXPECT_EQ(long_repeats.size(), 2u);
    // Id 1 is already stored, so this insert has to fail.
    auto dup = co_await env.store->AddAlert(alert(alertId(1), kFargo1, "warning", "x", now));
    CO_ASSERT_FALSE(dup.ok());
    // Only the store's own prefix is compared, because the rest of the text comes from the
    // database.
    EXPECT_THAT(dup.error().message, testing::StartsWith("add alert insert command: alert db script exec: "));
    // Stored together with the question of its level, the insert fails (or not) as alone, and the
    // answer comes either way.
    auto [again, sms] = co_await env.store->AddAlertAndSMS(alert(alertId(1), kFargo1, "warning", "x", now));
    CO_ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, dup.error().message);
    // The insert has failed, yet the level is still answered: a warning is sent by SMS, whatever
    // became of the row.
    EXPECT_TRUE(sms.ok() && *sms);
    auto [fresh, info] = co_await env.store->AddAlertAndSMS(alert(alertId(8), kFargo1, "info", "x", now));
    EXPECT_TRUE(fresh.ok()) << fresh.error().message;
    // Two separate facts: the question succeeded, and its answer is no. A failed query must not
    // pass for "info is not sent".
    EXPECT_TRUE(info.ok() && !*info);
    EXPECT_EQ(env.scalar("SELECT count(*) FROM protected.alerts WHERE id = '" + alertId(8).str() + "'"), "1");
  });
}

TEST(AlertQueries, HiveNamesTimesAndSmsLevels) {
  withStore([&](Env& env) -> task::Task<> {
    // The alert's time as the hive wrote it: the hive's zone wins; without a usable zone the time
    // is shown at the offset it was written with.
    struct Case {
      const char* written;
      uuid::UUID hive;
      std::string time, name;
    };
    // 20:05:09Z and 14:05:09-06:00 are the same instant, so hives with a zone show the same time
    // for both: 14:05:09 in Chicago, 21:05:09 in Berlin. The last row is 20:05:09.75 UTC of the
    // day before; its hive has no zone, so the written +05:30 is kept and the fraction cut.
    const std::vector<Case> cases = {
        {"2024-03-07T20:05:09Z", kFargo1, "Mar-07 14:05:09 CST", "Fargo North 1"},
        {"2024-03-07T20:05:09Z", kBerlinDach, "Mar-07 21:05:09 CET", "Berlin Dach"},
        {"2024-03-07T20:05:09Z", kGarten, "Mar-07 20:05:09 UTC",
         "Berlin Garten"},  // no zone: long form
        {"2024-03-07T20:05:09Z", kRig, "03 - 07 20:05 UTC",
         "Test Rig"},  // unknown zone: short form
        {"2024-03-07T20:05:09Z", alertId(77), "Mar-07 20:05:09 UTC", ""},  // unknown hive
        {"2024-03-07T14:05:09-06:00", kFargo1, "Mar-07 14:05:09 CST", "Fargo North 1"},
        {"2024-03-07T14:05:09-06:00", kBerlinDach, "Mar-07 21:05:09 CET", "Berlin Dach"},
        {"2024-03-07T14:05:09-06:00", kGarten, "Mar-07 14:05:09 -0600", "Berlin Garten"},
        {"2024-03-07T14:05:09-06:00", kRig, "03 - 07 14:05 -0600", "Test Rig"},
        {"2024-03-07T14:05:09-06:00", alertId(77), "Mar-07 14:05:09 -0600", ""},
        {"2024-03-08T01:35:09.75+05:30", kGarten, "Mar-08 01:35:09 +0530", "Berlin Garten"},
    };
    for (const auto& c : cases) {
      // Decodes a document holding just the time, so that the instant and the offset come from the
      // same text, as they do for a received alert.
      auto al = hivealert::decode(std::string(R"({"time":")") + c.written + "\"}");
      CO_ASSERT_TRUE(al.ok()) << c.written;
      EXPECT_EQ(co_await env.store->GetHiveTime(al->Timestamp, al->Offset, c.hive), c.time)
          << c.written << " " << c.name;
      // An unknown hive is not an error: its name is empty and the miss is logged, as counted
      // below.
      EXPECT_EQ(valueOf(co_await env.store->GetHiveName(c.hive)), c.name);
    }
    // One record for each of the two cases with the test rig.
    EXPECT_EQ(env.sink->count("GetHiveTime unable to load time zone Mars/Olympus_Mons"), 2);
    EXPECT_EQ(env.sink->count("msg=\"Table manager\" \"Get Hive Name for " + alertId(77).str() +
                              "\"=null"),
              2);
    // An error code such as E101 is not a topic name and answers false, as does an empty level;
    // neither is an error.
    for (auto [level, sms] : std::vector<std::pair<std::string, bool>>{
             {"critical", true}, {"warning", true}, {"info", false}, {"E101", false}, {"", false}}) {
      EXPECT_EQ(valueOf(co_await env.store->IsAlertSMS(level)), sms) << level;
    }
  });
}

// Sends the code, or the error's text if there is none, so the receiver gets one answer for each
// task and never waits in vain. The error text then fails the receiver's check for six characters.
task::Task<> assign(AlertStore& store, uuid::UUID id, task::Queue<std::string>& out) {
  auto code = co_await store.SetAlertCode(id);
  // try_send does not wait for room, so the callers size the queue to the number of tasks.
  out.try_send(code.ok() ? *code : code.error().message);
}

TEST(AlertQueries, ConcurrentCodeAssignmentsNeverShareACode) {
  // Each candidate is drawn twice in a row: two assignments that test at the same moment would
  // both find their candidate free.
  auto draws = std::make_shared<std::atomic<int>>(0);
  StoreSettings s;
  // Integer division hands out each number twice: draws 0 and 1 give 500000, draws 2 and 3 give
  // 500001. The counter is shared through a pointer because the function object is moved into the
  // store.
  s.draw_code = [draws] { return std::to_string(500000 + (*draws)++ / 2); };
  withStore(
      [&](Env& env) -> task::Task<> {
        constexpr int kAlerts = 8;
        for (int i = 1; i <= kAlerts; ++i) {
          // The alerts need different ids but may share everything else; only the second of
          // receipt differs.
          CO_ASSERT_TRUE((co_await env.store->AddAlert(alert(alertId(i), kFargo1, "critical", "m", at(2024, 3, 7, 20, 0, i)))).ok());
        }
        task::Queue<std::string> codes(kAlerts);
        for (int i = 1; i <= kAlerts; ++i) task::spawn("test", assign(*env.store, alertId(i), codes));
        std::set<std::string> got;
        for (int i = 0; i < kAlerts; ++i) {
          auto c = co_await codes.receive();
          CO_ASSERT_TRUE(c.has_value());
          EXPECT_EQ(c->size(), 6u);
          got.insert(*c);
        }
        EXPECT_EQ(got.size(), static_cast<std::size_t>(kAlerts)) << "two alerts received the same code";
        // Asks the table as well: different return values would not show that different codes were
        // stored.
        EXPECT_EQ(env.scalar("SELECT count(DISTINCT sms_code) FROM protected.alerts WHERE sms_code IS NOT NULL"),
                  std::to_string(kAlerts));
        EXPECT_THAT(co_await env.store->GetUnackedSMS(), testing::SizeIs(kAlerts));

        // A generator that only draws an open code gives up after ten attempts.
        StoreSettings stuck;
        // 500000 was the first candidate drawn above, so one of the eight open alerts holds it and
        // this generator can never succeed.
        stuck.draw_code = [] { return std::string("500000"); };
        AlertStore other(*env.runner, env.log, stuck);
        // The assignments above collided on this code too, so the records are compared with this
        // starting count and not with zero.
        const int before = env.sink->count("SetAlertCode=\"unacked code 500000 exists\"");
        CO_ASSERT_TRUE((co_await env.store->AddAlert(alert(alertId(20), kFargo1, "critical", "m", at(2024, 3, 7, 21, 0, 0)))).ok());
        auto none = co_await other.SetAlertCode(alertId(20));
        CO_ASSERT_FALSE(none.ok());
        EXPECT_EQ(none.error().message, "set alert code: every code drawn (10) is in use");
        // One record for each refused attempt, which ties the number in the error message to real
        // tries.
        EXPECT_EQ(env.sink->count("SetAlertCode=\"unacked code 500000 exists\""), before + 10);
        // Once its holder is acknowledged, the code is free again.
        env.sql("UPDATE protected.alerts SET ack = true WHERE sms_code = '500000'");
        EXPECT_EQ(valueOf(co_await other.SetAlertCode(alertId(20))), "500000");
        // The alert that failed before has its code now and must be listed exactly once.
        auto open = co_await env.store->GetUnackedSMS();
        EXPECT_EQ(std::count(open.begin(), open.end(), alertId(20)), 1);
      },
      s);
}

// A code is not drawn again while an alert that carried it can still be answered: open, or
// acknowledged within the reply window after its receipt or its acknowledgement. The drawer
// offers the held code first and another one second.
TEST(AlertQueries, ACodeIsNotDrawnWhileItsAlertCanStillBeAnswered) {
  struct Case {
    const char* name;
    std::string holder;  // the holder's acknowledgement columns
    loose::Time now;
    bool drawn;  // the held code goes to the new alert
  };
  const auto received = at(2024, 3, 7, 20, 0, 0);
  const std::string ackedAt = "ack = true, ack_time = '2024-03-07T20:30:00Z'";
  // The window counts from the later of receipt and acknowledgement. In the third case 15 days
  // have passed since receipt but 12 since the acknowledgement, so the code is still held. In the
  // last case 14 days and a minute have passed since the acknowledgement, and the code is free. An
  // open alert holds its code even after a month.
  const std::vector<Case> cases = {
      {"open", "ack = NULL", at(2024, 4, 7, 20, 0, 0), false},
      {"acknowledged, within the window", ackedAt, at(2024, 3, 20, 20, 0, 0), false},
      {"acknowledged later, within the window after it", "ack = true, ack_time = '2024-03-10T20:00:00Z'",
       at(2024, 3, 22, 20, 0, 0), false},
      {"acknowledged without a time, within the window", "ack = true", at(2024, 3, 20, 20, 0, 0), false},
      {"acknowledged, the window passed", ackedAt, at(2024, 3, 21, 20, 31, 0), true},
  };
  // The clock and the offered codes are shared through pointers, so the body can change them
  // between cases after the settings have been moved into the store.
  auto now = std::make_shared<loose::Time>();
  auto offered = std::make_shared<std::vector<std::string>>();
  StoreSettings s;
  s.now = [now] { return *now; };
  s.draw_code = [offered] {
    // One draw too many gives a code that no case expects, instead of reading from an empty
    // vector.
    if (offered->empty()) return std::string("900000");
    auto code = offered->front();
    offered->erase(offered->begin());
    return code;
  };
  withStore(
      [&](Env& env) -> task::Task<> {
        int n = 0;
        for (const auto& c : cases) {
          // Each case uses two new ids: 1 and 2, then 3 and 4.
          const auto holder = alertId(++n);
          const auto fresh = alertId(++n);
          // Follows n, so the held codes are 700002, 700004 and so on, and a holder left from an
          // earlier case cannot affect a later one.
          const std::string held = std::to_string(700000 + n);
          CO_ASSERT_TRUE((co_await env.store->AddAlert(alert(holder, kFargo1, "critical", "old", received))).ok());
          CO_ASSERT_TRUE((co_await env.store->AddAlert(alert(fresh, kFargo1, "critical", "new", c.now))).ok());
          env.sql("UPDATE protected.alerts SET sms_code = '" + held + "', " + c.holder + " WHERE id = '" +
                  holder.str() + "'");
          *now = c.now;
          *offered = {held, "800000"};
          // The held code is offered first. If it is refused, the next draw must be the one
          // stored.
          const std::string want = c.drawn ? held : "800000";
          const auto got = valueOf(co_await env.store->SetAlertCode(fresh));
          EXPECT_EQ(got, want) << c.name;
          // Takes the code off the new alert, because 800000 is offered again in the next case and
          // has to be free.
          env.sql("UPDATE protected.alerts SET ack = true, sms_code = NULL WHERE id = '" + fresh.str() + "'");
        }
      },
      s);
}

TEST(AlertQueries, CodeLookupTakesTheNewestAlertAndAckRecordsIt) {
  StoreSettings s;
  // Fixes the time of the acknowledgements: 20:30 UTC is the 14:30:00 CST expected below.
  s.now = [] { return at(2024, 3, 7, 20, 30, 0); };
  withStore(
      [&](Env& env) -> task::Task<> {
        CO_ASSERT_TRUE((co_await env.store->AddAlert(alert(alertId(1), kFargo1, "critical", "old", at(2024, 3, 6, 20, 0, 0)))).ok());
        CO_ASSERT_TRUE((co_await env.store->AddAlert(alert(alertId(2), kFargo1, "critical", "new", at(2024, 3, 7, 20, 0, 0)))).ok());
        // Without a WHERE clause both alerts get the same code, which is what the lookup has to
        // resolve.
        env.sql("UPDATE protected.alerts SET sms_code = '123456'");
        // Acknowledges the older alert. The lookup below must still answer with the newer, open
        // one.
        CO_ASSERT_TRUE((co_await env.store->AckAlert(std::vector<std::string>{}, kChidi, alertId(1))).ok());

        auto newest = valueOf(co_await env.store->GetAlertAckFromSMS(std::string("123456")));
        EXPECT_EQ(newest.Alert, alertId(2));
        EXPECT_FALSE(newest.Ack);
        EXPECT_EQ(newest.User, uuid::Nil);

        std::vector<std::string> smsComments{"acked", "by sms"};
        CO_ASSERT_TRUE((co_await env.store->AckAlert(smsComments, kMaja, alertId(2))).ok());
        auto acked = valueOf(co_await env.store->GetAlertAckFromSMS(std::string("123456")));
        // Only the fields that matter are set. The comparison covers the whole record, so any
        // other field has to be at its default.
        store::AckState want;
        want.Ack = true;
        // The time is shown in the zone of the alert's hive, not in UTC.
        want.When = "2024-03-07 14:30:00 CST";
        want.Alert = alertId(2);
        want.User = kMaja;
        want.Level = "critical";
        want.Received = at(2024, 3, 7, 20, 0, 0);
        EXPECT_EQ(acked, want);
        // Comments passed in one call are joined by a blank, whereas separate calls are joined by
        // "; ", as shown further down.
        EXPECT_EQ(valueOf(co_await env.store->GetAckComment(alertId(2))), "acked by sms");

        // A code that nobody holds is a successful answer with an empty state, not an error, so
        // callers have to look at the alert's id.
        auto unknown = valueOf(co_await env.store->GetAlertAckFromSMS(std::string("000000")));
        store::AckState none;
        EXPECT_EQ(unknown, none);
        EXPECT_EQ(env.sink->count("\"GetAlertAckFromSMS: returned results\"=nil"), 1);

        // Comments: alone first, then appended; a system acknowledgement of an alert already
        // acknowledged appends its own and leaves the user and the time as they were.
        co_await env.store->AppendComment(std::string("first"), alertId(1));
        co_await env.store->AppendComment(std::string("second"), alertId(1));
        EXPECT_EQ(valueOf(co_await env.store->GetAckComment(alertId(1))), "first; second");
        // Moved to 20:00, away from the store's fixed 20:30, so that an overwritten time would be
        // seen.
        env.sql("UPDATE protected.alerts SET ack_time = '2024-03-07 20:00:00+00' WHERE id = '" + alertId(1).str() + "'");
        std::vector<std::string> systemComments{"system ack: repeated warnings (escalated)"};
        // The nil user stands for the system: no user is written, but the comment still is.
        CO_ASSERT_TRUE((co_await env.store->AckAlert(systemComments, uuid::Nil, alertId(1))).ok());
        EXPECT_EQ(valueOf(co_await env.store->GetAckComment(alertId(1))), "first; second; system ack: repeated warnings (escalated)");
        EXPECT_EQ(env.scalar("SELECT ack_user FROM protected.alerts WHERE id = '" + alertId(1).str() + "'"), kChidi.str());
        EXPECT_EQ(env.scalar("SELECT ack_time FROM protected.alerts WHERE id = '" + alertId(1).str() + "'"),
                  "2024-03-07 20:00:00+00");
        // Another employee's acknowledgement does not take it over either.
        std::vector<std::string> noComments;
        CO_ASSERT_TRUE((co_await env.store->AckAlert(noComments, kMaja, alertId(1))).ok());
        EXPECT_EQ(env.scalar("SELECT ack_user FROM protected.alerts WHERE id = '" + alertId(1).str() + "'"), kChidi.str());
        auto state = co_await env.store->GetAcknowledgement(alertId(1));
        CO_ASSERT_TRUE(state.ok());
        EXPECT_TRUE(state->acknowledged);
        EXPECT_EQ(state->user, kChidi);
        // Both alerts are acknowledged by now, so their codes no longer count as open.
        EXPECT_TRUE((co_await env.store->GetUnackedSMS()).empty());
      },
      s);
}

// Adds alerts with the ids from..to, both included, received one second apart. A failed insert is
// reported but does not stop the rest.
task::Task<> addAlerts(Env& env, int from, int to) {
  for (int i = from; i <= to; ++i) {
    auto added = co_await env.store->AddAlert(
        alert(alertId(i), kFargo1, "critical", "m", at(2024, 3, 7, 20, 0, i)));
    EXPECT_TRUE(added.ok()) << added.error().message;
  }
}

// The processing time-out's acknowledgement closes an open alert and leaves every recorded
// acknowledgement as it stands: user, comments and time.
TEST(AlertQueries, AckOpenAlertNeverOverwritesARecordedAcknowledgement) {
  StoreSettings s;
  s.now = [] { return at(2024, 3, 7, 20, 30, 0); };
  withStore(
      [&](Env& env) -> task::Task<> {
        co_await addAlerts(env, 1, 3);
        std::vector<std::string> byMaja{"on my way"};
        CO_ASSERT_TRUE((co_await env.store->AckAlert(byMaja, kMaja, alertId(2))).ok());
        // An acknowledgement without user and time. The flag alone has to protect the row, and the
        // missing values must not be filled in later.
        env.sql("UPDATE protected.alerts SET ack = true, comments = 'portal' WHERE id = '" + alertId(3).str() + "'");
        const std::vector<std::string> timeout{"system_proctimeout"};
        // The result says whether this call closed the alert, which is the only way for a caller
        // to tell its own acknowledgement from an earlier one. A nullopt below stands for an SQL
        // NULL.
        struct Case {
          uuid::UUID alert;
          bool recorded;
          std::string comments;
          std::optional<std::string> user;
          std::optional<std::string> ackTime;
        };
        // Alert 1 was open and takes the comment and the clock's 20:30. Alert 2 keeps Maja's
        // acknowledgement and alert 3 its comment without user or time.
        const std::vector<Case> cases = {
            {alertId(1), true, "system_proctimeout", std::nullopt, "2024-03-07 20:30:00+00"},
            {alertId(2), false, "on my way", kMaja.str(), "2024-03-07 20:30:00+00"},
            {alertId(3), false, "portal", std::nullopt, std::nullopt},
        };
        for (const auto& c : cases) {
          auto got = co_await env.store->AckOpenAlert(timeout, uuid::Nil, c.alert);
          CO_ASSERT_TRUE(got.ok()) << got.error().message;
          EXPECT_EQ(*got, c.recorded) << c.alert.str();
          const std::string where = " FROM protected.alerts WHERE id = '" + c.alert.str() + "'";
          EXPECT_EQ(env.scalar("SELECT ack::text" + where), "true");
          EXPECT_EQ(env.scalar("SELECT comments" + where), c.comments);
          EXPECT_EQ(env.scalar("SELECT ack_user::text" + where), c.user);
          // Converted to UTC within the query, so the text does not depend on the time zone of the
          // session.
          EXPECT_EQ(env.scalar("SELECT (ack_time AT TIME ZONE 'UTC')::text || '+00'" + where), c.ackTime);
        }
        // An id without a row is an error, which keeps it apart from the false given for an alert
        // that was already acknowledged.
        auto missing = co_await env.store->AckOpenAlert(timeout, uuid::Nil, alertId(404));
        CO_ASSERT_FALSE(missing.ok());
        EXPECT_EQ(missing.error().message, "table manager ack open alert: no alert with id " + alertId(404).str());
      },
      s);
}

TEST(EmployeeQueries, PagingListsLookupsAndFlags) {
  withStore([&](Env& env) -> task::Task<> {
    auto paged = co_await env.store->GetAlertedEmployees(alert(alertId(1), kBerlinDach, "info", "m", at(2024, 3, 7, 0, 0, 0)));
    CO_ASSERT_TRUE(paged.ok()) << paged.error().message;
    std::map<uuid::UUID, store::AlertedEmployees> byId;
    for (const auto& e : *paged) byId[e.Id] = e;
    // Checked before the lookups below, since operator[] on the map would quietly add an empty
    // record for a missing employee.
    CO_ASSERT_EQ(byId.size(), 2u);  // the site manager everywhere, the observer of that hive
    EXPECT_EQ(byId[kChidi].LastName, "Okafor");
    EXPECT_EQ(byId[kChidi].CountryCode + byId[kChidi].Phone, "+17015550102");
    EXPECT_TRUE(byId[kChidi].CanAck);
    EXPECT_FALSE(byId[kAnna].CanAck);
    EXPECT_FALSE(byId[kAnna].SMSDelivery);
    {
      // A null column leaves its field empty, as a record read from JSON without the key.
      env.sql("ALTER TABLE public.employees ALTER COLUMN first_name DROP NOT NULL; "
              "UPDATE public.employees SET first_name = NULL WHERE id = '" + kChidi.str() + "'");
      auto again = co_await env.store->GetAlertedEmployees(alert(alertId(1), kBerlinDach, "info", "m", at(2024, 3, 7, 0, 0, 0)));
      CO_ASSERT_TRUE(again.ok());
      // Built from the earlier answer with only the name cleared, so the NULL must not disturb any
      // other column.
      auto want = byId[kChidi];
      want.FirstName.clear();
      EXPECT_EQ(std::count(again->begin(), again->end(), want), 1);
    }
    auto critical = co_await env.store->GetAlertedEmployees(alert(alertId(1), kFargo1, "critical", "m", at(2024, 3, 7, 0, 0, 0)));
    CO_ASSERT_TRUE(critical.ok());
    std::set<uuid::UUID> ids;
    for (const auto& e : *critical) {
      ids.insert(e.Id);
      EXPECT_TRUE(e.SMSDelivery);
    }
    EXPECT_EQ(ids, (std::set<uuid::UUID>{kMaja, kChidi}));  // the inactive technician is left out

    // Asked together, the list and whether the level is paged are those asked apart.
    for (const auto& [hive, level] : std::vector<std::pair<uuid::UUID, std::string>>{
             {kBerlinDach, "info"}, {kFargo1, "critical"}, {kFargo1, "E101"}}) {
      const auto al = alert(alertId(1), hive, level, "m", at(2024, 3, 7, 0, 0, 0));
      auto [together, sms] = co_await env.store->GetAlertedEmployeesAndSMS(al);
      auto apart = co_await env.store->GetAlertedEmployees(al);
      CO_ASSERT_TRUE(together.ok() && apart.ok()) << level;
      // Compared by id, as the two queries may order their rows differently.
      std::set<uuid::UUID> a, b;
      for (const auto& e : *together) a.insert(e.Id);
      for (const auto& e : *apart) b.insert(e.Id);
      EXPECT_EQ(a, b) << level;
      // valueOf takes its argument by value, so the result is moved in and must not be used
      // afterwards.
      EXPECT_EQ(valueOf(std::move(sms)), valueOf(co_await env.store->IsAlertSMS(level))) << level;
    }

    // The number has to match country code and phone written together exactly. Without the code,
    // with a blank or empty, it matches nobody and gives the nil id without an error.
    for (auto [number, want] : std::vector<std::pair<std::string, uuid::UUID>>{
             {"+17015550101", kMaja}, {"7015550101", uuid::Nil}, {"+1 7015550101", uuid::Nil}, {"", uuid::Nil}}) {
      EXPECT_EQ(valueOf(co_await env.store->GetEmployeeFromPhone(number)), want) << number;
    }
    EXPECT_EQ(env.sink->count("\"GetEmployeeFromPhone query returned nil\"=\"not found\""), 3);

    auto info = valueOf(co_await env.store->GetEmployeeInfo(kAnna));
    EXPECT_EQ(info.Name, "Weber, Anna");
    EXPECT_EQ(info.Phone, "+491715550104");
    // An unknown employee is an empty record, not a failure.
    auto nobody = valueOf(co_await env.store->GetEmployeeInfo(alertId(5)));
    EXPECT_EQ(nobody.Name + nobody.Phone, "");

    // An employee who does not exist may not acknowledge, and the question itself still succeeds.
    for (auto [id, want] : std::vector<std::pair<uuid::UUID, bool>>{{kChidi, true}, {kAnna, false}, {alertId(5), false}}) {
      EXPECT_EQ(valueOf(co_await env.store->EmployeeCanAck(id)), want) << id.str();
    }

    // Maja is made inactive to show that the list of all employees still has her, while lists for
    // paging leave inactive ones out.
    CO_ASSERT_TRUE((co_await env.store->SetEmpActive(false, kMaja)).ok());
    CO_ASSERT_TRUE((co_await env.store->SetEmpInitialized(kMaja)).ok());
    env.sql("UPDATE public.employees SET auth_token = 'tok', last_auth_time = '2024-03-07T14:05:09.25Z' WHERE id = '" +
            kMaja.str() + "'");
    auto all = co_await env.store->GetEmployees();
    // All five seeded employees are returned, whether active or not.
    CO_ASSERT_EQ(all.size(), 5u);
    for (const auto& e : all) {
      EXPECT_FALSE(e.SMSDelivery);
      if (e.Id != kMaja) continue;
      EXPECT_FALSE(e.Active);
      EXPECT_TRUE(e.Initalized);
      EXPECT_EQ(e.AuthToken, "tok");
      // The quarter of a second has to survive the way through the database.
      EXPECT_EQ(e.LastAuthTime, at(2024, 3, 7, 14, 5, 9) + 250ms);
    }
  });
}

TEST(PortalQueries, LoginTokensAndWindow) {
  // Shared with the store's clock, so the test can move time forward without waiting.
  auto now = std::make_shared<loose::Time>(at(2024, 3, 7, 20, 0, 0));
  StoreSettings s;
  s.now = [now] { return *now; };
  withStore(
      [&](Env& env) -> task::Task<> {
        CO_ASSERT_TRUE((co_await env.store->SetAuthToken(std::string("s3cr3t-token-value"), kMaja)).ok());
        // Records 20:00 from the injected clock, the start of the window tested below.
        CO_ASSERT_TRUE((co_await env.store->SetAuthTime(kMaja)).ok());
        EXPECT_EQ(co_await env.store->GetIDFromAuthToken(std::string("s3cr3t-token-value")), kMaja);
        EXPECT_EQ(co_await env.store->GetIDFromAuthToken(std::string("other-token")), uuid::Nil);
        EXPECT_EQ(env.sink->count("Portal GetIDFromAuthToken; token not found"), 1);
        // A login token must not reach the log, whether it was found or not. The parts searched
        // for occur in no other text the test passes in.
        for (const auto& r : env.sink->records()) EXPECT_EQ(r.find("token-value"), std::string::npos) << r;
        for (const auto& r : env.sink->records()) EXPECT_EQ(r.find("other-token"), std::string::npos) << r;

        struct Case {
          nanoseconds since;
          bool valid;
        };
        // The start belongs to the window and its end does not: 9 min 59 s after the login is
        // still valid, exactly 10 min is not.
        for (auto c : std::vector<Case>{{0s, true}, {10min - 1s, true}, {10min, false}, {11min, false}}) {
          *now = at(2024, 3, 7, 20, 0, 0) + c.since;
          EXPECT_EQ(co_await env.store->IsAuthValid(10min, kMaja), c.valid) << c.since.count();
        }
        EXPECT_FALSE(co_await env.store->IsAuthValid(10min, kChidi));  // never logged in
      },
      s);
}

TEST(PortalQueries, RegistrationListsMatchRolesAsPatterns) {
  withStore([&](Env& env) -> task::Task<> {
    EXPECT_THAT(co_await env.store->GetAvailableRoles(),
                UnorderedElementsAre("Beekeeper", "Site Manager", "Observer", "Technician"));
    EXPECT_THAT(co_await env.store->GetAvailableHives(),
                UnorderedElementsAre("Fargo North 1", "Fargo North 2", "Berlin Dach", "Berlin Garten", "Test Rig"));
    EXPECT_THAT(co_await env.store->GetAvailableLocations(), UnorderedElementsAre("Fargo", "Berlin", "Lab"));
    // The title is matched as an SQL pattern without regard to case: "_" stands for the blank in
    // "Site Manager" and "%" for any beginning. "Manager" has no wildcard, has to match the whole
    // title and so finds nothing.
    EXPECT_THAT(co_await env.store->GetRoleTopics(std::string("site_manager")), ElementsAre("critical", "warning", "info"));
    EXPECT_THAT(co_await env.store->GetRoleTopics(std::string("%KEEPER")), ElementsAre("critical", "warning"));
    EXPECT_THAT(co_await env.store->GetRoleTopics(std::string("Manager")), testing::IsEmpty());
    // "obs%" does find the Observer, who may not acknowledge; "Nobody" finds no role. Both give
    // false.
    for (auto [title, can] : std::vector<std::pair<std::string, bool>>{
             {"Site_Manager", true}, {"obs%", false}, {"%keeper", true}, {"Nobody", false}}) {
      EXPECT_EQ(co_await env.store->GetCanAck(title), can) << title;
    }
  });
}

std::string rfc3339(loose::Time t) { return store::rfc3339Nano(t); }

TEST(PortalQueries, AlertDocumentFollowsRolesWindowAndAcks) {
  withStore([&](Env& env) -> task::Task<> {
    // Uses the real clock, because the month that limits the list counts back from the present.
    // Cut to whole seconds, so that the stored time and the expected text agree.
    auto recent = floor<seconds>(loose::Time(system_clock::now())) - 1h;
    struct Row {
      int id;
      uuid::UUID hive;
      std::string level;
      loose::Time t;
      bool acked;
      std::string comments;  // "" : NULL
    };
    const std::vector<Row> rows = {
        {1, kFargo1, "critical", recent, false, ""},
        {2, kFargo1, "critical", recent - 24h * 40, false, ""},  // older than a month
        {3, kFargo1, "warning", recent, true, ""},               // acknowledged
        {4, kFargo1, "maintenance", recent, false, ""},          // nobody's topic here
        {5, kBerlinDach, "info", recent - 2h, false, "[Weber, Anna] looked"},
        {6, kBerlinDach, "critical", recent, false, ""},  // not the observer's topic
        {7, kRig, "critical", recent, false, ""},          // unknown zone
        {8, kGarten, "warning", recent, false, ""},        // no zone
    };
    for (const auto& r : rows) {
      // Inserted by SQL because the rows need acknowledgements and comments from the start.
      env.sql("INSERT INTO protected.alerts (id, hive_id, alert_level, message, received, ack, comments) VALUES ('" +
              alertId(r.id).str() + "', '" + r.hive.str() + "', '" + r.level + "', 'msg " + std::to_string(r.id) +
              "', '" + rfc3339(r.t) + "', " + (r.acked ? "true" : "NULL") + ", " +
              (r.comments.empty() ? "NULL" : "'" + r.comments + "'") + ")");
    }
    auto berlin = store::loadZone("Europe/Berlin");
    CO_ASSERT_TRUE(berlin.ok());
    auto anna = co_await env.store->GetUnackedAlertsJSON(kAnna);
    CO_ASSERT_TRUE(anna.has_value());
    // Compared as text, which pins the indentation, the order of the keys and the time in the
    // hive's own zone.
    EXPECT_EQ(*anna, "{\n  \"" + alertId(5).str() +
                         "\": {\n    \"alert_level\": \"info\",\n    \"comments\": \"[Weber, Anna] looked\",\n"
                         "    \"hive\": \"Berlin Dach\",\n    \"message\": \"msg 5\",\n    \"received\": \"" +
                         store::fullForm(recent - 2h, *berlin) + "\"\n  }\n}");

    // Reduces a document to its alert ids, for the checks about which alerts are listed and not
    // how they are written.
    auto keys = [](const std::string& doc) {
      std::set<std::string> out;
      auto parsed = nlohmann::json::parse(doc);
      for (const auto& [k, v] : parsed.items()) out.insert(k);
      return out;
    };
    auto chidi = co_await env.store->GetUnackedAlertsJSON(kChidi);  // every hive
    CO_ASSERT_TRUE(chidi.has_value());
    // Alert 2 is too old, 3 is acknowledged and 4 has a level that is no topic of his role. The
    // other five remain, from every hive.
    EXPECT_EQ(keys(*chidi), (std::set<std::string>{alertId(1).str(), alertId(5).str(), alertId(6).str(),
                                                   alertId(7).str(), alertId(8).str()}));
    auto doc = nlohmann::json::parse(*chidi);
    // Neither an unknown zone nor a missing one drops the alert; its time is shown in UTC.
    EXPECT_EQ(doc[alertId(7).str()]["received"], store::fullForm(recent, nullptr));
    EXPECT_EQ(doc[alertId(8).str()]["received"], store::fullForm(recent, nullptr));
    EXPECT_EQ(doc[alertId(1).str()]["received"], store::fullForm(recent, *store::loadZone("America/Chicago")));
    // A missing comment is a JSON null and not an empty string.
    EXPECT_TRUE(doc[alertId(1).str()]["comments"].is_null());
    EXPECT_EQ(env.sink->count("\"GetUnackedAlertsJSON timezone Test Rig check\"=\"unknown time zone Mars/Olympus_Mons\""), 2);

    auto maja = co_await env.store->GetUnackedAlertsJSON(kMaja);  // the hives of one location
    CO_ASSERT_TRUE(maja.has_value());
    EXPECT_EQ(keys(*maja), (std::set<std::string>{alertId(1).str()}));

    auto stranger = co_await env.store->GetUnackedAlertsJSON(alertId(99));  // no role at all
    CO_ASSERT_TRUE(stranger.has_value());
    // An employee without a role gets an empty document. That differs from the missing value
    // checked below, where no document can be made at all.
    EXPECT_EQ(*stranger, "{}");

    // Without hives nobody has a topic map.
    env.sql("DELETE FROM protected.hives");
    EXPECT_FALSE((co_await env.store->GetUnackedAlertsJSON(kChidi)).has_value());
  });
}

// The open alerts by level: every topic, at 0 when none of its alerts is open; acknowledged
// alerts do not count, an open one of a level that is no topic does.
TEST(AlertQueries, OpenAlertsCountedByLevel) {
  withStore([&](Env& env) -> task::Task<> {
    const auto t = at(2024, 3, 7, 20, 0, 0);
    // The fifth level belongs to no topic, to show that the count is not limited to the known
    // ones.
    const std::vector<std::pair<int, std::string>> alerts = {
        {1, "critical"}, {2, "critical"}, {3, "critical"}, {4, "info"}, {5, "escalated-elsewhere"}};
    for (const auto& [i, level] : alerts) {
      CO_ASSERT_TRUE((co_await env.store->AddAlert(alert(alertId(i), kFargo1, level, "m", t))).ok());
    }
    const std::vector<std::string> none, bySystem{"system"};
    CO_ASSERT_TRUE((co_await env.store->AckAlert(none, kMaja, alertId(1))).ok());
    CO_ASSERT_TRUE((co_await env.store->AckAlert(bySystem, uuid::Nil, alertId(4))).ok());
    // Of three critical alerts one is acknowledged, which leaves 2; the only info alert is
    // acknowledged, which leaves 0. The levels come in alphabetical order, and the comparison
    // relies on that.
    const std::vector<std::pair<std::string, std::int64_t>> want = {
        {"critical", 2}, {"escalated-elsewhere", 1}, {"info", 0}, {"maintenance", 0}, {"warning", 0}};
    EXPECT_EQ(valueOf(co_await env.store->CountOpenAlerts()), want);
  });
}

// Posted acknowledgements and comments act only on the alerts the employee's list holds; any
// other id is answered as an id that matches no alert and nothing is written. Comments append, and
// an acknowledgement already recorded stays as it is.
TEST(PortalQueries, PostedAcknowledgementsAndComments) {
  withStore([&](Env& env) -> task::Task<> {
    // The employee's list reaches back from the present, so the alerts have to be recent by the
    // real clock.
    const auto recent = floor<seconds>(loose::Time(system_clock::now())) - 1h;
    // Id 3 is left out and serves below as the alert that does not exist.
    const std::vector<std::pair<int, uuid::UUID>> alerts = {
        {1, kFargo1}, {2, kFargo1}, {4, kFargo1}, {5, kBerlinDach}};
    for (const auto& [i, hive] : alerts) {
      // The received times differ by the id in seconds, so the time reported for an
      // acknowledgement shows which alert it belongs to.
      CO_ASSERT_TRUE((co_await env.store->AddAlert(
                          alert(alertId(i), hive, "warning", "m", recent + seconds(i))))
                         .ok());
    }
    const std::string a = alertId(1).str(), b = alertId(2).str(), missing = alertId(3).str(),
                      paged = alertId(4).str(), berlin = alertId(5).str();
    // Acknowledged by its paging, with a time.
    auto byPage = co_await env.store->AckOpenAlert({}, kMaja, alertId(4));
    CO_ASSERT_TRUE(byPage.ok() && *byPage);
    auto column = [&](const std::string& col, const std::string& id) {
      return env.scalar("SELECT " + col + " FROM protected.alerts WHERE id = '" + id + "'");
    };
    // Kept to show at the end that a later acknowledgement through the portal did not change it.
    const auto pagedAt = column("ack_time", paged);
    CO_ASSERT_TRUE(pagedAt.has_value());
    struct Step {
      const char* name;
      uuid::UUID employee;
      std::string body;
      int status;
      std::string answer;
    };
    // The exact text of an answer about one alert, indentation included.
    auto one = [](const std::string& id, bool ok) {
      return "{\n  \"" + id + "\": " + (ok ? "true" : "false") + "\n}";
    };
    // The steps build on each other and have to keep their order. Anna may not acknowledge, so her
    // answer is false although her comment is stored. An id outside the list is answered like one
    // without an alert: true for an acknowledgement, false for a comment alone.
    const std::vector<Step> steps = {
        {"first comment", kMaja, R"({")" + a + R"(":{"ack":false,"comments":"first"}})", 200,
         one(a, true)},
        {"second comment", kMaja, R"({")" + a + R"(":{"Ack":false,"COMMENTS":"second"}})", 200,
         one(a, true)},
        {"observer on her own hive", kAnna,
         R"({")" + berlin + R"(":{"ack":true,"comments":"seen"}})", 200, one(berlin, false)},
        {"observer outside her hives", kAnna, R"({")" + b + R"(":{"ack":false,"comments":"psst"}})",
         200, one(b, false)},
        {"outside the employee's hives", kMaja,
         R"({")" + berlin + R"(":{"ack":true,"comments":"mine"}})", 200, one(berlin, true)},
        {"acknowledgements", kChidi,
         R"({"not-a-uuid":{"ack":true},")" + missing + R"(":{"ack":true},")" + a +
             R"(":{"ack":true}})",
         200,
         "{\n  \"" + a + "\": true,\n  \"" + missing + "\": true,\n  \"not-a-uuid\": false\n}"},
        {"second acknowledgement", kMaja, R"({")" + a + R"(":{"ack":true,"comments":"me too"}})",
         200, one(a, true)},
        {"acknowledged by its paging", kChidi,
         R"({")" + paged + R"(":{"ack":true,"comments":"late"}})", 200, one(paged, true)},
        {"a comment alone on an alert that left the list", kMaja,
         R"({")" + paged + R"(":{"ack":false,"comments":"still there?"}})", 200, one(paged, false)},
        {"a comment alone on no alert", kMaja, R"({")" + missing + R"(":{"comments":"anyone?"}})",
         200, one(missing, false)},
        {"bad JSON", kChidi, R"({")" + b + R"(":)", 400, "Failed to parse JSON body."},
        {"wrong type", kChidi, R"({")" + b + R"(":{"ack":"yes"}})", 400,
         "Failed to parse JSON body."},
    };
    for (const auto& s : steps) {
      auto got = co_await env.store->SetAckedAlerts(s.body, s.employee);
      // The outcome is a flag and a body here; 400 in the table stands for a refused request.
      EXPECT_EQ(got.refused, s.status == 400) << s.name;
      EXPECT_EQ(got.body, s.answer) << s.name;
      // What the portal measures the acknowledgement time with: each alert's level and time.
      EXPECT_EQ(got.received.size(), got.acknowledged.size()) << s.name;
      // The name is a plain C string, so it is turned into a string_view to compare text and not
      // addresses. The size is checked before front() is called. The missing id was answered true,
      // yet it is not among the acknowledged alerts.
      if (std::string_view(s.name) == "acknowledgements" && got.received.size() == 1) {
        EXPECT_EQ(got.acknowledged.front(), alertId(1));
        EXPECT_EQ(got.received.front().level, "warning");
        EXPECT_EQ(got.received.front().at, recent + seconds(1));
      } else if (std::string_view(s.name) == "acknowledgements") {
        ADD_FAILURE() << "acknowledged " << got.acknowledged.size() << " alerts, not 1";
      }
    }
    // The first acknowledgement stands; the second added no comment either.
    EXPECT_EQ(column("comments", a), "[Lindqvist, Maja] first; [Lindqvist, Maja] second");
    EXPECT_EQ(column("ack", a), "t");
    EXPECT_EQ(column("ack_user", a), kChidi.str());
    // An acknowledgement through the portal records the user but no time, unlike the one by paging
    // below.
    EXPECT_EQ(column("ack_time", a), std::nullopt);
    EXPECT_EQ(column("ack_user", paged), kMaja.str());
    EXPECT_EQ(column("ack_time", paged), pagedAt);
    EXPECT_EQ(column("comments", paged), std::nullopt);
    // Nothing reached the alerts outside the employees' lists.
    EXPECT_EQ(column("comments", b), std::nullopt);
    EXPECT_EQ(column("ack", b), std::nullopt);
    EXPECT_EQ(column("comments", berlin), "[Weber, Anna] seen");
    EXPECT_EQ(column("ack", berlin), std::nullopt);
    EXPECT_EQ(env.sink->count("\"unable to ack alert not-a-uuid with user " + kChidi.str() + "\""), 1);
    // The two refused bodies, one cut short and one with a wrong type, each leave a record.
    EXPECT_EQ(env.sink->count("\"unable to unmarshal alerts\""), 2);
  });
}

// A code source shared by the stores of a test: each candidate of `codes` is drawn `times` times
// in a row, then the sequence goes on with 700000, 700001, ...
struct Draws {
  std::vector<std::string> codes;
  // Values above 1 force collisions, because the same candidate then goes to several assignments
  // in a row.
  int times = 1;
  // Copies of Draws share this counter, and with it one sequence. A test that wants a separate
  // sequence has to give the copy a new counter.
  std::shared_ptr<std::atomic<int>> n = std::make_shared<std::atomic<int>>(0);
  // Captures copies, so the function stays valid after the Draws object is gone.
  std::function<std::string()> source() const {
    return [codes = codes, times = times, n = n] {
      // With times at 2, draws 0 and 1 give the first code. After eight codes, draw 16 has index
      // 8, which is past the list and gives 700008.
      const int i = (*n)++ / times;
      return i < static_cast<int>(codes.size()) ? codes[static_cast<std::size_t>(i)]
                                                : std::to_string(700000 + i);
    };
  }
};

// A second process on the same database: its own handle, pool and runner.
struct OtherProcess {
  std::shared_ptr<db::PgHandle> dbi;
  std::unique_ptr<testsupport::HandleRunner> runner;
  std::unique_ptr<AlertStore> store;

  // Makes its handle directly instead of through db::open, so it shares no connection with the
  // first store. It is returned by pointer, and the caller has to let it go before the test's
  // database is closed.
  static task::Task<std::unique_ptr<OtherProcess>> start(Env& env, StoreSettings settings) {
    auto p = std::make_unique<OtherProcess>();
    db::Settings fast;
    fast.retry_wait = 10ms;
    p->dbi = std::make_shared<db::PgHandle>(fast);
    EXPECT_TRUE(p->dbi->Config(Postgres::shared().config("other_" + env.db, env.db)).ok());
    EXPECT_TRUE((co_await p->dbi->Connect()).ok());
    p->runner = std::make_unique<testsupport::HandleRunner>(p->dbi);
    // Logs through the test's own logger, so the counts of records cover both processes.
    p->store = std::make_unique<AlertStore>(*p->runner, env.log, std::move(settings));
    co_return p;
  }
  // Takes things down in the order of their use: store, runner, connection. The handle may be
  // empty if start did not get that far, and the result of disconnecting is dropped because a
  // destructor cannot pass it on.
  ~OtherProcess() {
    store.reset();
    runner.reset();
    if (dbi) (void)dbi->Disconnect();
  }
};

// Reads the catalogue and gives "1" once the unique index exists, "0" before; the count never
// fails for a missing index.
const char* const kOpenCodeIndexExists =
    "SELECT count(*) FROM pg_indexes WHERE schemaname = 'protected' AND indexname = "
    "'alerts_open_codes_unique'";

TEST(CodeAssignment, TwoStoresOnOneDatabaseNeverShareACode) {
  // Both processes draw the same candidates, each twice in a row, so every candidate is tried by
  // up to four assignments at once: only the database can tell them apart.
  Draws draws{{"500000", "500001", "500002", "500003", "500004", "500005", "500006", "500007"}, 2};
  Draws otherDraws = draws;
  // The copy above still shared its counter with the original. With a new one, both stores start
  // at the first candidate and compete for the same codes.
  otherDraws.n = std::make_shared<std::atomic<int>>(0);
  StoreSettings s;
  s.draw_code = draws.source();
  // Eight candidates are fought over by 16 alerts, so many draws are refused; the higher limit
  // keeps an unlucky assignment from giving up.
  s.code_attempts = 40;
  StoreSettings other = s;
  other.draw_code = otherDraws.source();
  withStore(
      [&](Env& env) -> task::Task<> {
        constexpr int kPerStore = 8;
        co_await addAlerts(env, 1, 2 * kPerStore);
        auto second = co_await OtherProcess::start(env, other);
        // Each store has to be told about the index. The first call makes it, and the second finds
        // it in place and also answers true.
        EXPECT_TRUE(co_await env.store->EnsureCodeIndex());
        EXPECT_TRUE(co_await second->store->EnsureCodeIndex());
        task::Queue<std::string> codes(2 * kPerStore);
        // The two stores take their turns in starting, ids 1 to 8 here and 9 to 16 there, so that
        // their assignments overlap.
        for (int i = 1; i <= kPerStore; ++i) {
          task::spawn("test", assign(*env.store, alertId(i), codes));
          task::spawn("test", assign(*second->store, alertId(kPerStore + i), codes));
        }
        std::set<std::string> got;
        for (int i = 0; i < 2 * kPerStore; ++i) {
          auto c = co_await codes.receive();
          CO_ASSERT_TRUE(c.has_value());
          // An error text sent in place of a code is longer than six characters and fails here.
          EXPECT_EQ(c->size(), 6u) << "every alert received a code";
          got.insert(*c);
        }
        EXPECT_EQ(got.size(), static_cast<std::size_t>(2 * kPerStore))
            << "two alerts received the same code";
        EXPECT_EQ(
            env.scalar(
                "SELECT count(DISTINCT sms_code) FROM protected.alerts WHERE sms_code IS NOT NULL"),
            std::to_string(2 * kPerStore));
        // The prefix covers 500000 to 500007. Without a refusal the test would not have tried what
        // it is about.
        EXPECT_GT(env.sink->count("SetAlertCode=\"unacked code 5000"), 0)
            << "collisions were refused and drawn again";
        // A refused candidate is a normal event and must not be logged as an error.
        EXPECT_EQ(env.sink->count("level=ERROR"), 0);
      },
      s);
}

TEST(CodeAssignment, FallsBackToTheLockWhileOpenAlertsShareACode) {
  // Drawn once each and in this order, so every refusal below can be foretold.
  Draws draws{{"111111", "222222", "222222", "333333"}};
  StoreSettings s;
  s.draw_code = draws.source();
  withStore(
      [&](Env& env) -> task::Task<> {
        co_await addAlerts(env, 1, 4);
        // Two open alerts with one code make a unique index over open codes impossible.
        env.sql("UPDATE protected.alerts SET sms_code = '111111' WHERE id IN ('" +
                alertId(1).str() + "', '" + alertId(2).str() + "')");
        const std::string fallback =
            "\"SetAlertCode unique code index missing, codes assigned one at a time\"";
        EXPECT_FALSE(co_await env.store->EnsureCodeIndex());
        // Asked again to show that a repeated failure is not logged a second time.
        EXPECT_FALSE(co_await env.store->EnsureCodeIndex());
        EXPECT_EQ(env.sink->count(fallback), 1) << "the fall-back is logged once";
        EXPECT_EQ(env.scalar(kOpenCodeIndexExists), "0");

        // Serialised: the open code is found by the test query and another one drawn.
        EXPECT_EQ(valueOf(co_await env.store->SetAlertCode(alertId(3))), "222222");
        // The first draw, 111111, is refused and the second, 222222, is taken by alert 3.
        EXPECT_EQ(env.sink->count("SetAlertCode=\"unacked code 111111 exists\""), 1);

        // Once the duplicate is acknowledged the index is made, and it refuses the open code.
        env.sql("UPDATE protected.alerts SET ack = true WHERE id = '" + alertId(1).str() + "'");
        // Alert 2 is now the only open holder of 111111, so the index can be made without a
        // restart of the store.
        EXPECT_TRUE(co_await env.store->EnsureCodeIndex());
        EXPECT_EQ(env.scalar(kOpenCodeIndexExists), "1");
        // The next draw is 222222 again, which alert 3 still holds. This time the index refuses
        // it, and 333333 follows.
        EXPECT_EQ(valueOf(co_await env.store->SetAlertCode(alertId(4))), "333333");
        EXPECT_EQ(env.sink->count("SetAlertCode=\"unacked code 222222 exists\""), 1);
        EXPECT_EQ(env.sink->count(fallback), 1);
        // The one error is the fall-back; the refused codes did not add to it.
        EXPECT_EQ(env.sink->count("level=ERROR"), 1);
      },
      s);
}

// A texts table of the version before deliveries were kept takes the new columns: its rows count
// as sent (with a message; unknown when older than the last poll) or not sent, and texts without
// an alert can be written.
TEST(PagingState, AnOlderTextsTableIsUpgraded) {
  withStore([&](Env& env) -> task::Task<> {
    co_await addAlerts(env, 1, 1);
    // Creates the table by hand without the status column and lets alert_id refuse NULL, both of
    // which the upgrade has to change. The three rows are a recent text with a message id, one
    // without, and one from two hours ago.
    env.sql(
        "CREATE TABLE protected.alert_texts (id bigserial PRIMARY KEY, alert_id uuid NOT NULL, "
        "attempt integer NOT NULL, employee_id uuid, number text NOT NULL, kind text NOT NULL, "
        "requested timestamptz NOT NULL, accepted timestamptz, message_id text);"
        "INSERT INTO protected.alert_texts (alert_id, attempt, number, kind, requested, accepted, "
        "message_id) VALUES ('" +
        alertId(1).str() +
        "', 1, '+17015550101', 'page', now(), now(), "
        "'SM1'), ('" +
        alertId(1).str() + "', 1, '+17015550102', 'page', now(), NULL, NULL), ('" +
        alertId(1).str() +
        "', 1, '+17015550103', 'page', now() - interval '2 hours', "
        "now() - interval '2 hours', 'SM0')");
    CO_ASSERT_TRUE(co_await env.store->EnsurePagingTable());
    // The upgrade runs on every call, so running it on an upgraded table must succeed and leave
    // the statuses alone.
    CO_ASSERT_TRUE(co_await env.store->EnsurePagingTable()) << "made again over itself";
    EXPECT_EQ(env.scalar("SELECT string_agg(number || ' ' || status, ', ' ORDER BY id) "
                         "FROM protected.alert_texts"),
              "+17015550101 sent, +17015550102 not_sent, +17015550103 unknown");
    // Has no alert, which the old column would have refused.
    store::TextRow login{
        .number = "+17015550101", .kind = "login", .requested = system_clock::now()};
    CO_ASSERT_TRUE((co_await env.store->TextSent(login)).ok());
    EXPECT_EQ(env.scalar("SELECT status || ' ' || (alert_id IS NULL)::text FROM "
                         "protected.alert_texts WHERE kind = 'login'"),
              "requested true");
    auto open = co_await env.store->OpenTexts();
    CO_ASSERT_TRUE(open.ok()) << open.error().message;
    // Of the four rows only the first is still asked about: two have no message id, and the
    // two-hour-old one is unknown.
    CO_ASSERT_EQ(open->size(), 1u) << "only texts with a message are asked about";
    EXPECT_EQ(open->front().messageId, "SM1");
    auto story = co_await env.store->TextsOf(alertId(1));
    CO_ASSERT_TRUE(story.ok()) << story.error().message;
    // The login text belongs to no alert and is missing here, while old and failed texts are still
    // part of the alert's history.
    EXPECT_EQ(story->size(), 3u);
  });
}

// Two processes starting at once both make the table of paging states (one waits for the
// other); a code is assigned with its paging's state in one statement, and an alert without the
// state row is the only kind GetUnackedSMS still reports.
TEST(PagingState, MadeByTwoStoresAtOnceAndWrittenWithTheCode) {
  withStore([&](Env& env) -> task::Task<> {
    co_await addAlerts(env, 1, 2);
    auto second = co_await OtherProcess::start(env, StoreSettings{});
    // Shared between the test and a spawned task; the pointer keeps it alive until both have
    // finished with it.
    struct Made {
      task::Event done;
      bool ok = false;
    };
    // Captures nothing and takes the pointer by value, so the coroutine owns what it needs while
    // it runs on its own.
    auto make = [](AlertStore& store, std::shared_ptr<Made> made) -> task::Task<> {
      // The result is stored before the event is set, so whoever wakes up reads the final value.
      made->ok = co_await store.EnsurePagingTable();
      made->done.set();
    };
    auto a = std::make_shared<Made>();
    auto b = std::make_shared<Made>();
    // Both are started before either is waited for, so that the two creations can meet in the
    // database.
    task::spawn("test", make(*env.store, a));
    task::spawn("test", make(*second->store, b));
    co_await a->done.wait();
    co_await b->done.wait();
    EXPECT_TRUE(a->ok && b->ok);
    EXPECT_TRUE(env.store->keepsPagings());
    EXPECT_EQ(env.sink->count("level=ERROR"), 0);

    store::PagingStart start;
    start.hiveName = "Fargo North 1";
    // The third value is the right to acknowledge; it differs between the two so that a mix-up on
    // reading back would show.
    start.recipients = {{"+17015550101", "Lindqvist, Maja", true}, {"+17015550102", "Okafor, Chidi", false}};
    const auto code = valueOf(co_await env.store->SetAlertCode(alertId(1), &start));
    EXPECT_EQ(code.size(), 6u);
    // Reads the state as one text: a new paging is active, has made 0 attempts and keeps both
    // recipients.
    EXPECT_EQ(env.scalar("SELECT code || '/' || phase || '/' || attempt || '/' || "
                         "jsonb_array_length(recipients) FROM protected.alert_pagings WHERE alert_id = '" +
                         alertId(1).str() + "'"),
              code + "/active/0/2");
    (void)valueOf(co_await env.store->SetAlertCode(alertId(2)));
    // Alert 2 got its code without a paging state, so it is the one reported as left over.
    const auto left = co_await env.store->GetUnackedSMS();
    EXPECT_EQ(left, std::vector<uuid::UUID>{alertId(2)}) << "the kept paging is not left over";

    auto kept = co_await env.store->GetPagings();
    CO_ASSERT_TRUE(kept.ok()) << kept.error().message;
    // Has to hold before front() is called on the list.
    CO_ASSERT_EQ(kept->size(), 1u);
    const auto& p = kept->front();
    EXPECT_EQ(p.code, code);
    EXPECT_EQ(p.attempt, 0);
    // No value, as opposed to zero: nothing has been sent yet.
    EXPECT_FALSE(p.sinceFirstSent.has_value());
    EXPECT_EQ(p.start.recipients.size(), 2u);
    EXPECT_EQ(p.start.recipients[1].name, "Okafor, Chidi");
    EXPECT_FALSE(p.start.recipients[1].canAck);

    CO_ASSERT_TRUE((co_await env.store->PagingBatch(alertId(1), 1, std::chrono::minutes(10))).ok());
    // Replaces the list that p refers into, so p must not be used from here on; the checks below
    // read the list afresh.
    kept = co_await env.store->GetPagings();
    CO_ASSERT_TRUE(kept.ok() && kept->size() == 1u);
    EXPECT_EQ(kept->front().attempt, 1);
    CO_ASSERT_TRUE(kept->front().untilDue.has_value());
    // The batch is due again in 10 minutes. Asking for more than 9 leaves a slow run a whole
    // minute.
    EXPECT_GT(*kept->front().untilDue, std::chrono::minutes(9));
    EXPECT_TRUE(kept->front().sinceFirstSent.has_value());

    // Moves the phase on and writes the comment to the alert in one call; both are checked below.
    CO_ASSERT_TRUE((co_await env.store->EndActivePhase(alertId(1), "phase over", true)).ok());
    EXPECT_EQ(env.scalar("SELECT phase FROM protected.alert_pagings WHERE alert_id = '" + alertId(1).str() + "'"),
              "reply_window");
    EXPECT_EQ(env.scalar("SELECT comments FROM protected.alerts WHERE id = '" + alertId(1).str() + "'"),
              "phase over");
    // Ending the paging deletes its row, so it would not be picked up again by GetPagings.
    CO_ASSERT_TRUE((co_await env.store->PagingEnded(alertId(1))).ok());
    EXPECT_EQ(env.scalar("SELECT count(*) FROM protected.alert_pagings"), "0");
  });
}

TEST(Writes, ThatChangeNoRowFail) {
  withStore([&](Env& env) -> task::Task<> {
    const uuid::UUID missing = alertId(404);
    // Without the index codes are assigned one at a time, with it the database decides. Both ways
    // have to notice that no row was changed.
    for (bool index : {false, true}) {
      if (index) {
        EXPECT_TRUE(co_await env.store->EnsureCodeIndex());
      }
      // Counted anew in each round, because the first round leaves the same record behind.
      const int before =
          env.sink->count("\"Set Alert Code Exec\"=\"no alert with id " + missing.str() + "\"");
      EXPECT_FALSE((co_await env.store->SetAlertCode(missing)).ok())
          << (index ? "with the index" : "serialised");
      EXPECT_EQ(
          env.sink->count("\"Set Alert Code Exec\"=\"no alert with id " + missing.str() + "\""),
          before + 1);
    }
    std::vector<std::string> comments{"done"};
    auto acked = co_await env.store->AckAlert(comments, kMaja, missing);
    CO_ASSERT_FALSE(acked.ok());
    // An update that matches no row succeeds in SQL, so the store has to turn the count of zero
    // into this error.
    EXPECT_EQ(acked.error().message, "table manager ack alert: no alert with id " + missing.str());
  });
}

// Runs statements on the runner beneath; every query fails as if it had timed out.
class FailingReads : public store::SqlRunner {
 public:
  // Keeps a reference only: the runner beneath has to outlive this object.
  explicit FailingReads(store::SqlRunner& inner) : inner_(inner) {}
  task::Task<errors::Result<std::int64_t>> sqlExec(std::string stmt, loose::List args,
                                                   milliseconds timeout) override {
    // Passes the task of the inner runner on, so statements behave exactly as they do without this
    // class.
    return inner_.sqlExec(std::move(stmt), std::move(args), timeout);
  }
  task::Task<errors::Result<db::Rows>> sqlQuery(std::string, loose::List,
                                                       milliseconds) override {
    co_return errors::make("query timeout");
  }

 private:
  store::SqlRunner& inner_;
};

// The comment is taken by value, because the spawned coroutine runs on after the caller's
// temporary string is gone. The signal is sent after the append has finished.
task::Task<> append(AlertStore& store, std::string comment, uuid::UUID id, task::Queue<int>& done) {
  co_await store.AppendComment(std::move(comment), id);
  done.try_send(0);
}

TEST(Comments, AppendsNeitherLoseNorEraseHistory) {
  withStore([&](Env& env) -> task::Task<> {
    co_await addAlerts(env, 1, 3);
    constexpr int kAppends = 24;
    task::Queue<int> done(kAppends);
    std::set<std::string> want;
    for (int i = 0; i < kAppends; ++i) {
      want.insert("note " + std::to_string(i));
      task::spawn("test", append(*env.store, "note " + std::to_string(i), alertId(1), done));
    }
    // Waits for as many signals as tasks were started, so the comments are read once the last
    // append is done.
    for (int i = 0; i < kAppends; ++i) (void)co_await done.receive();
    std::set<std::string> got;
    const std::string all = valueOf(co_await env.store->GetAckComment(alertId(1)));
    // Splits at "; ". For the last piece find gives npos, which min turns into the end of the
    // text; pos then lands beyond the size and ends the loop. For "a; b" the pieces start at 0 and
    // 3, and the next pos is 6.
    for (std::size_t pos = 0; pos <= all.size();) {
      auto end = std::min(all.find("; ", pos), all.size());
      got.insert(all.substr(pos, end - pos));
      pos = end + 2;
    }
    // Compared as sets, since the order of concurrent appends is open. A lost note, or two run
    // together, would show.
    EXPECT_EQ(got, want) << "concurrent appends: " << all;

    // A store whose reads fail keeps the history and appends to it.
    env.sql("UPDATE protected.alerts SET comments = '[Lindqvist, Maja] first' WHERE id = '" +
            alertId(2).str() + "'");
    // Stands on the same runner and database, so the writes are real and only the reads fail. An
    // append that first read the old comments would lose them here.
    FailingReads failing(*env.runner);
    AlertStore blind(failing, env.log);
    co_await blind.AppendComment(std::string("second"), alertId(2));
    co_await blind.AppendComment(std::string("alone"), alertId(3));
    EXPECT_EQ(valueOf(co_await env.store->GetAckComment(alertId(2))), "[Lindqvist, Maja] first; second");
    // With no earlier comment the new one stands alone, without a separator in front.
    EXPECT_EQ(valueOf(co_await env.store->GetAckComment(alertId(3))), "alone");
  });
}

TEST(AlertQueries, AckTimesShowTheZeroInstantWhenNoneWasRecorded) {
  struct Case {
    const char* name;
    uuid::UUID hive;
    std::string ack;  // the row's acknowledgement columns
    std::string when;
  };
  // Without a recorded time the first instant of year 1 in UTC is shown in the hive's zone. Such
  // an early date uses local mean time: Chicago lies 5:50:36 behind, which gives 18:09:24 on the
  // last day of year 0000, and Berlin 53:28 ahead. Hives without a usable zone show UTC.
  const std::vector<Case> cases = {
      {"portal acknowledgement, hive in Chicago", kFargo1, "ack = true", "0000-12-31 18:09:24 LMT"},
      {"not acknowledged, hive in Berlin", kBerlinDach, "ack = NULL", "0001-01-01 00:53:28 LMT"},
      {"hive without a zone", kGarten, "ack = true", "0001-01-01 00:00:00 UTC"},
      {"unknown zone", kRig, "ack = true", "0001-01-01 00:00:00 UTC"},
      {"acknowledged by SMS", kFargo1, "ack = true, ack_time = '2024-03-07T20:30:00Z'",
       "2024-03-07 14:30:00 CST"},
  };
  withStore([&](Env& env) -> task::Task<> {
    int n = 0;
    for (const auto& c : cases) {
      ++n;
      auto added = co_await env.store->AddAlert(
          alert(alertId(n), c.hive, "critical", "m", at(2024, 3, 7, 20, 0, 0)));
      CO_ASSERT_TRUE(added.ok());
      // A different code for each case, so the lookup cannot answer with the alert of an earlier
      // one.
      const std::string code = std::to_string(600000 + n);
      env.sql("UPDATE protected.alerts SET sms_code = '" + code + "', " + c.ack + " WHERE id = '" +
              alertId(n).str() + "'");
      auto got = valueOf(co_await env.store->GetAlertAckFromSMS(code));
      EXPECT_EQ(got.When, c.when) << c.name;
      EXPECT_EQ(got.Alert, alertId(n)) << c.name;
    }
  });
}

}  // namespace
