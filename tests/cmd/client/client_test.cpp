// The program as a whole: started as a process from a folder of its own, as an operator would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <regex>
#include <sstream>
#include <thread>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/installed/installed.hpp"
#include "tests/support/postgres/postgres_env.hpp"
#include "tests/support/process/process.hpp"
#include "tests/support/tcpproxy/tcpproxy.hpp"

namespace {

const auto* const kPostgres = ::testing::AddGlobalTestEnvironment(new testsupport::PostgresEnvironment);

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ProcessOptions;

using testsupport::broker;
using testsupport::Installed;
using testsupport::publishDbUpdate;
using testsupport::publishOn;
using testsupport::siteDocument;
using testsupport::waitForLog;

TEST_F(Installed, UnknownOptionExitsTwoAndTouchesNoFile) {
  auto status = testsupport::runToEnd(options({"-x"}), 10s);
  ASSERT_EQ(status, 2);
  EXPECT_FALSE(fs::exists(dir_ + "/log"));
  EXPECT_TRUE(fs::is_empty(work_));
  auto err = testsupport::readFile(dir_ + "/stderr.txt");
  EXPECT_NE(err.find("flag provided but not defined: -x"), std::string::npos) << err;
}

TEST_F(Installed, HelpExitsZero) {
  EXPECT_EQ(testsupport::runToEnd(options({"-h"}), 10s), 0);
  EXPECT_NE(testsupport::readFile(dir_ + "/stderr.txt").find("Enable containerized path"),
            std::string::npos);
}

// Started from another folder, the program works beside its executable: the log folder is
// made there, and the key is looked for there. No key: one "Auth Init" record, status 0; the
// same line on standard error, where the journal takes it.
TEST_F(Installed, MissingKeyEndsWithStatusZeroAfterOneRecord) {
  auto status = testsupport::runToEnd(options(), 30s);
  ASSERT_EQ(status, 0);
  auto text = log();
  std::regex record(
      R"re(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=ERROR msg=main "Auth Init"="auth init private key \([^\n]*\)"\n\n$)re");
  EXPECT_TRUE(std::regex_match(text, record)) << text;
  const auto err = testsupport::readFile(dir_ + "/stderr.txt");
  ASSERT_FALSE(text.empty());
  EXPECT_NE(err.find(text.substr(0, text.size() - 1)), std::string::npos) << err;
  EXPECT_TRUE(fs::is_empty(work_)) << "nothing is written to the caller's folder";
}

// A gateway concurrency that is no whole number from 1 to 10000 is one record at start, and the
// program ends before it does anything else.
TEST_F(Installed, AnUnusableSmsConcurrencyEndsStartUpWithItsRecord) {
  for (const char* value : {"0", "-1", "eight", "8 ", "10001", "99999999999999999999"}) {
    auto o = options();
    o.env["ALERT_CLIENT_SMS_CONCURRENCY"] = value;
    ASSERT_EQ(testsupport::runToEnd(o, 30s), 0) << value;
    const auto text = log();
    EXPECT_NE(text.find("level=ERROR msg=main settings=\"ALERT_CLIENT_SMS_CONCURRENCY: not a whole "
                        "number from 1 to 10000: \\\"" +
                        std::string(value) + "\\\"\""),
              std::string::npos)
        << value << ": " << text;
    EXPECT_EQ(text.find("Auth Init"), std::string::npos) << value << ": " << text;
    fs::remove(logPath());
  }
}

// Through a symbolic link, the working folder is the one of the file the link points to.
TEST_F(Installed, SymbolicLinkResolvesToTheProgramsFolder) {
  auto other = testsupport::makeTempDir("alert-client-link");
  fs::create_symlink(dir_ + "/alert-client", other + "/linked");
  auto o = options();
  o.program = other + "/linked";
  ASSERT_EQ(testsupport::runToEnd(o, 30s), 0);
  EXPECT_TRUE(fs::exists(dir_ + "/log/alertClient.log"));
  EXPECT_FALSE(fs::exists(other + "/log"));
  testsupport::removeTree(other);
}

// A full run against the authorization stand-in: the handshake, the start-up records, then
// SIGTERM: one "signal caught" record, exactly one disconnect request, status 0. A second signal
// during shutdown is absorbed.
TEST_F(Installed, HandshakeThenSigtermDisconnectsOnceAndExitsZero) {
  std::string db;
  auto server = startAuthServer(siteDocument(&db));
  ASSERT_TRUE(server);

  testsupport::Process client(siteOptions(*server));
  auto logPath = dir_ + "/log/alertClient.log";
  ASSERT_TRUE(waitForLog(logPath, "msg=main initialization=complete", 30s)) << log();
  EXPECT_TRUE(server->disconnects().empty());

  // The started components work together: an update script published on the broker reaches the
  // alerts database.
  publishDbUpdate("CREATE TABLE protected.from_broker (x int)");
  ASSERT_TRUE(waitForLog(logPath, "\"Exec db update\"=processed", 30s)) << log();
  EXPECT_EQ(testsupport::Postgres::shared().scalar(db, "SELECT to_regclass('protected.from_broker')::text"),
            "protected.from_broker");

  client.signal(SIGTERM);
  // Only once the first signal is taken: pending signals are delivered lowest number first.
  ASSERT_TRUE(waitForLog(logPath, "msg=\"signal caught\"", 30s)) << log();
  client.signal(SIGINT);
  ASSERT_EQ(client.wait(30s), 0);

  auto text = log();
  EXPECT_NE(text.find("level=INFO msg=\"Server Response:\" Success:=\"200 OK\""), std::string::npos) << text;
  EXPECT_NE(text.find("level=INFO msg=\"signal caught\" sig=terminated\n\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("level=ERROR"), std::string::npos) << text;
  EXPECT_NE(text.find("level=INFO msg=\"SMS Manager\" \"Initialized, using phone number\"=+15550001000\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(kSmsToken), std::string::npos) << "the gateway's secret is never logged";
  // The portal started last and closed first.
  const auto portalStarted = text.find("level=INFO msg=\"Starting Client API\" addr=127.0.0.1:0\n");
  const auto portalExited = text.find("level=INFO msg=\"client API exited\" reason=\"http: Server closed\"\n");
  EXPECT_LT(text.find("Initialized, using phone number"), portalStarted) << text;
  EXPECT_LT(portalStarted, text.find("initialization=complete")) << text;
  EXPECT_LT(text.find("sig=terminated"), portalExited) << text;
  EXPECT_NE(portalExited, std::string::npos) << text;
  auto disconnects = server->disconnects();
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_FALSE(disconnects[0].empty()) << "the disconnect names the session";
  EXPECT_NE(testsupport::readFile(dir_ + "/stdout.txt").find("Sending disconnect to " + server->baseURL() + "/disconnect/"),
            std::string::npos);
}

// The whole program pages a critical alert that a hive publishes on the alerts topic, and takes
// the code back from the employee's reply: the employee is thanked and the alert acknowledged.
TEST_F(Installed, ACriticalAlertIsPagedAndItsCodeTakenBack) {
  std::string db;
  auto server = startAuthServer(siteDocument(&db));
  ASSERT_TRUE(server);
  testsupport::Process client(siteOptions(*server));
  ASSERT_TRUE(waitForLog(dir_ + "/log/alertClient.log", "initialization=complete", 30s)) << log();
  const std::string id = "d0000000-0000-4000-8000-000000000001";
  const std::string maja = "+17015550101";  // seeded: Beekeeper over Fargo, may acknowledge
  publishOn("site/alerts", nlohmann::json{{"id", id},
                                          {"level", "E101"},
                                          {"message", "brood too hot"},
                                          {"time", "2024-03-07T20:30:00Z"},
                                          {"hive_id", "3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161"}}
                               .dump());
  // The bodies of the texts the gateway has sent to Maja so far.
  auto toMaja = [&] {
    std::vector<std::string> out;
    for (const auto& m : sentTo(maja)) out.push_back(m.body);
    return out;
  };
  const std::string code = codeSentTo(maja, "brood too hot", 30s);
  ASSERT_EQ(code.size(), 6u) << log();
  EXPECT_EQ(testsupport::Postgres::shared().scalar(db, "SELECT sms_code FROM protected.alerts WHERE id = '" + id + "'"),
            code);

  publishOn("site/sms/reply", nlohmann::json{{"From", maja}, {"To", kSiteNumber}, {"Body", code}}.dump());
  const std::string thanks = "Thank you for acknowledging " + code + " and responding to this issue.";
  bool thanked = false;
  for (int i = 0; i < 600 && !thanked; ++i) {
    auto texts = toMaja();
    thanked = std::find(texts.begin(), texts.end(), thanks) != texts.end();
    if (!thanked) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(thanked) << log();
  EXPECT_EQ(testsupport::Postgres::shared().scalar(db, "SELECT ack_user::text FROM protected.alerts WHERE id = '" + id + "'"),
            "0e5f2c1a-8b3d-4f6e-9a7b-1c2d3e4f5a6b");

  client.signal(SIGTERM);
  ASSERT_EQ(client.wait(30s), 0) << log();
  EXPECT_EQ(log().find("level=ERROR"), std::string::npos) << log();
}

// Stopped while the broker library is still connecting (the broker accepted the connection and
// never answers), the program still ends with status 0.
TEST_F(Installed, SigtermWhileTheBrokerNeverAnswersExitsZero) {
  testsupport::TcpProxy silent(0);
  auto server = startAuthServer(siteDocument(nullptr, silent.port()));
  ASSERT_TRUE(server);
  testsupport::Process client(siteOptions(*server));
  auto logPath = dir_ + "/log/alertClient.log";
  ASSERT_TRUE(waitForLog(logPath, "msg=main initialization=complete", 60s)) << log();
  EXPECT_EQ(silent.accepted(), 1);
  client.signal(SIGTERM);
  ASSERT_EQ(client.wait(30s), 0) << log();
}

// A broker that completes the connection only after the start-up's wait for it: the service does
// not stay deaf, an update script published afterwards is applied.
TEST_F(Installed, BrokerAnsweringLateAtStartStillDeliversUpdates) {
  testsupport::TcpProxy late(broker().port(), 5s);
  std::string db;
  auto server = startAuthServer(siteDocument(&db, late.port()));
  ASSERT_TRUE(server);
  testsupport::Process client(siteOptions(*server));
  auto logPath = dir_ + "/log/alertClient.log";
  ASSERT_TRUE(waitForLog(logPath, "msg=main initialization=complete", 60s)) << log();
  ASSERT_TRUE(waitForLog(logPath, "\"Connection Established\"", 30s)) << log();
  // The subscriptions go out right after the connection completes; publish until one is in force.
  bool applied = false;
  for (int i = 0; i < 20 && !applied; ++i) {
    publishDbUpdate("CREATE TABLE IF NOT EXISTS protected.after_late_broker (x int)");
    applied = waitForLog(logPath, "\"Exec db update\"=processed", 1s);
  }
  ASSERT_TRUE(applied) << log();
  EXPECT_EQ(testsupport::Postgres::shared().scalar(db, "SELECT to_regclass('protected.after_late_broker')::text"),
            "protected.after_late_broker");
  client.signal(SIGTERM);
  ASSERT_EQ(client.wait(30s), 0) << log();
}

// A step that fails after the databases were made stops start-up with its record and status 0,
// without telling the central server anything.
TEST_F(Installed, FailingTableManagerStopsStartUpWithItsRecord) {
  auto document = siteDocument();
  document["pg_alerts_db"]["config"].erase("init_script");
  auto server = startAuthServer(document);
  ASSERT_TRUE(server);
  testsupport::Process client(siteOptions(*server));
  ASSERT_EQ(client.wait(60s), 0);
  auto text = log();
  EXPECT_NE(text.find("level=ERROR msg=main \"Table Manager Init\"=\"tablemanager init: alert init script not found "
                      "in response body\"\n\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("initialization=complete"), std::string::npos) << text;
  EXPECT_TRUE(server->disconnects().empty());
}

// The SMS manager's start fails (the account does not own the configured number): its record,
// the closes of the table manager, the topic streams and the database handles, status 0.
TEST_F(Installed, FailingSmsManagerStopsStartUpAndRunsTheEarlierCloses) {
  auto document = siteDocument();
  document["sms_client"]["from_number"] = "+15550002000";
  auto server = startAuthServer(document);
  ASSERT_TRUE(server);
  // How the site's broker sessions so far have ended: the client disconnecting, or its connection
  // just closing (a process that ends without closing its client).
  struct Ends {
    int disconnected = 0;
    int dropped = 0;
  };
  auto sessionEnds = [] {
    Ends e;
    std::istringstream lines(broker().log());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Client site_") == std::string::npos) continue;
      if (line.find(" disconnected") != std::string::npos) ++e.disconnected;
      if (line.find(" closed its connection") != std::string::npos) ++e.dropped;
    }
    return e;
  };
  const auto before = sessionEnds();
  testsupport::Process client(siteOptions(*server));
  ASSERT_EQ(client.wait(60s), 0) << testsupport::readFile(dir_ + "/stderr.txt") << log();
  auto text = log();
  const std::string record =
      "level=ERROR msg=main \"smsClient init\"=\"phone number +15550002000 is not listed by the account ACsite\"\n\n";
  const auto failed = text.find(record);
  ASSERT_NE(failed, std::string::npos) << text;
  EXPECT_EQ(text.find("level=", failed + record.size()), std::string::npos) << "nothing after the failure\n" << text;
  // The topic streams' close disconnected the site's client from the broker.
  Ends after;
  for (int i = 0; i < 100; ++i) {
    after = sessionEnds();
    if (after.disconnected + after.dropped > before.disconnected + before.dropped) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(after.disconnected, before.disconnected + 1) << broker().log();
  EXPECT_EQ(after.dropped, before.dropped) << broker().log();
  EXPECT_EQ(text.find("initialization=complete"), std::string::npos) << text;
  EXPECT_EQ(text.find("Initialized, using phone number"), std::string::npos) << text;
  // The table manager's close disconnected both database handles.
  auto err = testsupport::readFile(dir_ + "/stderr.txt");
  std::size_t closedHandles = 0;
  for (auto at = err.find("postgres closed"); at != std::string::npos; at = err.find("postgres closed", at + 1)) {
    ++closedHandles;
  }
  EXPECT_GE(closedHandles, 2u) << err;
  EXPECT_TRUE(server->disconnects().empty());
}

}  // namespace
