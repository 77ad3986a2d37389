// The installed program against what a hive's broker account can publish on the alerts topic: the
// account sits in a field unit anyone can open, and the hive id inside a payload is not tied to
// it. Whatever such an account publishes, the other hives' critical alerts are stored and paged.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cmd/client/running_site.hpp"
#include "tests/support/postgres/postgres_env.hpp"
#include "tests/support/process/process.hpp"

namespace {

const auto* const kPostgres =
    ::testing::AddGlobalTestEnvironment(new testsupport::PostgresEnvironment);

using namespace std::chrono_literals;
using testsupport::alertPayload;
using testsupport::broker;
using testsupport::kFargoNorth;
using testsupport::kMaja;
using testsupport::publishOn;

constexpr const char* kFargoNorth2 = "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";

// mosquitto_pub with further options, to the test run's broker.
testsupport::ProcessOptions mosquittoPub(std::vector<std::string> args) {
  testsupport::ProcessOptions pub;
  pub.program = "/usr/bin/mosquitto_pub";
  pub.args = {"-h", testsupport::Mosquitto::host(), "-p", std::to_string(broker().port()), "-q",
              "1"};
  pub.args.insert(pub.args.end(), args.begin(), args.end());
  return pub;
}

// What the refusal records of the log told for `what`, summed, and in how many records.
struct Told {
  std::uint64_t count = 0;
  std::size_t records = 0;
};
Told told(const std::string& log, const std::string& what) {
  Told t;
  const std::regex record("\"payloads refused\"=\"([^\"]*)\"");
  const std::regex part(what + " ([0-9]+)");
  for (auto r = std::sregex_iterator(log.begin(), log.end(), record); r != std::sregex_iterator();
       ++r) {
    const auto text = (*r)[1].str();
    std::smatch m;
    if (!std::regex_search(text, m, part)) continue;
    ++t.records;
    t.count += std::stoull(m[1].str());
  }
  return t;
}

class HiveAttack : public testsupport::RunningSite {
 protected:
  [[nodiscard]] std::optional<std::string> column(const std::string& id,
                                                  const std::string& col) const {
    return testsupport::Postgres::shared().scalar(
        db_, "SELECT " + col + " FROM protected.alerts WHERE id = '" + id + "'");
  }
  bool stored(const std::string& id, std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (column(id, "1")) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

// Two warnings that carry a critical alert's classified message, from the same hive, are not its
// repeats: no escalation acknowledges the critical alert, and it keeps paging.
TEST_F(HiveAttack, TwoWarningsWithACriticalAlertsMessageDoNotSilenceIt) {
  ASSERT_NO_FATAL_FAILURE(startSite({}, {{"ALERT_CLIENT_PAGE_INTERVAL", "1s"}}));
  const auto critical = raise("brood too hot");
  const auto code = pageCode("brood too hot");
  ASSERT_EQ(code.size(), 6u) << log();
  for (const auto* id :
       {"d1000000-0000-4000-8000-000000000001", "d1000000-0000-4000-8000-000000000002"}) {
    publishOn("site/alerts", alertPayload(id, "warning", "[E101] brood too hot", kFargoNorth));
    ASSERT_TRUE(stored(id, 30s)) << id << "\n" << log();
  }
  EXPECT_EQ(column("d1000000-0000-4000-8000-000000000002", "alert_level"), "warning");
  const auto seen = sentTo(kMaja).size();
  const auto later = nextTo(
      kMaja, seen,
      [&](const std::string& body) {
        return body.find("LEVEL: critical\n") != std::string::npos &&
               body.find("Please respond with " + code) != std::string::npos;
      },
      30s);
  EXPECT_TRUE(later) << testsupport::ackOf(db_, critical) << "\n" << log();
  EXPECT_EQ(testsupport::ackOf(db_, critical), "-/-/-");
  expectCleanStop();
}

// One hive account floods the alerts topic with 300 payloads of 1 MB, each with an unknown level
// (the error code is its whole megabyte): every genuine critical alert another hive raises
// meanwhile is stored and paged. The flood is refused before it is buffered, counted in few
// records, and no line of the log holds what it sent.
TEST_F(HiveAttack, AFloodOfLargePayloadsLosesNoOtherHivesAlert) {
  ASSERT_NO_FATAL_FAILURE(startSite());
  const auto dir = testsupport::makeTempDir("flood");
  const auto file = dir + "/flood";
  {
    std::ofstream out(file);
    for (int i = 0; i < 300; ++i) {
      char id[40];
      std::snprintf(id, sizeof id, "f0000000-0000-4000-8000-%012d", i);
      out << alertPayload(id, std::string(1 << 20, 'X'), "junk", kFargoNorth2) << "\n";
    }
  }
  auto flood = mosquittoPub({"-t", "site/alerts", "-l"});
  flood.args.insert(flood.args.begin(), flood.program);
  const auto command = [&] {
    std::string c;
    for (const auto& a : flood.args) c += "'" + a + "' ";
    return c + "< '" + file + "'";
  }();
  testsupport::ProcessOptions shell;
  shell.program = "/bin/sh";
  shell.args = {"-c", command};
  testsupport::Process flooding(shell);
  std::vector<std::string> genuine;
  for (int i = 0; i < 5; ++i) {
    genuine.push_back(raise("genuine " + std::to_string(i)));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(flooding.wait(120s), 0);
  for (std::size_t i = 0; i < genuine.size(); ++i) {
    EXPECT_EQ(pageCode("genuine " + std::to_string(i)).size(), 6u) << i << "\n" << log();
    EXPECT_TRUE(column(genuine[i], "sms_code")) << i;
  }
  expectCleanStop();
  testsupport::removeTree(dir);
  const auto text = log();
  const auto refused = told(text, "alerts too_large");
  EXPECT_EQ(refused.count, 300u) << text.substr(0, 4096);
  EXPECT_LE(refused.records, 2u) << "one record a minute, and the rest at the stop";
  EXPECT_LT(text.size(), std::size_t{1} << 20) << "the log holds no megabyte of the flood";
}

// A retained message on the alerts topic, which the broker replays at every subscription, is
// ignored, and an alert naming no hive the database knows is refused; both are counted and told in
// the refusal records, and a live alert after them is paged.
TEST_F(HiveAttack, ARetainedAlertAndOneOfAnUnknownHiveAreNotStored) {
  const std::string retained = "d2000000-0000-4000-8000-000000000001";
  ASSERT_EQ(
      testsupport::runToEnd(mosquittoPub({"-r", "-t", "site/alerts", "-m",
                                          alertPayload(retained, "E101", "replayed", kFargoNorth)}),
                            30s),
      0);
  ASSERT_NO_FATAL_FAILURE(startSite());
  // Taken away again (the program has subscribed), for the other tests of this run.
  EXPECT_EQ(testsupport::runToEnd(mosquittoPub({"-r", "-n", "-t", "site/alerts"}), 30s), 0);
  const auto unknown = raise("from no hive", "e0000000-0000-4000-8000-0000000000e9");
  expectPaged("after the replay");
  EXPECT_EQ(column(retained, "1"), std::nullopt);
  EXPECT_EQ(column(unknown, "1"), std::nullopt);
  expectCleanStop();
  EXPECT_EQ(told(log(), "alerts retained").count, 1u) << log();
  EXPECT_EQ(told(log(), "alerts unknown_hive").count, 1u) << log();
}

}  // namespace
