// The employee console (/static/console/) in headless chromium against the installed program: the
// program runs as an operator starts it, beside the test run's PostgreSQL and mosquitto, the
// central server's stand-in and the SMS gateway's stand-in, whose replies (typed on its phone page
// or posted to its reply endpoint) reach the program over the broker as a real gateway's do.
// Hives raise the alerts here; console_page_test.py drives the browsers and checks the page, the
// database and the logs, and ends by stopping the program while a login waits.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/cmd/client/running_site.hpp"
#include "tests/support/postgres/postgres_env.hpp"

namespace {

const auto* const kPostgres =
    ::testing::AddGlobalTestEnvironment(new testsupport::PostgresEnvironment);

using namespace std::chrono_literals;
using testsupport::Postgres;

constexpr const char* kFargo2 = "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
constexpr const char* kBerlinDach = "b2c3d4e5-f607-4819-a2b3-c4d5e6f70819";
constexpr const char* kBerlinGarten = "c0ffee00-1234-4abc-8def-0123456789ab";

std::string minutesAgo(int minutes) {
  const std::time_t t = std::time(nullptr) - minutes * 60;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

class ConsolePage : public testsupport::RunningSite {
 protected:
  // The gateway's stand-in publishes the replies it is given on the site's reply topic, as the
  // central side delivers a real gateway's.
  void startGateway() {
    smsgateway::Options go;
    go.ca_out = dir_ + "/sms-ca.pem";
    go.mqtt_uri = "tcp://" + testsupport::Mosquitto::host() + ":" +
                  std::to_string(testsupport::broker().port());
    go.reply_topic = "site/sms/reply";
    auto g = smsgateway::Server::start(go);
    ASSERT_TRUE(g.ok()) << g.error().message;
    gateway_ = std::move(*g);
    gateway_->setAccounts({{"ACsite", "SKsite", kSmsToken, {{"PNsite", kSiteNumber, "in-use"}}}});
  }

  void alert(const std::string& id, const std::string& level, const std::string& message,
             const char* hive, int minutes) {
    testsupport::publishOn("site/alerts", nlohmann::json{{"id", id},
                                                         {"level", level},
                                                         {"message", message},
                                                         {"time", minutesAgo(minutes)},
                                                         {"hive_id", hive}}
                                              .dump());
  }
};

TEST_F(ConsolePage, LoginAlertsAcknowledgeRefusalExpiryInChromium) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  ASSERT_NO_FATAL_FAILURE(startSite());

  // The seeded site's open alerts: Maja (Beekeeper over Fargo: critical, warning) sees the four of
  // Fargo; Anna (Observer of Berlin Dach: info, warning, may not acknowledge) the two of Berlin
  // Dach; nobody of them the one of Berlin Garten.
  alert("c0000000-0000-4000-8000-000000000001", "E101", "brood chamber too hot",
        testsupport::kFargoNorth, 20);
  alert("c0000000-0000-4000-8000-000000000002", "E205", "weight dropped sharply",
        testsupport::kFargoNorth, 5);
  alert("c0000000-0000-4000-8000-000000000003", "E102", "hive tipped over", kFargo2, 12);
  alert("c0000000-0000-4000-8000-000000000004", "E207", "battery low", kFargo2, 40);
  alert("c0000000-0000-4000-8000-000000000005", "E205", "weight dropped on the roof", kBerlinDach,
        8);
  alert("c0000000-0000-4000-8000-000000000006", "E300", "lid opened", kBerlinDach, 3);
  alert("c0000000-0000-4000-8000-000000000007", "E101", "garden hive too hot", kBerlinGarten, 1);
  auto session = Postgres::shared().session(db_);
  const auto stored = [&] { return session->scalar("SELECT count(*) FROM protected.alerts"); };
  for (int i = 0; i < 600 && stored() != "7"; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(stored(), "7") << log();

  const std::string artefacts = CONSOLE_PAGE_ARTEFACTS;
  std::filesystem::create_directories(artefacts);
  auto& pg = Postgres::shared();
  testsupport::ProcessOptions test;
  test.program = "/usr/bin/python3";
  const std::vector<std::pair<std::string, std::string>> options = {
      {"--base-url", "http://127.0.0.1:" + std::to_string(portalPort_)},
      {"--gateway-url", gateway_->baseURL()},
      {"--gateway-ca", gateway_->caFile()},
      {"--broker-port", std::to_string(testsupport::broker().port())},
      {"--log", logPath()},
      {"--program-output", dir_ + "/stdout.txt"},
      {"--program-output", dir_ + "/stderr.txt"},
      {"--program-pid", std::to_string(client_->pid())},
      {"--artefacts", artefacts},
  };
  test.args = {CONSOLE_PAGE_SCRIPT};
  for (const auto& [option, value] : options) {
    test.args.push_back(option);
    test.args.push_back(value);
  }
  // The database reaches the script through the environment, as psql reads it.
  test.env = {{"PGHOST", pg.host()},
              {"PGPORT", std::to_string(pg.port())},
              {"PGUSER", pg.user()},
              {"PGPASSWORD", pg.password()},
              {"PGDATABASE", db_}};
  test.stdout_path = dir_ + "/test.out";
  test.stderr_path = dir_ + "/test.err";
  const auto status = testsupport::runToEnd(test, 360s);
  const std::string output =
      testsupport::readFile(test.stdout_path) + testsupport::readFile(test.stderr_path);
  std::cout << output;
  ASSERT_TRUE(status.has_value()) << "the browser test did not end in time";
  ASSERT_EQ(*status, 0) << "the browser test failed\n" << output << "\n" << log();

  // The script ended by stopping the program while a login waited: it closed cleanly.
  EXPECT_EQ(client_->wait(60s), 0) << log();
}

}  // namespace
