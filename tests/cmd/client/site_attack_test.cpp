// What another broker account or another database role can do to a site, through the installed
// program: the persistent session's client id is the site's own (no other account can guess it,
// and one that connects under it is told of), and a stranger's session holding the site's lock
// is told, and once it lets go the site pages on at once.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include "cmd/client/role/role.hpp"
#include "cmd/client/topics/topics.hpp"
#include "internal/sshkey/sshkey.hpp"
#include "tests/cmd/client/site_copies.hpp"
#include "tests/support/postgres/postgres_env.hpp"

namespace {

const auto* const kPostgres =
    ::testing::AddGlobalTestEnvironment(new testsupport::PostgresEnvironment);

using namespace std::chrono_literals;
using testsupport::Page;
using testsupport::Process;
using testsupport::ProcessOptions;

// The site's MQTT user name in the configuration document.
constexpr const char* kSiteUser = "site";

// A broker account that is not the site's, connecting under `clientID` with a kept session and
// subscribed to the alerts topic, as long as the process lives. With `again`, it connects anew
// every second (as a client pushed off the broker does), each time taking the id back.
ProcessOptions intruder(const std::string& clientID, bool again) {
  const std::string sub = "/usr/bin/mosquitto_sub -h " + testsupport::Mosquitto::host() + " -p " +
                          std::to_string(testsupport::broker().port()) +
                          " -u intruder -P intruder -c -q 1 -t site/alerts -i '" + clientID + "'";
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", again ? "while true; do " + sub + " -W 1; done" : "exec " + sub};
  return o;
}

class SiteAttack : public testsupport::SiteCopies {
 protected:
  // A copy with the persistent session, started and active.
  int startPersistent() {
    const int i = addCopy("1h");
    copy(i).env["ALERT_CLIENT_MQTT_SESSION"] = "persistent";
    start(i);
    EXPECT_EQ(role(i), "active") << logs();
    EXPECT_EQ(takesAlerts(), i) << logs();
    return i;
  }

  // The persistent session's client id as every process of the site computes it from its key.
  std::string siteSessionID(int i) const {
    auto key = sshkey::Signer::parse(testsupport::readFile(copy(i).dir + "/keys/client"));
    EXPECT_TRUE(key.ok());
    if (!key.ok()) return {};
    return topics::sessionClientID(kSiteUser, key->derive(topics::kSessionValueLabel));
  }

  [[nodiscard]] std::size_t stored(const std::string& marker) const {
    return std::stoul(
        value("SELECT count(*) FROM protected.alerts WHERE message LIKE '%" + marker + "%'")
            .value_or("0"));
  }
};

// Another account takes the old, guessable id `<user>_active` with a kept session, again and
// again, while hives raise 15 alerts: the site's session is not that id, so nothing happens to
// it: all 15 are stored, no takeover is told, and the site stays ready.
TEST_F(SiteAttack, AnotherAccountUnderTheOldClientIDTakesNothing) {
  const int site = startPersistent();
  ASSERT_FALSE(HasFailure());
  Process pushing(intruder(std::string(kSiteUser) + "_active", true));
  std::this_thread::sleep_for(1500ms);
  for (int i = 0; i < 15; ++i) {
    (void)raise("kept from the old id " + std::to_string(i));
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(eventually([&] { return stored("kept from the old id") == 15; }, 60s))
      << stored("kept from the old id") << " of 15 stored\n"
      << logs();
  EXPECT_FALSE(record(site, {"session taken over"})) << log(site);
  EXPECT_FALSE(record(site, {"Connection Lost"})) << log(site);
  EXPECT_EQ(metric(site, "alert_client_broker_session_takeovers_total"), 0.0);
  EXPECT_EQ(get(copy(site).opsPort, "/readyz").status, 200)
      << get(copy(site).opsPort, "/readyz").body;
  EXPECT_EQ(stop(site, SIGTERM), 0) << logs();
}

// Another account that knows the site's id (the test computes it as the site does) connects
// under it: the broker drops the site's connection, and the site tells of a session taken over in
// an ERROR record, the counter and /readyz; the id itself never reaches the log. Once the
// intruder is gone, the site takes alerts again.
TEST_F(SiteAttack, ASessionTakenOverIsTold) {
  const int site = startPersistent();
  ASSERT_FALSE(HasFailure());
  const auto id = siteSessionID(site);
  ASSERT_FALSE(id.empty());
  ASSERT_NE(id, std::string(kSiteUser) + "_active");
  {
    Process taking(intruder(id, false));
    ASSERT_TRUE(logged(site, "session taken over", 30s)) << logs();
    EXPECT_TRUE(record(site, {"level=ERROR", "session taken over", kSiteUser})) << log(site);
    const auto ready = get(copy(site).opsPort, "/readyz");
    EXPECT_EQ(ready.status, 503) << ready.body;
    EXPECT_NE(ready.body.find("broker: session taken over (site)"), std::string::npos)
        << ready.body;
    EXPECT_GE(metric(site, "alert_client_broker_session_takeovers_total").value_or(0), 1.0);
  }
  EXPECT_EQ(log(site).find(id), std::string::npos) << "the session's id reached the log";
  EXPECT_EQ(takesAlerts(60s), site) << logs();
  EXPECT_EQ(stop(site, SIGTERM), 0) << logs();
}

// A session of another database role, queued on the site's lock, takes it when the active copy
// stops. Started again, the copy stands by and says who holds the lock (ERROR record, /readyz,
// alert_client_site_lock_foreign); the overdue page of the open critical alert goes out within
// 2 s of the stranger letting go.
TEST_F(SiteAttack, AStrangerHoldingTheLockIsToldAndTheSitePagesOnceItLetsGo) {
  testsupport::Postgres::shared().execAsSuperuser(
      db_,
      "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'intruder') THEN "
      "CREATE ROLE intruder LOGIN PASSWORD 'intruder'; END IF; END $$");
  const int site = addCopy("4s");
  ASSERT_NO_FATAL_FAILURE(start(site));
  ASSERT_EQ(role(site), "active") << logs();
  ASSERT_EQ(takesAlerts(), site) << logs();
  const std::string message = "paged past a stranger's lock";
  const auto alert = raise(message);
  const auto first = waitPage(message, [](const Page& p) { return p.attempt == 1; });
  ASSERT_TRUE(first) << describe(message) << "\n" << logs();
  ASSERT_TRUE(eventually([&] {
    return value(
               "SELECT attempt::text || '/' || batch_sent::text FROM protected.alert_pagings WHERE "
               "alert_id = '" +
               alert + "'") == "1/true";
  })) << logs();

  const auto key = std::to_string(role::lockKey(kSiteUser));
  const std::string conninfo =
      "host=127.0.0.1 port=" + std::to_string(testsupport::Postgres::shared().port()) +
      " dbname=" + db_ + " user=intruder password=intruder";
  PGconn* stranger = PQconnectdb(conninfo.c_str());
  ASSERT_EQ(PQstatus(stranger), CONNECTION_OK) << PQerrorMessage(stranger);
  bool granted = false;
  std::thread queued([&] {
    PGresult* r = PQexec(stranger, ("SELECT pg_advisory_lock(" + key + ")").c_str());
    granted = PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
  });
  EXPECT_TRUE(eventually([&] {
    return value(
               "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
               "WHERE a.usename = 'intruder' AND l.locktype = 'advisory' AND NOT l.granted") == "1";
  }));
  EXPECT_EQ(stop(site, SIGTERM), 0) << logs();
  queued.join();
  ASSERT_TRUE(granted) << PQerrorMessage(stranger);

  ASSERT_NO_FATAL_FAILURE(start(site));
  EXPECT_EQ(role(site), "standby") << logs();
  EXPECT_TRUE(logged(site, "lock held by another database role", 10s)) << log(site);
  EXPECT_TRUE(record(site, {"level=ERROR", "lock held by another database role", "intruder"}))
      << log(site);
  const auto ready = get(copy(site).opsPort, "/readyz");
  EXPECT_EQ(ready.status, 503) << ready.body;
  EXPECT_NE(ready.body.find("role: lock held by intruder"), std::string::npos) << ready.body;
  EXPECT_EQ(metric(site, "alert_client_site_lock_foreign"), 1.0);

  // The second attempt falls due while the stranger holds the lock: nobody pages it.
  std::this_thread::sleep_until(first->at + 4s + 1s);
  EXPECT_FALSE(waitPage(
      message, [](const Page& p) { return p.attempt > 1; }, 0s))
      << describe(message);
  PGresult* r = PQexec(stranger, ("SELECT pg_advisory_unlock(" + key + ")").c_str());
  const auto letGo = std::chrono::system_clock::now();
  EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(stranger);
  PQclear(r);
  const auto next = waitPage(
      message, [&](const Page& p) { return p.at > letGo; }, 30s);
  ASSERT_TRUE(next) << describe(message) << "\n" << logs();
  EXPECT_LE(next->at - letGo, 2s) << describe(message) << "\n" << log(site);
  EXPECT_EQ(next->attempt, 2) << describe(message);
  EXPECT_EQ(next->code, first->code);
  EXPECT_EQ(metric(site, "alert_client_site_lock_foreign"), 0.0);
  EXPECT_TRUE(eventually([&] { return get(copy(site).opsPort, "/readyz").status == 200; }))
      << get(copy(site).opsPort, "/readyz").body;
  PQfinish(stranger);
  EXPECT_EQ(stop(site, SIGTERM), 0) << logs();
}

}  // namespace
