// The site's lock against the test run's PostgreSQL: one holder at a time, passed on when the
// holder's session goes, and a holder whose server stops answering learns it within its check's
// limit, before the server lets anybody else take the lock.
#include "cmd/client/role/role.hpp"

#include <gtest/gtest.h>

#include "tests/support/loop/loop.hpp"
#include "tests/support/postgres/postgres_env.hpp"
#include "tests/support/tcpproxy/tcpproxy.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Postgres;
using testsupport::runLoop;

const auto* const kPostgres = ::testing::AddGlobalTestEnvironment(new testsupport::PostgresEnvironment);

// The alerts database (or another, `name`) as the site's role reaches it, or as another role
// (`user`, whose password is its name).
db::ConnectParams database(int port = 0, const std::string& user = {},
                           const std::string& name = Postgres::kAlertsDb) {
  db::PgHandle h;
  auto cfg = Postgres::shared().config("site_lock", name);
  if (port != 0) cfg.Port = std::to_string(port);
  if (!user.empty()) {
    cfg.Config["user"] = user;
    cfg.Config["password"] = user;
  }
  EXPECT_TRUE(h.Config(cfg).ok());
  return h.config();
}

role::Settings quick() {
  role::Settings s;
  s.check_limit = 500ms;
  s.open_limit = 2s;
  return s;
}

// Tries until the lock is taken (the server lets a lock go once the holder's process has ended,
// a moment after its connection closed) or the limit passes.
task::Task<bool> takesWithin(role::SiteLock& lock, std::chrono::milliseconds limit) {
  const auto deadline = task::Clock::now() + limit;
  auto scope = task::Scope::root();
  while (task::Clock::now() < deadline) {
    auto taken = co_await lock.TryTake(scope);
    if (taken.ok() && *taken) co_return true;
    (void)co_await task::sleep(scope, 50ms);
  }
  co_return false;
}

TEST(SiteLock, KeysAreStableAndPositive) {
  EXPECT_EQ(role::lockKey("site-a"), role::lockKey("site-a"));
  EXPECT_NE(role::lockKey("site-a"), role::lockKey("site-b"));
  for (const char* name : {"", "site-a", "a much longer site user name than most"}) {
    EXPECT_GT(role::lockKey(name), 0) << name;
  }
}

// One holder per name; a second name is a lock of its own; releasing hands the lock on.
TEST(SiteLock, OneHolderAtATimeAndReleasePassesItOn) {
  runLoop([&]() -> task::Task<> {
    auto scope = task::Scope::root();
    role::SiteLock first(database(), "site", quick());
    role::SiteLock second(database(), "site", quick());
    role::SiteLock elsewhere(database(), "another site", quick());
    auto a = co_await first.TryTake(scope);
    CO_ASSERT_TRUE(a.ok()) << a.error().message;
    EXPECT_TRUE(*a);
    auto b = co_await second.TryTake(scope);
    CO_ASSERT_TRUE(b.ok()) << b.error().message;
    EXPECT_FALSE(*b);
    EXPECT_FALSE(second.held());
    auto c = co_await elsewhere.TryTake(scope);
    EXPECT_TRUE(c.ok() && *c);
    EXPECT_TRUE((co_await first.Check(scope)).ok());

    first.Release();
    EXPECT_FALSE(first.held());
    EXPECT_TRUE(co_await takesWithin(second, 5s));
    EXPECT_TRUE((co_await second.Check(scope)).ok());
    auto again = co_await first.TryTake(scope);
    EXPECT_TRUE(again.ok() && !*again);
    second.Release();
    elsewhere.Release();
  });
}

// The server ends the holder's session (a restart, an operator): the holder's next check fails,
// and the lock is free for the other process.
TEST(SiteLock, AHolderWhoseSessionEndedFailsItsCheck) {
  runLoop([&]() -> task::Task<> {
    auto scope = task::Scope::root();
    role::SiteLock holder(database(), "ended site", quick());
    role::SiteLock other(database(), "ended site", quick());
    auto taken = co_await holder.TryTake(scope);
    CO_ASSERT_TRUE(taken.ok() && *taken) << (taken.ok() ? "held elsewhere" : taken.error().message);
    (void)Postgres::shared().query(Postgres::kAlertsDb,
                             "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE "
                             "locktype = 'advisory' AND objid = " +
                                 std::to_string(role::lockKey("ended site") & 0xffffffff));
    EXPECT_FALSE((co_await holder.Check(scope)).ok());
    EXPECT_FALSE(holder.held());
    EXPECT_TRUE(co_await takesWithin(other, 5s));
    other.Release();
  });
}

// The holder's server stops answering without closing (cut off on the way): the check fails
// within its limit while the server still holds the lock for the silent session, so nobody else
// takes it; once the connection closes, the lock passes on.
TEST(SiteLock, ASilentServerFailsTheCheckWithinItsLimit) {
  testsupport::TcpProxy proxy(Postgres::shared().port());
  runLoop([&]() -> task::Task<> {
    auto scope = task::Scope::root();
    role::SiteLock holder(database(proxy.port()), "silent site", quick());
    role::SiteLock other(database(), "silent site", quick());
    auto taken = co_await holder.TryTake(scope);
    CO_ASSERT_TRUE(taken.ok() && *taken) << (taken.ok() ? "held elsewhere" : taken.error().message);
    proxy.stall();
    const auto started = task::Clock::now();
    EXPECT_FALSE((co_await holder.Check(scope)).ok());
    EXPECT_LT(task::Clock::now() - started, 5s) << "the check keeps to its limit";
    auto meanwhile = co_await other.TryTake(scope);
    EXPECT_TRUE(meanwhile.ok() && !*meanwhile) << "the silent session still holds the lock";
    proxy.cut();
    EXPECT_TRUE(co_await takesWithin(other, 10s));
    other.Release();
  });
}

// Any login to the cluster can take the site's key. A try that finds the lock held names the
// holder's role when it is a stranger's, and only then: a process of the site holding it, or the
// same key held in another database, is nobody to tell of. Once the stranger lets go, the site
// takes its lock.
TEST(SiteLock, ATryNamesAStrangerHoldingTheLock) {
  Postgres::shared().execAsSuperuser(
      Postgres::kAlertsDb,
      "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'stranger') THEN "
      "CREATE ROLE stranger LOGIN PASSWORD 'stranger'; END IF; END $$");
  const auto other = Postgres::shared().freshAlertsDb();
  runLoop([&]() -> task::Task<> {
    auto scope = task::Scope::root();
    role::SiteLock site(database(), "strangers' site", quick());
    role::SiteLock sibling(database(), "strangers' site", quick());
    role::SiteLock stranger(database(0, "stranger"), "strangers' site", quick());
    role::SiteLock elsewhere(database(0, "stranger", other), "strangers' site", quick());

    auto away = co_await elsewhere.TryTake(scope);
    CO_ASSERT_TRUE(away.ok() && *away) << (away.ok() ? "held" : away.error().message);
    auto held = co_await sibling.TryTake(scope);
    CO_ASSERT_TRUE(held.ok() && *held) << (held.ok() ? "held" : held.error().message);
    auto mine = co_await site.TryTake(scope);
    CO_ASSERT_TRUE(mine.ok());
    EXPECT_FALSE(*mine);
    EXPECT_EQ(site.foreignHolder(), std::nullopt) << "held by a process of the site";
    sibling.Release();

    CO_ASSERT_TRUE(co_await takesWithin(stranger, 5s));
    auto taken = co_await site.TryTake(scope);
    CO_ASSERT_TRUE(taken.ok());
    EXPECT_FALSE(*taken);
    EXPECT_EQ(site.foreignHolder(), std::optional<std::string>("stranger"));

    stranger.Release();
    EXPECT_TRUE(co_await takesWithin(site, 5s));
    EXPECT_EQ(site.foreignHolder(), std::nullopt);
    site.Release();
    elsewhere.Release();
  });
}

}  // namespace
