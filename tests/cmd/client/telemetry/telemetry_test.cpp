#include "cmd/client/telemetry/telemetry.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Whatever level a hive sends, or the site's tables give, the series it is counted in has a name
// of the site's topics or "other", and no label value longer than kLabelLimit.
TEST(LevelLabels, OutsideLevelsCountUnderTopicsOrOtherAndAreCut) {
  const std::string longTopic(100, 't');
  telemetry::setTopics({"critical", "warning", longTopic});
  const std::string umlauts = std::string(63, 'u') + "\xc3\xbc";  // the ü would end at 65
  struct Case {
    std::string level;
    std::string sent;        // the label of alerts_received
    std::string classified;  // the label of alerts_stored
  };
  const std::vector<Case> cases = {
      {"critical", "critical", "critical"},
      {"E101", "other", "E101"},
      {std::string(1 << 20, 'x'), "other", std::string(64, 'x')},
      {longTopic, std::string(64, 't'), std::string(64, 't')},
      {umlauts, "other", std::string(63, 'u')},
  };
  auto& m = telemetry::metrics();
  for (const auto& c : cases) {
    m.alerts_received(c.level).inc();
    m.alerts_stored(c.level).inc();
    if (c.sent == "other") {
      EXPECT_EQ(&m.alerts_received(c.level), &m.alerts_received("no topic"))
          << c.level.substr(0, 80);
    }
  }
  const auto text = telemetry::scrape();
  for (const auto& c : cases) {
    EXPECT_NE(text.find("alert_client_alerts_received_total{level=\"" + c.sent + "\"}"),
              std::string::npos)
        << c.sent;
    EXPECT_NE(text.find("alert_client_alerts_stored_total{level=\"" + c.classified + "\"} 1\n"),
              std::string::npos)
        << c.classified;
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    EXPECT_LE(line.size(), 200u) << line.substr(0, 200);

  // The topics are replaced whole: a level no longer among them is "other" from then on.
  telemetry::setTopics({"warning"});
  EXPECT_EQ(&m.alerts_received("critical"), &m.alerts_received("E101"));
  EXPECT_NE(&m.alerts_received("warning"), &m.alerts_received("E101"));
}

}  // namespace
