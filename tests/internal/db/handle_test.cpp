#include "internal/db/registry.hpp"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <regex>
#include <thread>

#include "tests/support/loop/loop.hpp"
#include "tests/support/loose_print.hpp"
#include "tests/support/postgres/postgres_env.hpp"

namespace {
// Name lookups made on the event loop's thread. The executable's getaddrinfo comes before the C
// library's for libpq too, so a lookup that libpq makes itself is seen here.
std::atomic<std::thread::id> loop_thread;
std::atomic<int> loop_lookups{0};
}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) noexcept {
  using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  const bool numeric = hints && (hints->ai_flags & AI_NUMERICHOST) != 0;
  if (!numeric && std::this_thread::get_id() == loop_thread.load()) ++loop_lookups;
  return real(node, service, hints, res);
}

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using db::ExecItem;
using db::Notification;
using testing::HasSubstr;
using testing::Not;
using testsupport::Postgres;
using testsupport::runLoop;

const auto* const kPostgres = ::testing::AddGlobalTestEnvironment(new testsupport::PostgresEnvironment);

db::Settings fast() {
  db::Settings s;
  s.retry_wait = 10ms;
  s.attempt_timeout = 3s;
  return s;
}

std::shared_ptr<db::PgHandle> handle(const db::DBConfig& c,
                                                 db::Settings s = fast()) {
  auto h = db::open(c, s);
  EXPECT_TRUE(h.ok()) << h.error().message;
  return std::dynamic_pointer_cast<db::PgHandle>(*h);
}

std::string text(const ExecItem& item) {
  if (item.Err) return "error: " + item.Err->message;
  if (const auto* s = std::get_if<std::string>(&item.Data)) return *s;
  if (const auto* n = std::get_if<Notification>(&item.Data)) return "notify " + n->Channel + " " + n->Payload;
  return "<nothing>";
}

// The next item of a result stream ("closed" when it closed), waiting at most `limit`.
task::Task<std::string> next(db::ExecStream& s, std::chrono::milliseconds limit = 10s) {
  auto r = co_await task::receive(*s, task::Scope::root(), limit);
  if (r.wake == task::Wake::closed) co_return "closed";
  if (r.wake == task::Wake::timed_out) co_return "timed out";
  co_return text(*r.value);
}

// Sends NOTIFY until the listening stream delivers one: the LISTEN gives no item, so this is how
// a test knows it is in place.
task::Task<Notification> firstNotification(db::ExecStream& s, const std::string& db,
                                              const std::string& channel) {
  for (int i = 0; i < 100; ++i) {
    Postgres::shared().exec(db, "NOTIFY " + channel + ", 'ping'");
    auto r = co_await task::receive(*s, task::Scope::root(), 100ms);
    if (r.wake != task::Wake::done) continue;
    if (const auto* n = std::get_if<Notification>(&r.value->Data)) co_return *n;
    ADD_FAILURE() << "unexpected item " << text(*r.value);
    break;
  }
  ADD_FAILURE() << "no notification arrived";
  co_return Notification{};
}

// Waits until the server runs `count` statements whose text ends with `marker`.
task::Task<bool> running(const std::string& marker, int count = 1) {
  for (int i = 0; i < 500; ++i) {
    auto n = Postgres::shared().scalar(
        "postgres",
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
        "query LIKE '%" +
            marker + "'");
    if (n && std::stoi(*n) == count) co_return true;
    (void)co_await task::sleep(task::Scope::root(), 10ms);
  }
  co_return false;
}

int active(const std::string& marker) {
  return std::stoi(*Postgres::shared().scalar(
      "postgres", "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%" +
                      marker + "'"));
}

int sessions(const std::string& db) {
  return std::stoi(*Postgres::shared().scalar(
      "postgres", "SELECT count(*) FROM pg_stat_activity WHERE usename = 'alert_client' AND datname = '" + db + "'"));
}

TEST(Open, CreatesSharesAndRefusesHandles) {
  auto& pg = Postgres::shared();
  auto first = db::open(pg.config("shared_db", "alerts"));
  auto again = db::open(pg.config("shared_db", "other", {{"max_connections", "3"}}));
  ASSERT_TRUE(first.ok() && again.ok());
  EXPECT_EQ(first->get(), again->get()) << "the second record with the same name shares the handle";
  auto keys = db::registryKeys();
  EXPECT_EQ(std::count_if(keys.begin(), keys.end(),
                          [](const std::string& k) { return std::regex_match(k, std::regex("shared_db_[A-Za-z0-9]{5}")); }),
            1);

  struct Case {
    std::string name, type;
    std::vector<std::string> drop;  // config keys removed
    std::optional<std::string> error;
    bool handle;
  };
  const Case cases[] = {
      {"mixed_case", "PostgreS", {}, std::nullopt, true},
      {"other_type", "MySQL", {}, "dbi other_type init fail: db type MySQL not configurable", false},
      {"no_type", "", {}, std::nullopt, false},
      {"no_user", "postgres", {"user"}, "postgres dbi no_user init config error: config key \"user\" not found", false},
      {"no_db", "postgres", {"db"}, "postgres dbi no_db init config error: config key \"db\" not found", false},
  };
  for (const auto& c : cases) {
    auto cfg = pg.config(c.name, "alerts");
    cfg.Type = c.type;
    for (const auto& k : c.drop) cfg.Config.erase(k);
    auto h = db::open(cfg);
    if (c.error) {
      ASSERT_FALSE(h.ok()) << c.name;
      EXPECT_EQ(h.error().message, *c.error);
    } else {
      ASSERT_TRUE(h.ok()) << c.name << ": " << h.error().message;
      EXPECT_EQ(*h != nullptr, c.handle) << c.name;
    }
  }
  auto cfg = pg.config("number_password", "alerts");
  cfg.Config["password"] = 12.0;
  auto h = db::open(cfg);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().message, "postgres dbi number_password init config error: config key \"password\" is not text");
}

TEST(Config, ReadsPortAndPoolSize) {
  struct Case {
    std::string port;
    std::optional<jsonfields::Json> max;
    int want_port, want_max;
  };
  const Case cases[] = {
      {"5432", jsonfields::Json("20"), 5432, 20},
      {"5432", jsonfields::Json(20.0), 5432, 8},  // a JSON number arrives as a double
      {"5432", std::nullopt, 5432, 8},
      {"x", jsonfields::Json("abc"), 0, 0},
      {"+15", jsonfields::Json(12), 15, 12},
  };
  for (const auto& c : cases) {
    auto cfg = Postgres::shared().config("cfg", "alerts");
    cfg.Port = c.port;
    if (c.max) cfg.Config["max_connections"] = *c.max;
    db::PgHandle h;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(h.Config(cfg).ok());
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("db cfg:alerts configured\n"));
    EXPECT_EQ(h.config().Port, c.want_port) << c.port;
    EXPECT_EQ(h.config().MaxConn, c.want_max) << c.port;
  }
}

TEST(Connect, SucceedsAndNeverShowsThePassword) {
  auto& pg = Postgres::shared();
  auto h = handle(pg.config("connect_ok", "alerts"));
  runLoop([&]() -> task::Task<> {
    testing::internal::CaptureStdout();
    auto st = co_await h->Connect();
    auto out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(out, "connecting to postgres connect_ok:alerts\n psql url: postgres://alert_client:xxxxx@127.0.0.1:" +
                       std::to_string(pg.port()) +
                       "/alerts?sslmode=disable&pool_max_conns=8\nConnection attempt 0 to db connect_ok ...\nsuccess!\n"s);
    EXPECT_THAT(out, Not(HasSubstr(pg.password())));
    EXPECT_EQ(h->connections(), 1);
  });
}

TEST(Connect, WrongPasswordStopsAfterOneAttempt) {
  auto cfg = Postgres::shared().config("connect_badpw", "alerts");
  cfg.Config["password"] = "not-the-password";
  auto h = handle(cfg);
  runLoop([&]() -> task::Task<> {
    testing::internal::CaptureStdout();
    auto st = co_await h->Connect();
    auto out = testing::internal::GetCapturedStdout();
    CO_ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(db::ErrNoConnect));
    EXPECT_EQ(st.error().message, "connection failed"s);
    EXPECT_THAT(out, HasSubstr("Connection attempt 0 "));
    EXPECT_THAT(out, Not(HasSubstr("Connection attempt 1 ")));
    EXPECT_EQ(h->connections(), 0);
  });
}

TEST(Connect, UnreachableServerIsTriedTenTimes) {
  auto cfg = Postgres::shared().config("connect_nobody", "alerts");
  cfg.Port = "1";  // nothing listens there
  auto h = handle(cfg);
  runLoop([&]() -> task::Task<> {
    testing::internal::CaptureStdout();
    auto st = co_await h->Connect();
    auto out = testing::internal::GetCapturedStdout();
    CO_ASSERT_FALSE(st.ok());
    EXPECT_FALSE(st.error().is(db::ErrNoConnect));
    EXPECT_THAT(st.error().message,
                testing::StartsWith("db connect_nobody:alerts connection test failed: Query (SELECT 1) error on "
                                    "connect_nobody:alerts: connection to server at \"127.0.0.1\", port 1 failed"));
    for (int i = 0; i < 10; ++i) {
      EXPECT_THAT(out, HasSubstr("Connection attempt " + std::to_string(i) + " to db connect_nobody ...\n"));
    }
    EXPECT_THAT(out, Not(HasSubstr("Connection attempt 10")));
  });
}

TEST(Connect, PoolThatCannotBeCreatedFailsEveryTime) {
  auto h = handle(Postgres::shared().config("connect_nopool", "alerts", {{"max_connections", "0"}}));
  runLoop([&]() -> task::Task<> {
    testing::internal::CaptureStderr();
    auto first = co_await h->Connect();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("connect_nopool:alerts"));
    CO_ASSERT_FALSE(first.ok());
    EXPECT_THAT(first.error().message, HasSubstr("pool_max_conns too small"));
    auto second = co_await h->Connect();
    CO_ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message, "db pool for connect_nopool failed to initialize"s);
  });
}

TEST(Exec, StatementYieldsOneItemAndHoldsItsConnectionUntilCancelled) {
  auto& pg = Postgres::shared();
  auto db = pg.freshAlertsDb();
  auto h = handle(pg.config("exec_items", db));
  runLoop([&]() -> task::Task<> {
    EXPECT_TRUE((co_await h->Connect()).ok());
    struct Case {
      std::string stmt;
      loose::List args;
      std::string item;
      std::string code;
    };
    const Case cases[] = {
        {"CREATE TABLE t (x int, s text); INSERT INTO t VALUES (1, 'one')", {}, "complete", ""},
        {"INSERT INTO t VALUES ($1, $2)", {std::int32_t{2}, "it's \\n"}, "complete", ""},
        {"INSERT INTO nope VALUES (1)", {},
         "error: exec error: ERROR: relation \"nope\" does not exist (SQLSTATE 42P01)\ncmd: INSERT INTO nope VALUES (1)",
         "42P01"},
        {"INSERT INTO t VALUES ($1)", {"not a number"},
         "error: exec error: ERROR: invalid input syntax for type integer: \"not a number\" (SQLSTATE 22P02)\ncmd: "
         "INSERT INTO t VALUES ($1)",
         "22P02"},
    };
    for (const auto& c : cases) {
      auto caller = task::Scope::root();
      auto stream = h->Exec(caller, c.stmt, c.args);
      auto r = co_await task::receive(*stream, task::Scope::root(), 10s);
      CO_ASSERT_EQ(r.wake, task::Wake::done) << c.stmt;
      EXPECT_EQ(text(*r.value), c.item);
      if (r.value->Err) {
        EXPECT_EQ(r.value->Err->code, c.code);
      }
      EXPECT_TRUE(stream->is_open()) << "the stream closes only after the caller cancels";
      EXPECT_EQ(h->poolStats().used, 1) << "the connection stays held";
      caller.cancel();
      EXPECT_EQ(co_await next(stream), "closed"s);
      EXPECT_EQ(h->poolStats().used, 0);
    }
    EXPECT_EQ(pg.query(db, "SELECT x, s FROM t ORDER BY x"s),
              (std::vector<std::vector<std::optional<std::string>>>{{"1", "one"}, {"2", "it's \\n"}}));
  });
}

TEST(Exec, ListenStatementEntersNotificationMode) {
  auto& pg = Postgres::shared();
  auto h = handle(pg.config("exec_listen", "alerts"));
  runLoop([&]() -> task::Task<> {
    EXPECT_TRUE((co_await h->Connect()).ok());
    // A statement whose first word (up to the first blank) is listen, in any letter case.
    for (std::string stmt : {"LISTEN ch_upper", "listen ch_lower"}) {
      auto caller = task::Scope::root();
      auto stream = h->Exec(caller, stmt, {});
      std::string channel = stmt.substr(7);
      auto n = co_await firstNotification(stream, "alerts", channel);
      EXPECT_EQ(n.Channel, channel);
      EXPECT_EQ(n.Payload, "ping"s);
      EXPECT_NE(n.PID, 0u);
      pg.exec("alerts", "NOTIFY " + channel + ", 'second ''one'''");
      std::string got;
      do {
        got = co_await next(stream);
      } while (got == "notify " + channel + " ping");
      EXPECT_EQ(got, "notify " + channel + " second 'one'"s);
      caller.cancel();
      do {
        got = co_await next(stream);
      } while (got.rfind("notify", 0) == 0);
      EXPECT_EQ(got, "closed"s) << "a cancelled caller gets no error item";
      EXPECT_EQ(h->poolStats().used, 0);
    }
    auto caller = task::Scope::root();
    auto stream = h->Exec(caller, " LISTEN ch_blank", {});
    EXPECT_EQ(co_await next(stream), "complete"s) << "a leading blank is not the listen word";
    caller.cancel();
    EXPECT_EQ(co_await next(stream), "closed"s);
  });
}

TEST(Exec, UndeliverableNotificationsNeverKeepTheConnection) {
  auto& pg = Postgres::shared();
  auto h = handle(pg.config("exec_flood", "alerts"));
  runLoop([&]() -> task::Task<> {
    EXPECT_TRUE((co_await h->Connect()).ok());
    auto caller = task::Scope::root();
    auto stream = h->Exec(caller, "LISTEN flood", {});
    (void)co_await firstNotification(stream, "alerts", "flood");
    std::string burst;
    for (int i = 0; i < 40; ++i) burst += "NOTIFY flood, '" + std::to_string(i) + "';";
    pg.exec("alerts", burst);  // four times what the stream holds, none of it read
    (void)co_await task::sleep(task::Scope::root(), 200ms);
    caller.cancel();
    int items = -1;
    std::string got;
    do {
      got = co_await next(stream);
      ++items;
    } while (got != "closed" && got != "timed out");
    EXPECT_EQ(got, "closed"s);
    EXPECT_LE(items, 11);
    EXPECT_EQ(h->poolStats().used, 0);
    EXPECT_EQ(h->poolStats().total, 0) << "a connection that listened is not pooled again";
  });
}

TEST(Exec, DisconnectEndsANotificationStreamWithDatabaseClosed) {
  auto& pg = Postgres::shared();
  auto h = handle(pg.config("exec_closed", "alerts"));
  runLoop([&]() -> task::Task<> {
    EXPECT_TRUE((co_await h->Connect()).ok());
    auto caller = task::Scope::root();
    auto stream = h->Exec(caller, "LISTEN closing", {});
    (void)co_await firstNotification(stream, "alerts", "closing");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(h->Disconnect().ok());
    (void)testing::internal::GetCapturedStderr();
    std::string got;
    do {
      got = co_await next(stream);
    } while (got.rfind("notify", 0) == 0);
    EXPECT_EQ(got, "error: database closed"s);
    caller.cancel();
    EXPECT_EQ(co_await next(stream), "closed"s);

    auto late = h->Exec(task::Scope::root(), "SELECT 1", {});
    EXPECT_EQ(co_await next(late), "error: acquire error closed pool"s);
    EXPECT_EQ(co_await next(late), "closed"s) << "an acquire failure closes the stream at once";
  });
}

TEST(Query, DecodesColumnValues) {
  using loose::Value;
  using namespace std::chrono;
  auto& pg = Postgres::shared();
  auto h = handle(pg.config("query_types", "alerts"));
  auto at = [](int y, unsigned mo, unsigned d, int hh, int mm, int ss, int us) {
    return Value(loose::Time(sys_days(year{y} / mo / d) + hours(hh) + minutes(mm) + seconds(ss) + microseconds(us)));
  };
  loose::Array16 id;
  for (int i = 0; i < 16; ++i) id.data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x10 + i);
  struct Case {
    std::string expr;
    Value want;
  };
  const std::vector<Case> cases = {
      {"'héllo'::text", "héllo"},
      {"'abc'::varchar(5)", "abc"},
      {"true", true},
      {"(-7)::int2", std::int16_t{-7}},
      {"2147483647::int4", std::int32_t{2147483647}},
      {"(-9000000000)::int8", std::int64_t{-9000000000}},
      {"1.5::float4", 1.5f},
      {"0.1::float8", 0.1},
      {"'-1234.5678'::numeric", -1234.5678},
      {"'10111213-1415-1617-1819-1a1b1c1d1e1f'::uuid", id},
      {"'\\x00ff27'::bytea", loose::Bytes{std::string("\x00\xff'", 3)}},
      {"'2024-03-07 14:05:09.123456-06'::timestamptz", at(2024, 3, 7, 20, 5, 9, 123456)},
      {"'1999-12-31 23:59:59'::timestamp", at(1999, 12, 31, 23, 59, 59, 0)},
      {"'2024-02-29'::date", at(2024, 2, 29, 0, 0, 0, 0)},
      {"ARRAY['a', NULL, 'c\"d']", loose::List{"a", loose::Null{}, "c\"d"}},
      {"'{}'::text[]", loose::List{}},
      {"ARRAY[[1, 2], [3, 4]]", loose::List{loose::List{1, 2}, loose::List{3, 4}}},
      {"NULL::text", loose::Null{}},
      {"'{\"a\": [1, \"x\"], \"b\": null}'::jsonb", loose::Map{{"a", loose::List{1.0, "x"}}, {"b", loose::Null{}}}},
      {"pg_sleep(0)", loose::Null{}},  // void
  };
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < cases.size(); ++i) sql += (i ? ", " : "") + cases[i].expr;
  runLoop([&]() -> task::Task<> {
    EXPECT_TRUE((co_await h->Connect()).ok());
    auto rows = co_await h->Query(task::Scope::root(), sql, {});
    CO_ASSERT_TRUE(rows.ok()) << rows.error().message;
    CO_ASSERT_EQ(rows->size(), 1u);
    CO_ASSERT_EQ((*rows)[0].size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ((*rows)[0][i], cases[i].want) << cases[i].expr << " gave " << loose::type_name((*rows)[0][i]);
    }
  });
}

TEST(Query, BindsArgumentsExactly) {
  using loose::Value;
  auto h = handle(Postgres::shared().config("query_args", "alerts"));
  const auto id = *uuid::parse("3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161");
  const std::string awkward = "it's a \"quote\", a \\ backslash, \\n and \\u00e9, '); DROP TABLE x; --";
  loose::Array16 raw;
  raw.data = id.bytes;
  struct Case {
    std::string cast;
    Value arg;
    Value want;
  };
  const std::vector<Case> cases = {
      {"text", awkward, awkward},
      {"uuid", id, raw},
      {"uuid", id.str(), raw},
      {"bytea", loose::Bytes{std::string("\x00\x01\\'", 4)}, loose::Bytes{std::string("\x00\x01\\'", 4)}},
      {"timestamptz", loose::Time(std::chrono::sys_days(std::chrono::year{2024} / 3 / 7) + std::chrono::microseconds(1)),
       loose::Time(std::chrono::sys_days(std::chrono::year{2024} / 3 / 7) + std::chrono::microseconds(1))},
      {"int4", 5.0, std::int32_t{5}},
      {"int8", 1234567.0, std::int64_t{1234567}},
      {"numeric", 0.1, 0.1},
      {"float8", 1e-5, 1e-5},
      {"bool", true, true},
      {"text[]", loose::List{}, loose::List{}},
      {"text[]", loose::List{"a,b", "{c}", loose::Null{}}, loose::List{"a,b", "{c}", loose::Null{}}},
      {"int4", loose::Null{}, loose::Null{}},
  };
  std::string sql = "SELECT ";
  loose::List args;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    sql += (i ? ", $" : "$") + std::to_string(i + 1) + "::" + cases[i].cast;
    args.push_back(cases[i].arg);
  }
  runLoop([&]() -> task::Task<> {
    EXPECT_TRUE((co_await h->Connect()).ok());
    for (int round = 0; round < 2; ++round) {  // the second run uses the prepared statement
      auto rows = co_await h->Query(task::Scope::root(), sql, args);
      CO_ASSERT_TRUE(rows.ok()) << rows.error().message;
      CO_ASSERT_EQ(rows->size(), 1u);
      for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ((*rows)[0][i], cases[i].want) << "$" << i + 1 << "::" << cases[i].cast;
      }
    }
    loose::List y{std::string("y")};  // g++ 12 cannot keep a braced list inside co_await
    auto none = co_await h->Query(task::Scope::root(), "SELECT 1 WHERE $1 = 'x'", y);
    CO_ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    auto bad = co_await h->Query(task::Scope::root(), "SELECT * FROM nope", {});
    CO_ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message,
              "Query (SELECT * FROM nope) error on query_args:alerts: ERROR: relation \"nope\" does not exist "
              "(SQLSTATE 42P01)"s);
    EXPECT_EQ(bad.error().code, "42P01"s);
  });
}

TEST(Query, CancellingStopsTheQueryOnTheServer) {
  auto h = handle(Postgres::shared().config("query_cancel", "alerts"));
  runLoop([&]() -> task::Task<> {
    EXPECT_TRUE((co_await h->Connect()).ok());
    auto caller = task::Scope::root();
    task::spawn("test", [](task::Scope s) -> task::Task<> {
      (void)co_await task::sleep(task::Scope::root(), 300ms);
      s.cancel();
    }(caller));
    auto r = co_await h->Query(caller, "SELECT pg_sleep(60) -- query_cancel", {});
    CO_ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "context canceled"s);
    EXPECT_EQ(Postgres::shared().scalar("postgres",
                                        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
                                        "query LIKE '%-- query_cancel'"s),
              "0"s)
        << "the server stopped the statement before Query returned";
    EXPECT_EQ(h->poolStats().used, 0);
    auto after = co_await h->Query(task::Scope::root(), "SELECT 1", {});
    EXPECT_TRUE(after.ok());
  });
}

TEST(Queries, AnswerEachAsQueryWouldOnOneConnection) {
  // One connection: the set goes as one pipeline on it and leaves it ready for the next query.
  Postgres::shared().exec("alerts", "DROP TABLE IF EXISTS queries_rows; CREATE TABLE queries_rows (v int PRIMARY KEY)");
  auto h = handle(Postgres::shared().config("queries_set", "alerts", {{"max_connections", "1"}}));
  // Fails when it runs, not when it is prepared.
  const std::string failing = "SELECT 1 / ($1::int - 41)";
  const std::string failed =
      "Query (" + failing + ") error on queries_set:alerts: ERROR: division by zero (SQLSTATE 22012)";
  const std::string missing =
      "Query (SELECT * FROM nope) error on queries_set:alerts: ERROR: relation \"nope\" does not exist "
      "(SQLSTATE 42P01)";
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::vector<std::string> want;  // the first value of each result, or its error
  };
  const std::vector<Case> cases = {
      {"all answered", {"SELECT $1::int + 1", "SELECT 'second'"}, {"42", "second"}},
      {"a failure first: the next still answered", {failing, "SELECT $1::int + 1"}, {failed, "42"}},
      {"a failure last: the first keeps its rows", {"SELECT $1::int + 1", failing}, {"42", failed}},
      {"one that cannot be prepared", {"SELECT * FROM nope", "SELECT $1::int + 1"}, {missing, "42"}},
      {"one query", {"SELECT $1::int + 1"}, {"42"}},
  };
  runLoop([&]() -> task::Task<> {
    EXPECT_TRUE((co_await h->Connect()).ok());
    auto pid = co_await h->Query(task::Scope::root(), "SELECT pg_backend_pid()", {});
    CO_ASSERT_TRUE(pid.ok());
    for (const auto& c : cases) {
      std::vector<db::QueryText> set;
      for (const auto& t : c.texts) {
        set.push_back({t, t.find("$1") != std::string::npos ? loose::List{std::int64_t{41}} : loose::List()});
      }
      auto got = co_await h->Queries(task::Scope::root(), std::move(set));
      CO_ASSERT_EQ(got.size(), c.want.size()) << c.name;
      for (std::size_t i = 0; i < got.size(); ++i) {
        std::string value;
        if (!got[i].ok()) {
          value = got[i].error().message;
        } else if (!got[i]->empty() && !got[i]->front().empty()) {
          const auto& v = got[i]->front().front();
          value = v.is<std::string>() ? *v.get_if<std::string>() : std::to_string(*v.get_if<std::int32_t>());
        }
        EXPECT_EQ(value, c.want[i]) << c.name << ", query " << i;
      }
    }
    // Sent together, the queries share the server's implicit transaction.
    std::vector<db::QueryText> two;
    two.push_back({"SELECT txid_current()", loose::List()});
    two.push_back({"SELECT txid_current() + 0", loose::List()});
    auto txids = co_await h->Queries(task::Scope::root(), std::move(two));
    CO_ASSERT_TRUE(txids[0].ok() && txids[1].ok());
    EXPECT_EQ(*txids[0], *txids[1]);
    // A statement goes last: it runs alone after a failure before it, its own failure undoes
    // nothing the others reported, and it is worded as ExecOnce words it.
    const std::string insert = "INSERT INTO queries_rows (v) VALUES ($1)";
    const std::string count = "SELECT count(*)::int FROM queries_rows WHERE v = $1";
    auto withInsert = [&](std::string first, std::int64_t v) -> task::Task<std::vector<errors::Result<db::Rows>>> {
      std::vector<db::QueryText> set;
      set.push_back({std::move(first), loose::List{v}});
      set.push_back({insert, loose::List{v}, true});
      const auto root = task::Scope::root();
      auto got = co_await h->Queries(root, std::move(set));
      co_return got;
    };
    auto afterFailure = co_await withInsert("SELECT 1 / ($1::int - 1)", 1);
    CO_ASSERT_EQ(afterFailure.size(), 2u);
    EXPECT_FALSE(afterFailure[0].ok());
    EXPECT_TRUE(afterFailure[1].ok() && afterFailure[1]->empty()) << (afterFailure[1].ok() ? "" : afterFailure[1].error().message);
    auto duplicate = co_await withInsert(count, 1);
    CO_ASSERT_TRUE(duplicate[0].ok());
    EXPECT_EQ(*duplicate[0], db::Rows{{loose::Value(std::int32_t{1})}}) << "the first insert is stored";
    CO_ASSERT_FALSE(duplicate[1].ok());
    EXPECT_EQ(duplicate[1].error().message,
              "exec error: ERROR: duplicate key value violates unique constraint \"queries_rows_pkey\" "
              "(SQLSTATE 23505)\ncmd: " + insert);
    EXPECT_EQ(duplicate[1].error().code, "23505");
    EXPECT_EQ(h->poolStats().total, 1);
    auto after = co_await h->Query(task::Scope::root(), "SELECT pg_backend_pid()", {});
    CO_ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, *pid) << "the connection serves single queries again";
  });
}

TEST(Queries, ASchemaChangeUnderAPreparedQueryIsAnsweredAfresh) {
  auto& pg = Postgres::shared();
  pg.exec("alerts", "DROP TABLE IF EXISTS queries_stale; CREATE TABLE queries_stale (v int); "
                    "INSERT INTO queries_stale VALUES (1)");
  auto h = handle(pg.config("queries_stale", "alerts", {{"max_connections", "1"}}));
  auto firsts = [&]() -> task::Task<std::vector<std::string>> {
    std::vector<db::QueryText> set;
    set.push_back({"SELECT v FROM queries_stale", loose::List()});
    set.push_back({"SELECT $1::int + 1", loose::List{std::int64_t{41}}});
    std::vector<std::string> out;
    for (const auto& r : co_await h->Queries(task::Scope::root(), std::move(set))) {
      if (!r.ok()) {
        out.push_back(r.error().message);
        continue;
      }
      const auto& v = r->front().front();
      out.push_back(v.is<std::string>() ? *v.get_if<std::string>() : std::to_string(*v.get_if<std::int32_t>()));
    }
    co_return out;
  };
  runLoop([&]() -> task::Task<> {
    EXPECT_TRUE((co_await h->Connect()).ok());
    const std::vector<std::string> before{"1", "42"}, after{"1x", "42"};
    auto got = co_await firsts();
    EXPECT_EQ(got, before);
    // The column's type changes under the statement the connection keeps prepared.
    pg.exec("alerts", "ALTER TABLE queries_stale ALTER COLUMN v TYPE text USING v::text || 'x'");
    got = co_await firsts();
    EXPECT_EQ(got, after);
    got = co_await firsts();
    EXPECT_EQ(got, after) << "prepared anew";
  });
  pg.exec("alerts", "DROP TABLE queries_stale");
}

TEST(Queries, CancellingStopsThemOnTheServer) {
  auto h = handle(Postgres::shared().config("queries_cancel", "alerts", {{"max_connections", "1"}}));
  runLoop([&]() -> task::Task<> {
    EXPECT_TRUE((co_await h->Connect()).ok());
    auto pid = co_await h->Query(task::Scope::root(), "SELECT pg_backend_pid()", {});
    CO_ASSERT_TRUE(pid.ok());
    auto caller = task::Scope::root();
    task::spawn("test", [](task::Scope s) -> task::Task<> {
      CO_ASSERT_TRUE(co_await running("-- queries_cancel"));
      s.cancel();
    }(caller));
    std::vector<db::QueryText> set;
    set.push_back({"SELECT 1", loose::List()});
    set.push_back({"SELECT pg_sleep(60) -- queries_cancel", loose::List()});
    auto got = co_await h->Queries(caller, std::move(set));
    CO_ASSERT_EQ(got.size(), 2u);
    for (const auto& r : got) {
      CO_ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, "context canceled"s);
    }
    EXPECT_EQ(active("-- queries_cancel"), 0) << "the server stopped the query before Queries returned";
    EXPECT_EQ(h->poolStats().used, 0);
    auto after = co_await h->Query(task::Scope::root(), "SELECT pg_backend_pid()", {});
    CO_ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, *pid) << "the cancelled set's connection serves the next query";
  });
}

TEST(Pool, HoldsAtMostMaxConnConnections) {
  auto& pg = Postgres::shared();
  auto db = pg.freshAlertsDb();
  pg.exec(db, "CREATE TABLE held (x int)");
  auto h = handle(pg.config("pool_bound", db, {{"max_connections", "2"}}));
  runLoop([&]() -> task::Task<> {
    EXPECT_TRUE((co_await h->Connect()).ok());
    auto a = task::Scope::root(), b = task::Scope::root(), c = task::Scope::root(), d = task::Scope::root();
    auto sa = h->Exec(a, "INSERT INTO held VALUES (1)", {});
    auto sb = h->Exec(b, "INSERT INTO held VALUES (2)", {});
    EXPECT_EQ(co_await next(sa), "complete"s);
    EXPECT_EQ(co_await next(sb), "complete"s);
    auto sc = h->Exec(c, "INSERT INTO held VALUES (3)", {});  // waits for a connection
    auto sd = h->Exec(d, "INSERT INTO held VALUES (4)", {});  // waits, and its caller gives up
    EXPECT_EQ(h->poolStats().total, 2);
    EXPECT_EQ(sessions(db), 2);
    d.cancel();
    EXPECT_EQ(co_await next(sd), "error: acquire error context canceled"s);
    a.cancel();
    EXPECT_EQ(co_await next(sc), "complete"s);
    b.cancel();
    c.cancel();
    for (auto* s : {&sa, &sb, &sc, &sd}) EXPECT_EQ(co_await next(*s), "closed"s);
    EXPECT_EQ(pg.query(db, "SELECT x FROM held ORDER BY x"s),
              (std::vector<std::vector<std::optional<std::string>>>{{"1"}, {"2"}, {"3"}}))
        << "the statement whose caller gave up never ran";
  });
}

TEST(Pool, StatementsSucceedRightAfterAServerRestart) {
  auto& pg = Postgres::shared();
  auto db = pg.freshAlertsDb();
  pg.exec(db, "CREATE TABLE survived (x int)");
  auto h = handle(pg.config("pool_restart", db, {{"max_connections", "4"}}));
  runLoop([&]() -> task::Task<> {
    EXPECT_TRUE((co_await h->Connect()).ok());
    // Fill the pool with four idle connections (statements with arguments: a script's connection
    // is not pooled again).
    std::vector<task::Scope> callers;
    for (int i = 0; i < 4; ++i) callers.push_back(task::Scope::root());
    std::vector<db::ExecStream> held;
    const loose::List one{std::int32_t{1}};
    for (auto& c : callers) held.push_back(h->Exec(c, "SELECT $1::int", one));
    for (auto& s : held) EXPECT_EQ(co_await next(s), "complete"s);
    for (auto& c : callers) c.cancel();
    for (auto& s : held) EXPECT_EQ(co_await next(s), "closed"s);
    EXPECT_EQ(h->poolStats().idle, 4);

    pg.stop();
    pg.start();

    auto first = h->Exec(task::Scope::root(), "INSERT INTO survived VALUES (1)", {});
    EXPECT_EQ(co_await next(first), "complete"s) << "the first statement after the restart succeeds";
    int ok = 0;
    auto count = [&]() -> task::Task<> {
      auto r = co_await h->Query(task::Scope::root(), "SELECT count(*) FROM survived", {});
      EXPECT_TRUE(r.ok()) << r.error().message;
      if (r.ok()) ++ok;
    };
    task::spawn("test", count());
    task::spawn("test", count());
    task::spawn("test", count());
    co_await count();
    while (ok < 4) (void)co_await task::sleep(task::Scope::root(), 10ms);
  });
}

TEST(Disconnect, ClosesOnTheLastOfItsConnects) {
  auto h = handle(Postgres::shared().config("disconnect_counts", "alerts"));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(h->Disconnect().ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a handle that never connected logs nothing";
  runLoop([&]() -> task::Task<> {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE((co_await h->Connect()).ok());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(h->Disconnect().ok());
    auto log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("disconnect_counts:alerts connections: 3\n"));
    EXPECT_THAT(log, Not(HasSubstr("postgres closed")));
    auto still = co_await h->Query(task::Scope::root(), "SELECT 1", {});
    EXPECT_TRUE(still.ok());

    testing::internal::CaptureStderr();
    EXPECT_TRUE(h->Disconnect().ok());
    log = testing::internal::GetCapturedStderr();
    for (const char* line : {"disconnect_counts:alerts connections: 2\n", "postgres context canceled\n",
                             "Total Connections: 1\n", "Idle Connections: 1\n", "Used Connections: 0\n",
                             "Max Connections: 8\n", "postgres closed\n"}) {
      EXPECT_THAT(log, HasSubstr(line));
    }
    auto closed = co_await h->Query(task::Scope::root(), "SELECT 1", {});
    CO_ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message, "context canceled"s);
  });
}

TEST(CloseAll, DisconnectsOncePerRegistryKey) {
  auto& pg = Postgres::shared();
  auto h = handle(pg.config("close_all", "alerts"));
  ASSERT_TRUE(db::open(pg.config("close_all", "alerts")).ok());
  runLoop([&]() -> task::Task<> {
    EXPECT_TRUE((co_await h->Connect()).ok());
    EXPECT_TRUE((co_await h->Connect()).ok());
  });
  testing::internal::CaptureStderr();
  db::closeAll();
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("close_all:alerts connections: 2\n"));
  EXPECT_THAT(log, HasSubstr("close_all:alerts connections: 1\n"));
  EXPECT_EQ(h->connections(), 0);
  EXPECT_TRUE(db::registryKeys().empty());
}

TEST(Connect, UnresolvableHostFailsWithoutALookupOnTheLoop) {
  auto cfg = Postgres::shared().config("connect_invalid", "alerts");
  cfg.Addr = "db.invalid";
  auto s = fast();
  s.connect_attempts = 1;
  auto h = handle(cfg, s);
  runLoop([&]() -> task::Task<> {
    loop_thread = std::this_thread::get_id();
    loop_lookups = 0;
    testing::internal::CaptureStdout();
    auto st = co_await h->Connect();
    (void)testing::internal::GetCapturedStdout();
    loop_thread = std::thread::id();
    CO_ASSERT_FALSE(st.ok());
    EXPECT_THAT(
        st.error().message,
        testing::StartsWith(
            "db connect_invalid:alerts connection test failed: Query (SELECT 1) error on "
            "connect_invalid:alerts: could not translate host name \"db.invalid\" to address: "));
    EXPECT_EQ(loop_lookups.load(), 0) << "the name was looked up on the event loop";
  });
}

TEST(Exec, CompleteCarriesTheRowsChanged) {
  auto& pg = Postgres::shared();
  auto db = pg.freshAlertsDb();
  pg.exec(db, "CREATE TABLE counted (x int); INSERT INTO counted SELECT generate_series(1, 5)");
  auto h = handle(pg.config("exec_rows", db));
  runLoop([&]() -> task::Task<> {
    EXPECT_TRUE((co_await h->Connect()).ok());
    struct Case {
      std::string stmt;
      loose::List args;
      std::int64_t rows;
    };
    const Case cases[] = {
        {"UPDATE counted SET x = x WHERE x > $1", {std::int32_t{10}}, 0},
        {"UPDATE counted SET x = x WHERE x = $1", {std::int32_t{3}}, 1},
        {"UPDATE counted SET x = x WHERE x > $1", {std::int32_t{1}}, 4},
        {"INSERT INTO counted VALUES ($1), ($1)", {std::int32_t{7}}, 2},
        {"DELETE FROM counted WHERE x = 7; UPDATE counted SET x = x WHERE x < 3",
         {},
         2},  // the last command's
    };
    for (const auto& c : cases) {
      auto caller = task::Scope::root();
      auto stream = h->Exec(caller, c.stmt, c.args);
      auto r = co_await task::receive(*stream, task::Scope::root(), 10s);
      CO_ASSERT_EQ(r.wake, task::Wake::done) << c.stmt;
      EXPECT_EQ(text(*r.value), "complete"s) << c.stmt;
      EXPECT_EQ(r.value->RowsAffected, c.rows) << c.stmt;
      caller.cancel();
      EXPECT_EQ(co_await next(stream), "closed"s);
    }
  });
}

TEST(Exec, ScriptLeavesNothingToTheNextStatement) {
  auto h = handle(Postgres::shared().config("exec_script", "alerts", {{"max_connections", "1"}}));
  runLoop([&]() -> task::Task<> {
    EXPECT_TRUE((co_await h->Connect()).ok());
    struct Case {
      std::string script, check, want;
    };
    const Case cases[] = {
        {"SET search_path TO nowhere", "SELECT current_setting('search_path')",
         "\"$user\", public"},
        {"CREATE TEMP TABLE leftover (x int)",
         "SELECT coalesce(to_regclass('leftover')::text, 'none')", "none"},
        {"PREPARE mine AS SELECT 1",
         "SELECT count(*)::text FROM pg_prepared_statements WHERE name = 'mine'", "0"},
    };
    for (const auto& c : cases) {
      auto caller = task::Scope::root();
      auto stream = h->Exec(caller, c.script, {});
      EXPECT_EQ(co_await next(stream), "complete"s) << c.script;
      caller.cancel();
      EXPECT_EQ(co_await next(stream), "closed"s);
      // The pool holds one connection: the check would run on the script's session if it were kept.
      auto rows = co_await h->Query(task::Scope::root(), c.check, {});
      CO_ASSERT_TRUE(rows.ok()) << rows.error().message;
      EXPECT_EQ((*rows)[0][0], loose::Value(c.want)) << c.script;
    }
  });
}

TEST(Cancel, CancelledStatementEndsOnTheServerAndItsConnectionServesAgain) {
  // One connection: the cancel itself has to come from outside the pool's bound.
  auto h = handle(Postgres::shared().config("cancel_reuse", "alerts", {{"max_connections", "1"}}));
  runLoop([&]() -> task::Task<> {
    EXPECT_TRUE((co_await h->Connect()).ok());
    auto before = co_await h->Query(task::Scope::root(), "SELECT pg_backend_pid()", {});
    CO_ASSERT_TRUE(before.ok());
    auto caller = task::Scope::root();
    const loose::List seconds{30.0};
    auto stream = h->Exec(caller, "SELECT pg_sleep($1) -- cancel_reuse", seconds);
    CO_ASSERT_TRUE(co_await running("-- cancel_reuse"));
    caller.cancel();
    EXPECT_EQ(co_await next(stream),
              "error: exec error: context canceled\ncmd: SELECT pg_sleep($1) -- cancel_reuse"s);
    EXPECT_EQ(co_await next(stream), "closed"s);
    EXPECT_EQ(active("-- cancel_reuse"), 0) << "the server stopped the statement";
    EXPECT_EQ(h->poolStats().idle, 1);
    EXPECT_EQ(h->poolStats().total, 1);
    auto after = co_await h->Query(task::Scope::root(), "SELECT pg_backend_pid()", {});
    CO_ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, *before) << "the cancelled statement's connection serves the next one";
  });
}

// A TCP relay to the test server that can fall silent: after freeze() it holds every connection,
// old and new, open but passes nothing on, as a server host that vanished from the network.
class Relay {
 public:
  explicit Relay(int target_port)
      : target_(boost::asio::ip::make_address("127.0.0.1"),
                static_cast<unsigned short>(target_port)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() {
    io_.stop();
    thread_.join();
  }
  [[nodiscard]] int port() const { return acceptor_.local_endpoint().port(); }
  void freeze() { frozen_ = true; }

 private:
  using Socket = std::shared_ptr<boost::asio::ip::tcp::socket>;
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      auto client = std::make_shared<boost::asio::ip::tcp::socket>(std::move(s));
      held_.push_back(client);
      if (!frozen_) {
        auto server = std::make_shared<boost::asio::ip::tcp::socket>(io_);
        boost::system::error_code connect_ec;
        server->connect(target_, connect_ec);
        held_.push_back(server);
        if (!connect_ec) {
          pump(client, server);
          pump(server, client);
        }
      }
      accept();
    });
  }
  void pump(Socket from, Socket to) {
    auto buf = std::make_shared<std::array<char, 16384>>();
    from->async_read_some(boost::asio::buffer(*buf),
                          [this, from, to, buf](boost::system::error_code ec, std::size_t n) {
                            if (ec || frozen_) return;  // frozen: what arrives is swallowed
                            boost::asio::async_write(
                                *to, boost::asio::buffer(*buf, n),
                                [this, from, to, buf](boost::system::error_code wec, std::size_t) {
                                  if (!wec) pump(from, to);
                                });
                          });
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::endpoint target_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<Socket> held_;
  std::atomic<bool> frozen_{false};
  std::thread thread_;
};

// True when `threads` jobs can run on the blocking pool at once: none of its threads is stuck.
task::Task<bool> blockingPoolFree(int threads) {
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    int met = 0;
    int ended = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  for (int i = 0; i < threads; ++i) {
    auto job = [meeting, threads] {
      std::unique_lock lock(meeting->mu);
      ++meeting->arrived;
      meeting->cv.notify_all();
      if (meeting->cv.wait_for(lock, 10s, [&] { return meeting->arrived >= threads; }))
        ++meeting->met;
    };
    task::spawn("test", [](decltype(job) j, std::shared_ptr<Meeting> m) -> task::Task<> {
      co_await task::offload(std::move(j));
      std::lock_guard lock(m->mu);
      ++m->ended;
    }(std::move(job), meeting));
  }
  for (;;) {
    {
      std::lock_guard lock(meeting->mu);
      if (meeting->ended == threads) co_return meeting->met == threads;
    }
    (void)co_await task::sleep(task::Scope::root(), 10ms);
  }
}

TEST(Cancel, ServerThatVanishedHoldsNoBlockingThread) {
  auto& pg = Postgres::shared();
  Relay relay(pg.port());
  auto cfg = pg.config("cancel_vanished", "alerts");
  cfg.Port = std::to_string(relay.port());
  auto s = fast();
  s.cancel_timeout = 300ms;
  auto h = handle(cfg, s);
  runLoop([&]() -> task::Task<> {
    EXPECT_TRUE((co_await h->Connect()).ok());
    auto caller = task::Scope::root();
    const loose::List seconds{30.0};
    auto stream = h->Exec(caller, "SELECT pg_sleep($1) -- cancel_vanished", seconds);
    CO_ASSERT_TRUE(co_await running("-- cancel_vanished"));
    relay.freeze();
    caller.cancel();
    EXPECT_EQ(co_await next(stream),
              "error: exec error: context canceled\ncmd: SELECT pg_sleep($1) -- cancel_vanished"s);
    EXPECT_EQ(co_await next(stream), "closed"s);
    EXPECT_EQ(h->poolStats().used, 0) << "the connection was given up after the cancel time-out";
    constexpr int kBlockingThreads = 4;  // the size of task::blocking_pool()
    EXPECT_TRUE(co_await blockingPoolFree(kBlockingThreads))
        << "a blocking thread waits on the vanished host";
    EXPECT_TRUE(h->Disconnect().ok());
    co_await h->WaitClosed();
  });
  pg.execAsSuperuser(
      "postgres",
      "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE query LIKE '%-- cancel_vanished'");
}

TEST(Disconnect, WaitsForTheStatementsItCancelled) {
  auto h = handle(Postgres::shared().config("disconnect_waits", "alerts"));
  runLoop([&]() -> task::Task<> {
    EXPECT_TRUE((co_await h->Connect()).ok());
    auto caller = task::Scope::root();  // never cancelled: the handle's closing ends everything
    const loose::List seconds{30.0};
    auto sleeping = h->Exec(caller, "SELECT pg_sleep($1) -- disconnect_waits", seconds);
    const loose::List one{std::int32_t{1}};
    auto holding = h->Exec(caller, "SELECT $1::int", one);
    EXPECT_EQ(co_await next(holding), "complete"s);
    bool query_ended = false;
    task::spawn("test", [](std::shared_ptr<db::PgHandle> h, bool& ended) -> task::Task<> {
      auto r =
          co_await h->Query(task::Scope::root(), "SELECT pg_sleep(30) -- disconnect_waits", {});
      EXPECT_FALSE(r.ok());
      ended = true;
    }(h, query_ended));
    CO_ASSERT_TRUE(co_await running("-- disconnect_waits", 2));

    testing::internal::CaptureStderr();
    EXPECT_TRUE(h->Disconnect().ok());
    (void)testing::internal::GetCapturedStderr();
    co_await h->WaitClosed();
    EXPECT_TRUE(query_ended);
    EXPECT_FALSE(sleeping->is_open());
    EXPECT_FALSE(holding->is_open());
    EXPECT_EQ(h->poolStats().total, 0);
    EXPECT_EQ(active("-- disconnect_waits"), 0) << "the statements were cancelled on the server";
  });
}

}  // namespace
