// Start-up failing at each of its steps in turn, through the step's real input: which closes ran
// is read from what the program left outside (its log, its standard error, the broker's log of
// sessions and the central server's records).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/installed/installed.hpp"
#include "tests/support/postgres/postgres_env.hpp"
#include "tests/support/process/process.hpp"

namespace {

const auto* const kPostgres =
    ::testing::AddGlobalTestEnvironment(new testsupport::PostgresEnvironment);

using namespace std::chrono_literals;
using testsupport::broker;

// How the site's broker sessions so far have begun and ended.
struct Sessions {
  int opened = 0;
  int disconnected = 0;  // the client said goodbye
  int dropped = 0;       // its connection just closed
};

Sessions brokerSessions() {
  Sessions s;
  std::istringstream lines(broker().log());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("New client connected") != std::string::npos &&
        line.find(" as site_") != std::string::npos) {
      ++s.opened;
    }
    if (line.find("Client site_") == std::string::npos) continue;
    if (line.find(" disconnected") != std::string::npos) ++s.disconnected;
    if (line.find(" closed its connection") != std::string::npos) ++s.dropped;
  }
  return s;
}

// The database handles' own lines: which handles connected (on standard output, while starting)
// and which ones were disconnected (on standard error: each disconnect names its handle, then says
// its pool is closed). A handle is named by its record's name.
struct Handles {
  std::vector<std::string> connected;
  std::vector<std::string> closed;
  int poolsClosed = 0;
};

Handles databaseHandles(const std::string& out, const std::string& err) {
  Handles h;
  static const std::regex connecting(R"(connecting to postgres ([^:\s]+))");
  static const std::regex closing(R"(([^:\s]+):\S* connections: \d+)");
  std::istringstream outLines(out);
  std::string attempt;
  for (std::string line; std::getline(outLines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, connecting)) attempt = m[1];
    if (line.find("success!") != std::string::npos) h.connected.push_back(attempt);
  }
  std::istringstream errLines(err);
  for (std::string line; std::getline(errLines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, closing)) h.closed.push_back(m[1]);
    if (line.find("postgres closed") != std::string::npos) ++h.poolsClosed;
  }
  return h;
}

enum class Auth { serves, refuses, corruptKey };

struct Row {
  const char* name;
  Auth auth = Auth::serves;
  std::function<void(nlohmann::json&)> breakDocument;
  std::string record;                  // the start of the failed step's record
  int brokerSessions = 0;              // sessions the program opened; each must end by a disconnect
  std::vector<std::string> connected;  // database handles that connected, in order
  std::vector<std::string> closed;     // database handles disconnected, in order
};

std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.name; }

class StartUpFailure : public testsupport::Installed, public ::testing::WithParamInterface<Row> {};

TEST_P(StartUpFailure, RunsTheClosesRegisteredSoFar) {
  const Row& row = GetParam();
  auto document = testsupport::siteDocument();
  if (row.breakDocument) row.breakDocument(document);
  auto server = startAuthServer(document);
  ASSERT_TRUE(server);
  if (row.auth == Auth::refuses) {
    authserver::Scripted refuse;
    refuse.step = authserver::Step::open;
    refuse.status = 403;
    server->script(refuse);
  }
  if (row.auth == Auth::corruptKey) {
    std::ofstream(dir_ + "/keys/client", std::ios::trunc)
        << "-----BEGIN OPENSSH PRIVATE KEY-----\nnot a key\n";
  }
  const auto before = brokerSessions();

  testsupport::Process client(siteOptions(*server));
  ASSERT_EQ(client.wait(60s), 0) << log();
  const auto text = log();
  const auto err = testsupport::readFile(dir_ + "/stderr.txt");

  // The failed step's record is the last one: no close writes to the log, and start-up went no
  // further.
  const auto failed = text.find("level=ERROR msg=main " + row.record);
  ASSERT_NE(failed, std::string::npos) << text;
  EXPECT_EQ(text.find("level=", failed + 1), std::string::npos) << text;
  EXPECT_EQ(text.find("level=ERROR"), failed) << text;
  EXPECT_EQ(text.find("initialization=complete"), std::string::npos) << text;

  // Nothing is said to the central server on a failed start, and after a failed handshake it is
  // not asked again.
  EXPECT_TRUE(server->disconnects().empty());
  const auto requests = server->requests();
  if (row.auth == Auth::corruptKey) {
    EXPECT_TRUE(requests.empty());
  } else if (row.auth == Auth::refuses) {
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, "/server/auth");
    for (const auto& r : requests)
      EXPECT_EQ(r.target.find("/server/auth/"), std::string::npos) << r.target;
  }

  // Every broker session the program opened was ended by the topic streams' close with a
  // disconnect, none left to the end of the process.
  Sessions after = brokerSessions();
  for (int i = 0;
       i < 100 && after.disconnected + after.dropped < before.disconnected + row.brokerSessions;
       ++i) {
    std::this_thread::sleep_for(50ms);
    after = brokerSessions();
  }
  EXPECT_EQ(after.opened - before.opened, row.brokerSessions) << broker().log();
  EXPECT_EQ(after.disconnected - before.disconnected, row.brokerSessions) << broker().log();
  EXPECT_EQ(after.dropped, before.dropped) << broker().log();

  // Every database connection the program made was closed, each handle once, by the table
  // manager's close or the handles' own.
  const auto out = testsupport::readFile(dir_ + "/stdout.txt");
  const auto handles = databaseHandles(out, err);
  EXPECT_EQ(handles.connected, row.connected) << out;
  EXPECT_EQ(handles.closed, row.closed) << err;
  EXPECT_EQ(handles.poolsClosed, static_cast<int>(row.closed.size())) << err;
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, StartUpFailure,
    ::testing::Values(
        // The handshake: nothing has started, nothing is closed.
        Row{"KeyFileCorrupt",
            Auth::corruptKey,
            {},
            "\"Auth Init\"=\"auth init unable to decode PEM block\"",
            0,
            {},
            {}},
        Row{"ServerRefusesTheKey",
            Auth::refuses,
            {},
            "\"Auth Connect\"=\"auth connect: auth open server response: 403\"",
            0,
            {},
            {}},
        // The handles are only made here; a type nobody serves ends start-up before any connection.
        Row{"DefaultDbOfUnknownType",
            Auth::serves,
            [](nlohmann::json& d) { d["pg_default_db"]["type"] = "mysql"; },
            "\"unable to initialize default db\"=\"dbi default init fail: db type mysql not "
            "configurable\"",
            0,
            {},
            {}},
        Row{"AlertsDbOfUnknownType",
            Auth::serves,
            [](nlohmann::json& d) { d["pg_alerts_db"]["type"] = "mysql"; },
            "\"unable to initialize alerts db\"=\"dbi alerts init fail: db type mysql not "
            "configurable\"",
            0,
            {},
            {}},
        // The broker record names no protocol the broker library speaks: the handles' close runs,
        // with nothing connected yet to close.
        Row{"BrokerProtocolUnknown",
            Auth::serves,
            [](nlohmann::json& d) { d["alert_mqtt_client"]["protocol"] = "carrier-pigeon"; },
            "\"mqClient init\"=\"mqtt init: ",
            0,
            {},
            {}},
        // The alerts database refuses the password after the default one was connected: the topic
        // streams' close disconnects from the broker, and the handles' close closes the default
        // connection that the table manager made before it failed.
        Row{"AlertsDbRefusesThePassword",
            Auth::serves,
            [](nlohmann::json& d) { d["pg_alerts_db"]["config"]["password"] = "wrong"; },
            "\"Table Manager Init\"=\"alert db connect: ",
            1,
            {"default"},
            {"default"}},
        // Both databases connected, then the document lacks the alerts init script.
        Row{"AlertsInitScriptMissing",
            Auth::serves,
            [](nlohmann::json& d) { d["pg_alerts_db"]["config"].erase("init_script"); },
            "\"Table Manager Init\"=\"tablemanager init: alert init script not found in response "
            "body\"",
            1,
            {"default", "alerts"},
            {"alerts", "default"}},
        // The SMS account does not own the number: the table manager's close disconnects both
        // databases (in its order), the handles' close then finds nothing left.
        Row{"SmsNumberNotOwned",
            Auth::serves,
            [](nlohmann::json& d) { d["sms_client"]["from_number"] = "+15550002000"; },
            "\"smsClient init\"=\"phone number +15550002000 is not listed by the account ACsite\"",
            1,
            {"default", "alerts"},
            {"default", "alerts"}},
        Row{"SmsGatewayRefusesTheToken",
            Auth::serves,
            [](nlohmann::json& d) { d["sms_client"]["token"] = "wrong"; },
            "\"smsClient init\"=",
            1,
            {"default", "alerts"},
            {"default", "alerts"}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
