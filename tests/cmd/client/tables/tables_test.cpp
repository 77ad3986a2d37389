/*
 * Runs a real TableManager against PostgreSQL and checks what it leaves in the database, in its
 * log and in the errors it returns. Each test builds a Site, which owns a fresh alerts database,
 * the configuration, the two input streams and the log sink; its create function opens both
 * handles and passes everything to the manager. Tests then act through the manager's methods or
 * put payloads into the streams, and follow the worker by polling the captured log. Whatever must
 * be in force at start-up has to be set on the Site before the manager is created. A test that
 * obtained a manager closes it inside the same loop.
 */
#include "cmd/client/tables/tables.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/db/pg_handle.hpp"
#include "tests/support/loop/loop.hpp"
#include "tests/support/postgres/postgres_env.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using tables::TableManager;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::Postgres;
using testsupport::runLoop;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

// GoogleTest takes ownership of the environment, so nothing here deletes it. The variable exists
// to make the registration run during static initialisation, before the tests start.
const auto* const kPostgres = ::testing::AddGlobalTestEnvironment(new testsupport::PostgresEnvironment);

// Collects the log records written by the manager.
class Capture : public logging::Sink {
 public:
  // The view is copied into an owned string because records outlive the call.
  void write(std::string_view record) override {
    std::lock_guard lock(mu_);
    records_.emplace_back(record);
  }
  // Joins the records with no separator of its own, so a searched text should lie within one
  // record.
  [[nodiscard]] std::string all() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& r : records_) out += r;
    return out;
  }
  // Counts the records that contain the text, not its occurrences: a record holding it twice adds
  // one.
  [[nodiscard]] int count(std::string_view part) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& r : records_) n += r.find(part) != std::string::npos;
    return n;
  }

 private:
  // Mutable so that the const readers can lock it too; it guards every access to the records.
  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

// Waits (at most ten seconds) until `part` has been logged `times` times.
task::Task<bool> logged(const Capture& log, std::string part, int times = 1) {
  // The count covers the whole life of the sink. To wait for a new record, a caller first takes
  // the current count and passes that plus one; otherwise an older record ends the wait at once.
  for (int i = 0; i < 1000; ++i) {
    if (log.count(part) >= times) co_return true;
    (void)co_await task::sleep(task::Scope::root(), 10ms);
  }
  co_return false;
}

// Config has to accept settings that cannot work, such as port 1 or a wrong password. The failing
// start-up cases depend on this: they expect the error from creating the manager, not from here.
std::shared_ptr<db::PgHandle> handle(const db::DBConfig& c) {
  db::Settings s;
  s.retry_wait = 10ms;
  auto h = std::make_shared<db::PgHandle>(s);
  EXPECT_TRUE(h->Config(c).ok());
  return h;
}

// A manager's surroundings: a fresh alerts database, both handles, the configuration document,
// the streams and the log.
struct Site {
  // The alerts database is new for each Site, while the default database has a fixed name and is
  // shared. Checks on the latter must therefore compare with an earlier reading instead of
  // expecting absolute numbers.
  Site() {
    auto& pg = Postgres::shared();
    db = pg.freshAlertsDb();
    config.DefaultDB = pg.config("default", Postgres::kDefaultDb, {{"init_script", Postgres::script("default_init.sql")}});
    config.AlertsDB = pg.config("alerts", db, {{"init_script", Postgres::script("alerts_init.sql")}});
  }
  // The streams are passed as pointers to this Site's queues, so the Site must outlive the
  // manager; tests declare it outside the loop for that reason. The settings are taken by value,
  // which keeps them in the coroutine frame across the await.
  task::Task<errors::Result<std::shared_ptr<TableManager>>> create(tables::Settings settings = {}) {
    default_handle = handle(config.DefaultDB);
    alerts_handle = handle(config.AlertsDB);
    tables::Streams streams{&tables, &updates};
    co_return co_await TableManager::create(default_handle, alerts_handle, streams, config, logger, settings);
  }
  // Goes through the test support and not through the manager's handles, so looking at the data
  // does not use the connections under test.
  Rows query(const std::string& sql) const { return Postgres::shared().query(db, sql); }

  std::string db;
  configdoc::Document config;
  // Both queues exist from construction, so a test can put payloads in before any worker reads
  // them.
  task::Queue<std::string> tables{8};
  task::Queue<std::string> updates{8};
  std::shared_ptr<Capture> sink = std::make_shared<Capture>();
  std::shared_ptr<logging::Logger> logger = std::make_shared<logging::Logger>(sink);
  // Null until create runs, or until a test fills them itself.
  std::shared_ptr<db::PgHandle> default_handle, alerts_handle;
};

tablesync::Table table(const std::string& json) {
  auto t = tablesync::decodeTable(json);
  EXPECT_TRUE(t.ok()) << t.error().message;
  return *t;
}

TEST(Init, ConnectsRunsScriptsAppliesTablesAndCloses) {
  Site s;
  // The map key differs from the record's name on purpose: the manager must file the table under
  // "topics". The record also says schema "public", yet the row is looked for, and the kept schema
  // expected, under "protected".
  s.config.Tables["any key"] = table(R"({"name": "topics", "schema": "public",
      "columns": {"name": 0, "sms_delivery": 1}, "data": [["night shift", false]]})");
  // Earlier tests may already have left rows in this shared database, so only the difference of
  // one is checked after the run.
  auto starts = std::stoi(*Postgres::shared().scalar(Postgres::kDefaultDb, "SELECT count(*) FROM client_starts"));
  runLoop([&]() -> task::Task<> {
    auto tm = co_await s.create();
    CO_ASSERT_TRUE(tm.ok()) << tm.error().message;
    EXPECT_TRUE((*tm)->defaultDbConnected());
    EXPECT_TRUE((*tm)->dbConnected());
    // Results are compared as PostgreSQL's text form, in which false is "f".
    EXPECT_EQ(s.query("SELECT sms_delivery FROM protected.topics WHERE name = 'night shift'"), (Rows{{"f"}}));
    EXPECT_EQ((*tm)->tables().at("topics").Schema, "protected"s);
    // Once Close has returned, the closed event must be set and neither handle may hold a
    // connection.
    co_await (*tm)->Close();
    EXPECT_TRUE((*tm)->closed().is_set());
    EXPECT_EQ(s.default_handle->connections(), 0);
    EXPECT_EQ(s.alerts_handle->connections(), 0);
  });
  EXPECT_EQ(std::stoi(*Postgres::shared().scalar(Postgres::kDefaultDb, "SELECT count(*) FROM client_starts")),
            starts + 1)
      << "the default database's init script ran";
}

TEST(Init, ReportsEveryFailedStep) {
  struct Case {
    std::string name;
    std::function<void(Site&)> change;
    std::string error;  // expected start of the error text
  };
  // Each case breaks one thing in an otherwise working Site. The inner words "alert db script
  // exec" appear for both databases, so it is the outer prefix, "init db script exec" or "alert db
  // script exec", that tells which script failed.
  const std::vector<Case> cases = {
      {"no default script", [](Site& s) { s.config.DefaultDB.Config.erase("init_script"); },
       "tablemanager init: default init script not found in response body"},
      {"default script not text", [](Site& s) { s.config.DefaultDB.Config["init_script"] = 1.0; },
       "tablemanager init: default init script not string type"},
      {"no alert script", [](Site& s) { s.config.AlertsDB.Config.erase("init_script"); },
       "tablemanager init: alert init script not found in response body"},
      {"alert script not text", [](Site& s) { s.config.AlertsDB.Config["init_script"] = true; },
       "tablemanager init: alert init script not string type"},
      {"default script fails", [](Site& s) { s.config.DefaultDB.Config["init_script"] = "SELEC 1"; },
       "init db script exec: alert db script exec: exec error: ERROR: syntax error at or near \"SELEC\" "
       "(SQLSTATE 42601)\ncmd: SELEC 1"},
      {"alert script fails", [](Site& s) { s.config.AlertsDB.Config["init_script"] = "SELECT 1/0"; },
       "alert db script exec: alert db script exec: exec error: ERROR: division by zero (SQLSTATE 22012)"},
      {"default db unreachable", [](Site& s) { s.config.DefaultDB.Port = "1"; },
       "default db connect: db default:client_default connection test failed: "},
      {"alert db refuses the login", [](Site& s) { s.config.AlertsDB.Config["password"] = "wrong"; },
       "alert db connect: connection failed"},
      {"configured table cannot be applied",
       [](Site& s) {
         // The single row has one value, at position 0. Column "id" finds it, but "name" asks for
         // position 5, so the record is refused at row 0.
         s.config.Tables["t"] = table(R"({"name": "hives", "columns": {"id": 0, "name": 5}, "data": [["x"]]})");
       },
       "tablemanager init: init tables hives: update table hives: row 0 has no value for column \"name\" at "
       "position 5"},
  };
  for (const auto& c : cases) {
    // A new Site for each case keeps one case's change from reaching the next. The change must
    // come before create, which reads the configuration.
    Site s;
    c.change(s);
    runLoop([&]() -> task::Task<> {
      // Start-up can print connection errors to standard output. GoogleTest allows one capture at
      // a time, so it is ended before the assertion below, which could leave the coroutine early.
      testing::internal::CaptureStdout();
      auto tm = co_await s.create();
      (void)testing::internal::GetCapturedStdout();
      CO_ASSERT_FALSE(tm.ok()) << c.name;
      // Only the start is compared, because some messages go on with details that are not fixed
      // here.
      EXPECT_THAT(tm.error().message, StartsWith(c.error)) << c.name;
    });
  }
}

// A refused login on the default database is tolerated: the error is printed and the manager runs
// with the alerts database alone. An unreachable default server, or a refused login on the alerts
// database, ends the start-up instead, as the cases above show.
TEST(Init, GoesOnWithoutADefaultDatabaseThatRefusesTheLogin) {
  Site s;
  s.config.DefaultDB.Config["password"] = "wrong";
  runLoop([&]() -> task::Task<> {
    testing::internal::CaptureStdout();
    auto tm = co_await s.create();
    auto out = testing::internal::GetCapturedStdout();
    CO_ASSERT_TRUE(tm.ok()) << tm.error().message;
    EXPECT_THAT(out, HasSubstr("default db connect error:\n   connection failed\n"));
    // This record says "configured" even though the connection failed, so it cannot be used to
    // tell whether the default database is connected.
    EXPECT_THAT(s.sink->all(), HasSubstr("level=INFO msg=\"TableManager Init\" \"default db\"=configured"));
    EXPECT_FALSE((*tm)->defaultDbConnected());
    EXPECT_TRUE((*tm)->dbConnected());
    co_await (*tm)->Close();
  });
}

TEST(Init, SecondCallReturnsTheFirstManager) {
  Site s;
  runLoop([&]() -> task::Task<> {
    // The handles are made by hand because Site::create calls TableManager::create, while this
    // test needs Init, the call that hands back the first manager again.
    s.default_handle = handle(s.config.DefaultDB);
    s.alerts_handle = handle(s.config.AlertsDB);
    tables::Streams streams{&s.tables, &s.updates};
    auto first = co_await TableManager::Init(s.default_handle, s.alerts_handle, streams, s.config, s.logger);
    CO_ASSERT_TRUE(first.ok()) << first.error().message;
    auto second = co_await TableManager::Init(s.default_handle, s.alerts_handle, streams, s.config, s.logger);
    CO_ASSERT_TRUE(second.ok());
    EXPECT_EQ(first->get(), second->get());
    // A second round of connecting would show here as more than one connection.
    EXPECT_EQ(s.alerts_handle->connections(), 1) << "the second call connects nothing";
    co_await (*first)->Close();
  });
}

TEST(Statements, TimedOutStatementsAreCancelledOnTheServer) {
  Site s;
  // The marker is a trailing SQL comment, which stays in the statement text the server reports.
  // The pattern has no closing wildcard, so this counting query does not match itself: its own
  // text ends with a quote after the marker.
  auto active = [](const std::string& marker) {
    return std::stoi(*Postgres::shared().scalar(
        "postgres", "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%" + marker + "'"));
  };
  runLoop([&]() -> task::Task<> {
    auto tm = co_await s.create();
    CO_ASSERT_TRUE(tm.ok()) << tm.error().message;
    auto& db = *s.alerts_handle;

    // The sleep of 30 seconds is far longer than the limit of 300 ms, so the statement cannot
    // finish by itself before the time-out.
    auto q = co_await (*tm)->sqlQuery(db, 300ms, "SELECT pg_sleep(30) -- tm_query_timeout", loose::List());
    CO_ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().message, "query timeout"s);
    EXPECT_EQ(active("-- tm_query_timeout"), 0) << "the query was stopped before sqlQuery returned";

    // Queries sent together share the time-out: each reports it.
    std::vector<db::QueryText> set;
    set.push_back({"SELECT pg_sleep(30) -- tm_queries_timeout", loose::List()});
    set.push_back({"SELECT 1", loose::List()});
    // Even the quick "SELECT 1" has to report the time-out, since the limit applies to the set and
    // not to each query.
    auto qs = co_await (*tm)->sqlQueries(std::move(set), 300ms);
    CO_ASSERT_EQ(qs.size(), 2u);
    for (const auto& r : qs) {
      CO_ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, "query timeout"s);
    }
    EXPECT_EQ(active("-- tm_queries_timeout"), 0) << "the queries were stopped before sqlQueries returned";

    auto e = co_await (*tm)->sqlExec(db, 300ms, "SELECT pg_sleep(30) -- tm_exec_timeout", loose::List());
    CO_ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message, "alert db script exec timeout"s);
    // Unlike the two query calls, sqlExec may return before the server has stopped the statement.
    // The loop therefore allows about five seconds (200 rounds of 25 ms) for it to disappear.
    int left = 1;
    for (int i = 0; i < 200 && left > 0; ++i) {
      (void)co_await task::sleep(task::Scope::root(), 25ms);
      left = active("-- tm_exec_timeout");
    }
    EXPECT_EQ(left, 0) << "the statement is cancelled after the time-out";
    // The cancelled statements must also have given their connections back to the pool.
    EXPECT_EQ(s.alerts_handle->poolStats().used, 0);
    co_await (*tm)->Close();
  });
}

TEST(Worker, AppliesScriptsAndTablesOneAtATime) {
  Site s;
  tables::Settings settings;
  // The LISTEN step below is expected to end by time-out. One second keeps that well within the
  // ten seconds that logged waits.
  settings.statement_timeout = 1s;
  // Both waiting before the worker starts: the script that creates the table runs first, whichever
  // stream the worker reads first.
  s.tables.try_send(R"({"name": "zones", "schema": "public", "columns": {"code": 0, "label": 1},
                        "data": [["N", "north"], ["S", "south"]]})");
  s.updates.try_send("CREATE TABLE protected.zones (code text, label text)");
  runLoop([&]() -> task::Task<> {
    auto tm = co_await s.create(settings);
    CO_ASSERT_TRUE(tm.ok()) << tm.error().message;
    EXPECT_TRUE(co_await logged(*s.sink, "\"received update for table\"=public.zones"));
    EXPECT_TRUE(co_await logged(*s.sink, "\"Exec db update\"=processed"));
    // The record only says that the update was received, not that its rows are written, so the
    // table itself is polled for up to about five seconds.
    for (int i = 0; i < 500 && s.query("SELECT count(*) FROM protected.zones") != Rows{{"2"}}; ++i) {
      (void)co_await task::sleep(task::Scope::root(), 10ms);
    }
    EXPECT_EQ(s.query("SELECT code, label FROM protected.zones ORDER BY code"), (Rows{{"N", "north"}, {"S", "south"}}));

    struct Step {
      task::Queue<std::string>* stream;
      std::string payload;
      std::string record;  // a record that must follow
    };
    // The four expected records all differ, so a record left by an earlier step cannot satisfy a
    // later one. In the second step the row has one value while "code" asks for position 4.
    const std::vector<Step> steps = {
        {&s.tables, "{not json", "level=ERROR msg=\"Table Manager\" \"exec get mq table update json unmarshal\"="},
        {&s.tables, R"({"name": "zones", "columns": {"code": 4}, "data": [["x"]]})",
         "level=ERROR msg=\"Table Manager\" \"exec init table\"=\"init tables zones: update table zones: row 0"},
        {&s.updates, "SELECT 1/0", "level=ERROR msg=\"Table Manager\" \"Exec db update script error\"=\"alert db "
                                    "script exec: exec error: ERROR: division by zero"},
        {&s.updates, "LISTEN  zones_changed",
         "level=ERROR msg=\"Table Manager\" \"Exec db update script error\"=\"alert db script exec timeout\""},
    };
    for (const auto& step : steps) {
      // Taken before sending, so that the wait below needs one further record and is not met by an
      // old one.
      int processed = s.sink->count("\"Exec db update\"=processed");
      co_await step.stream->send(step.payload);
      EXPECT_TRUE(co_await logged(*s.sink, step.record)) << step.payload << "\n" << s.sink->all();
      if (step.stream == &s.updates) {
        EXPECT_TRUE(co_await logged(*s.sink, "\"Exec db update\"=processed", processed + 1))
            << "a failed script is still reported as processed";
      }
    }

    // Closing one of the two streams is enough to end the worker, and the closed event is then set
    // without a call to Close. The connections stay open, which the query below shows.
    s.tables.close();
    co_await (*tm)->closed().wait();
    EXPECT_THAT(s.sink->all(), HasSubstr("level=INFO msg=\"Table Manger\" \"exec loop break\"=\"MQ broker shutdown\""));
    auto q = co_await (*tm)->sqlQuery(*s.alerts_handle, 1s, "SELECT 1", loose::List());
    EXPECT_TRUE(q.ok()) << "queries keep working after the worker ended";
    co_await (*tm)->Close();
  });
}

TEST(Worker, KeepsTheCodeIndexAcrossUpdateScripts) {
  Site s;
  const std::string fallback =
      "\"SetAlertCode unique code index missing, codes assigned one at a time\"";
  auto indexed = [&s] {
    return s.query(
               "SELECT count(*) FROM pg_indexes WHERE schemaname = 'protected' AND "
               "indexname = 'alerts_open_codes_unique'") == Rows{{"1"}};
  };
  // Leaves ack null, which makes the alert open. Every insert uses the same code but a new id, so
  // two of them break the uniqueness of open codes without breaking the primary key.
  const std::string openAlert =
      "INSERT INTO protected.alerts (id, hive_id, alert_level, message, received, sms_code) VALUES "
      "(gen_random_uuid(), '3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161', 'critical', 'm', now(), "
      "'424242');";
  struct Step {
    std::string script;
    bool indexed;
    // A running total since the Site was built, not the number for this step.
    int fallbackRecords;
  };
  // The recreated table lacks the index, and the manager adds it again. Next, two open alerts
  // share code 424242, so the index cannot be built and the fallback is logged once. "SELECT 1"
  // changes nothing and must not log it again. Acknowledging all alerts leaves no open duplicates,
  // so the index returns and the total stays at 1.
  const std::vector<Step> steps = {
      {"DROP TABLE protected.alerts; CREATE TABLE protected.alerts (id uuid PRIMARY KEY, hive_id "
       "uuid NOT NULL, "
       "alert_level text NOT NULL, message text NOT NULL, data bytea, received timestamptz NOT "
       "NULL, ack boolean, "
       "ack_user uuid, ack_time timestamptz, comments text, sms_code text)",
       true, 0},
      {"DROP INDEX protected.alerts_open_codes_unique; " + openAlert + openAlert, false, 1},
      {"SELECT 1", false, 1},
      {"UPDATE protected.alerts SET ack = true", true, 1},
  };
  runLoop([&]() -> task::Task<> {
    auto tm = co_await s.create();
    CO_ASSERT_TRUE(tm.ok()) << tm.error().message;
    EXPECT_TRUE(indexed()) << "made after the init script";
    for (const auto& step : steps) {
      int processed = s.sink->count("\"Exec db update\"=processed");
      co_await s.updates.send(step.script);
      // The index is checked straight after this record, so the manager has to finish its index
      // work before it logs "processed".
      EXPECT_TRUE(co_await logged(*s.sink, "\"Exec db update\"=processed", processed + 1));
      EXPECT_EQ(indexed(), step.indexed) << step.script;
      EXPECT_EQ(s.sink->count(fallback), step.fallbackRecords) << step.script;
      // Codes are assigned either way, also to an alert in the recreated table.
      Postgres::shared().exec(s.db, openAlert);
      // The alert just inserted has the latest received time, so this finds it among those left by
      // earlier steps.
      const auto newest = *uuid::parse(
          *s.query("SELECT id FROM protected.alerts ORDER BY received DESC LIMIT 1")[0][0]);
      auto code = co_await (*tm)->store().SetAlertCode(newest);
      EXPECT_TRUE(code.ok() && code->size() == 6u) << step.script << "\n" << s.sink->all();
    }
    co_await (*tm)->Close();
  });
}

// Duplicate role assignments that protected.employee_map_cleanup() removes: a way to see whether
// the clean-up ran.
void plantDuplicates(const Site& s) {
  // Adds two rows only if the table already holds at least two. The tests count on exactly two
  // when they expect the clean-up to bring the number down by 2.
  Postgres::shared().exec(s.db,
                          "INSERT INTO protected.employee_map SELECT * FROM protected.employee_map LIMIT 2");
}
int assignments(const Site& s) { return std::stoi(*s.query("SELECT count(*) FROM protected.employee_map")[0][0]); }

TEST(TableSync, ValuesReachTheTableExactly) {
  Site s;
  // The names need quoting: one has a capital letter, one a double quote inside. The column
  // "extra" is missing from the record and must keep its default.
  Postgres::shared().exec(s.db, R"(CREATE TABLE protected.sync_values (
      id int PRIMARY KEY, "Label" text, note text, amount numeric, ratio float8, tags text[], nums int4[],
      doc jsonb, "we""ird" text, extra text DEFAULT 'default kept'))");
  const std::string awkward = R"(it's a "quote", a back\slash, \n \t \u0041 and '); DROP TABLE protected.hives; --)";
  // Rows 2 and 3 must not reach the table: one has a null value, the other a null inside an array.
  // Row 4 is kept although its JSON document contains a null, because that null is part of the
  // document. "not_a_column" has no counterpart in the table, so its values are dropped.
  auto record = table(R"({"name": "sync_values", "schema": "public", "chksum": "AAEC",
      "columns": {"id": 0, "Label": 1, "note": 2, "amount": 3, "ratio": 4, "tags": 5, "nums": 6, "doc": 7,
                  "we\"ird": 8, "not_a_column": 9},
      "data": [
        [1, "it's", )" + jsonfields::Json(awkward).dump() + R"(, 1234567, 0.25, [], [1, 2], {"k": "v"}, "x", "dropped"],
        [2, "null row", null, 1, 1, [], [], {}, "x", "dropped"],
        [3, "array holding a null", "n", 1, 1, ["a", null], [], {}, "x", "dropped"],
        [4, "ünïcödé", "", 0.1, 1e-05, ["a", "b,c", "{d}", "\"e\""], [], {"n": [1, {"m": null}]}, "", "dropped"]]})");
  runLoop([&]() -> task::Task<> {
    auto tm = co_await s.create();
    CO_ASSERT_TRUE(tm.ok()) << tm.error().message;
    plantDuplicates(s);
    int planted = assignments(s);
    auto st = co_await (*tm)->initTable(record);
    CO_ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(s.query(R"(SELECT id, "Label", note, amount, ratio, tags, nums, doc, "we""ird", extra
                         FROM protected.sync_values ORDER BY id)"),
              (Rows{{"1", "it's", awkward, "1234567", "0.25", "{}", "{1,2}", R"({"k": "v"})", "x", "default kept"},
                    {"4", "ünïcödé", "", "0.1", "1e-05", R"({a,"b,c","{d}","\"e\""})", "{}",
                     R"({"n": [1, {"m": null}]})", "", "default kept"}}));
    // All five hives are still there, so the DROP TABLE inside the text was not executed.
    EXPECT_EQ(s.query("SELECT count(*) FROM protected.hives"), (Rows{{"5"}}));
    EXPECT_EQ(assignments(s), planted - 2) << "the clean-up ran";
    const auto& kept = (*tm)->tables().at("sync_values");
    // The kept columns are renumbered in name order after "not_a_column" is removed. "Label" moves
    // from position 1 to 0 because capitals sort before small letters.
    EXPECT_EQ(kept.Columns, (std::map<std::string, std::int64_t>{{"Label", 0}, {"amount", 1}, {"doc", 2}, {"id", 3},
                                                                  {"note", 4}, {"nums", 5}, {"ratio", 6}, {"tags", 7},
                                                                  {"we\"ird", 8}}));
    // The checksum is kept in decoded form. The length is given because the first byte is zero and
    // would otherwise end the string.
    EXPECT_EQ(kept.Chksum, std::string("\x00\x01\x02", 3));
    co_await (*tm)->Close();
  });
}

TEST(TableSync, OutcomesOfWholeRecords) {
  struct Case {
    std::string name;
    std::string record;
    std::string error;    // empty: success
    Rows rows;            // protected.sync_case afterwards
    bool cleanup_runs;
  };
  // A record is applied as a whole or not at all. In the short-row case row 0 is complete, and in
  // the failing insert the value 1 is valid, yet neither is stored. The clean-up follows success
  // only, even when no row was left to insert. Whole numbers lose their fraction or exponent in a
  // text column: 7.0 becomes "7" and 1e3 becomes "1000".
  const std::vector<Case> cases = {
      {"no rows", R"({"name": "sync_case", "columns": {"n": 0}, "data": []})", "", {}, true},
      {"only null rows", R"({"name": "sync_case", "columns": {"n": 0, "t": 1}, "data": [[1, null], [null, "a"]]})", "",
       {}, true},
      {"short row", R"({"name": "sync_case", "columns": {"n": 0, "t": 2}, "data": [[1, "x", "a"], [2, "x"]]})",
       "init tables sync_case: update table sync_case: row 1 has no value for column \"t\" at position 2", {}, false},
      {"insert fails", R"({"name": "sync_case", "columns": {"n": 0}, "data": [[1], ["two"]]})",
       "init tables sync_case: update table sync_case error: alert db script exec: exec error: ERROR: invalid input "
       "syntax for type integer: \"two\" (SQLSTATE 22P02)",
       {}, false},
      {"integral numbers", R"({"name": "sync_case", "columns": {"n": 0, "t": 1}, "data": [[5, 7.0], [-3, 1e3]]})", "",
       {{"-3", "1000"}, {"5", "7"}}, true},
  };
  for (const auto& c : cases) {
    // A new database for each case, so neither rows nor planted duplicates carry over.
    Site s;
    Postgres::shared().exec(s.db, "CREATE TABLE protected.sync_case (n int, t text)");
    runLoop([&]() -> task::Task<> {
      auto tm = co_await s.create();
      CO_ASSERT_TRUE(tm.ok()) << tm.error().message;
      plantDuplicates(s);
      int planted = assignments(s);
      auto st = co_await (*tm)->initTable(table(c.record));
      if (c.error.empty()) {
        EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message;
      } else {
        EXPECT_FALSE(st.ok()) << c.name;
        // EXPECT_FALSE does not stop the test, so error() is read only when there is one.
        if (!st.ok()) {
          EXPECT_THAT(st.error().message, StartsWith(c.error)) << c.name;
        }
      }
      EXPECT_EQ(s.query("SELECT n, t FROM protected.sync_case ORDER BY n"), c.rows) << c.name;
      EXPECT_EQ(assignments(s), c.cleanup_runs ? planted - 2 : planted) << c.name;
      co_await (*tm)->Close();
    });
  }
}

}  // namespace
