// The program's own figures in the exposition: acknowledgement times by level and route, the
// levels made before their first event, the open alerts only while counted, the log's records and
// the process's descriptors; and Prometheus's checker takes the whole text.
#include "cmd/client/telemetry/telemetry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/logging/logging.hpp"

namespace {

using namespace std::chrono_literals;

// The samples of an exposition by series ("name{labels}" as written).
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The last space is the split, because a label value may itself hold spaces; what follows it
    // is read as the number.
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// Scrapes anew at each call and gives -1 for a series that is not in the text, which tells a
// missing series from one standing at 0.
double sample(const std::string& series) {
  const auto all = samples(telemetry::scrape());
  const auto it = all.find(series);
  return it == all.end() ? -1 : it->second;
}

std::string bucket(const std::string& level, const std::string& route, const std::string& le) {
  return "alert_client_acknowledgement_seconds_bucket{level=\"" + level + "\",route=\"" + route +
         "\",le=\"" + le + "\"}";
}

// Buckets are cumulative: a time counts in each bucket whose bound is at least as large, so a 1 at
// `within` and a 0 at `beyond` pin it between the two. For example, 45 minutes is 2700 s plus the
// moment that passes before the call, so it misses "2700" and lands in "3600"; 25 hours is 90000
// s, past 86400, and needs "+Inf".
TEST(Telemetry, AcknowledgementTimesFallInTheirBucketsByLevelAndRoute) {
  const auto now =
      std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  struct Case {
    std::string_view route;
    const char* level;
    std::chrono::sys_time<std::chrono::nanoseconds> received;
    const char* within;  // the smallest bound the time is at most
    const char* beyond;  // the bound below it, which it exceeds
  };
  // Each pair of route and level stands here once, and no other test in the file uses these
  // levels, so the buckets are compared with plain 1 and 0, not with a difference.
  const std::vector<Case> cases = {
      {telemetry::ack::sms, "test-critical", now - 45min, "3600", "2700"},
      {telemetry::ack::portal, "test-critical", now - 25h, "+Inf", "86400"},
      {telemetry::ack::late_sms, "test-warning", now - 3min, "300", "120"},
      // A hive's clock ahead of this one's: no negative time.
      {telemetry::ack::sms, "test-warning", now + 10min, "10", ""},
  };
  for (const auto& c : cases) {
    const std::string route(c.route);
    const double count = sample("alert_client_acknowledgements_total{source=\"" + route + "\"}");
    telemetry::acknowledged(c.route, c.level, c.received);
    // A counter not yet shown reads -1; raising that to 0 makes 1 the expected figure after its
    // first event.
    EXPECT_EQ(sample("alert_client_acknowledgements_total{source=\"" + route + "\"}"),
              std::max(count, 0.0) + 1)
        << route;
    EXPECT_EQ(sample(bucket(c.level, route, c.within)), 1) << route << " " << c.level;
    if (*c.beyond != '\0') {
      EXPECT_EQ(sample(bucket(c.level, route, c.beyond)), 0) << route << " " << c.level;
    }
  }
  // Counted only: no time observed.
  const double system = sample("alert_client_acknowledgements_total{source=\"system\"}");
  // Adds three at once. The series has to be shown before this call: were it missing, its -1 would
  // make the expected figure 2.
  telemetry::acknowledged(telemetry::ack::system, 3);
  EXPECT_EQ(sample("alert_client_acknowledgements_total{source=\"system\"}"), system + 3);
}

TEST(Telemetry, KnownLevelsAreShownAtZeroBeforeTheirFirstEvent) {
  const std::vector<std::string> levels = {"known-critical", "known-info"};
  // Absent beforehand, so the zero found for this series below comes from the two calls in
  // between.
  EXPECT_EQ(sample("alert_client_alerts_stored_total{level=\"known-info\"}"), -1);
  // The levels are the site's topics, the only levels counted under their own names.
  telemetry::setTopics(levels);
  telemetry::knowLevels(levels);
  for (const auto& level : levels) {
    for (const auto* family :
         {"alert_client_alerts_received_total", "alert_client_alerts_stored_total",
          "alert_client_alerts_escalated_total", "alert_client_alerts_paged_total"}) {
      EXPECT_EQ(sample(std::string(family) + "{level=\"" + level + "\"}"), 0)
          << family << " " << level;
    }
    for (const auto route : telemetry::kEmployeeRoutes) {
      EXPECT_EQ(sample("alert_client_acknowledgement_seconds_count{level=\"" + level +
                       "\",route=\"" + std::string(route) + "\"}"),
                0)
          << level << " " << route;
    }
  }
}

TEST(Telemetry, OpenAlertsAreShownOnlyWhileCounted) {
  // Searches the raw text, so not even a HELP or TYPE line of the family may be there. A test that
  // sets open alerts must therefore clear them again.
  EXPECT_EQ(telemetry::scrape().find("alert_client_alerts_open"), std::string::npos);
  telemetry::setOpenAlerts({{"critical", 3}, {"info", 0}});
  EXPECT_EQ(sample("alert_client_alerts_open{level=\"critical\"}"), 3);
  EXPECT_EQ(sample("alert_client_alerts_open{level=\"info\"}"), 0);
  // Each call replaces the whole set: "info" is not in the new one, so its series goes away
  // instead of keeping its 0.
  telemetry::setOpenAlerts({{"critical", 1}});
  EXPECT_EQ(sample("alert_client_alerts_open{level=\"critical\"}"), 1);
  EXPECT_EQ(sample("alert_client_alerts_open{level=\"info\"}"), -1);
  telemetry::clearOpenAlerts();
  EXPECT_EQ(telemetry::scrape().find("alert_client_alerts_open"), std::string::npos);
}

class Discard : public logging::Sink {
 public:
  void write(std::string_view) override {}
};

TEST(Telemetry, LogRecordsAreCountedByLevel) {
  logging::Logger log(std::make_shared<Discard>());
  // The counters outlive this logger and other tests may have logged, so only differences are
  // checked.
  const double info = sample("alert_client_log_records_total{level=\"INFO\"}");
  const double warn = sample("alert_client_log_records_total{level=\"WARN\"}");
  const double error = sample("alert_client_log_records_total{level=\"ERROR\"}");
  log.error("test", {{"step", "failed"}});
  log.error("test", {{"step", "failed again"}});
  log.warn("test");
  EXPECT_EQ(sample("alert_client_log_records_total{level=\"INFO\"}"), info);
  EXPECT_EQ(sample("alert_client_log_records_total{level=\"WARN\"}"), warn + 1);
  EXPECT_EQ(sample("alert_client_log_records_total{level=\"ERROR\"}"), error + 2);
}

TEST(Telemetry, DescriptorsOpenAndTheirLimit) {
  // All three figures come from a scrape, so a descriptor held by the scrape itself would count in
  // each and cancel out. No other thread may open or close descriptors meanwhile.
  const double before = sample("process_open_fds");
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sample("process_open_fds"), before + 1);
  ::close(fd);
  EXPECT_EQ(sample("process_open_fds"), before);
  rlimit l{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &l), 0);
  EXPECT_EQ(sample("process_max_fds"), static_cast<double>(l.rlim_cur));
}

TEST(Telemetry, PrometheusChecksTheWholeExposition) {
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_FAIL() << "promtool is not installed";
  telemetry::knowLevels(std::vector<std::string>{"lint-critical"});
  telemetry::acknowledged(telemetry::ack::portal, "lint-critical",
                          std::chrono::system_clock::now() - 10min);
  telemetry::setOpenAlerts({{"lint-critical", 2}});
  // mkstemp writes the chosen name over the X's, so this has to be a writable array.
  char path[] = "/tmp/telemetry_test.XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before promtool reads it.
  std::ofstream(path) << telemetry::scrape();
  // The open alerts are process-wide, and OpenAlertsAreShownOnlyWhileCounted expects none at its
  // start, in whatever order the tests run.
  telemetry::clearOpenAlerts();
  std::string out;
  FILE* p =
      ::popen(("/usr/bin/promtool check metrics < " + std::string(path) + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int status = ::pclose(p);
  ::unlink(path);
  EXPECT_EQ(status, 0) << out;
  // The command's 2>&1 brings promtool's remarks into `out`, so a remark fails the test even when
  // the exit status is 0.
  EXPECT_EQ(out, "") << out;
}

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
  // A received level keeps its name only if it is a topic; a stored one keeps it regardless. Both
  // are cut to 64 bytes, so the 100-byte topic shows as 64 t's. The umlaut level has 63 + 2 = 65
  // bytes: a cut at 64 would split the two-byte character, so it is dropped whole and 63 u's
  // remain.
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
      // The same address means the same counter: levels outside the topics share one, however many
      // different ones arrive.
      EXPECT_EQ(&m.alerts_received(c.level), &m.alerts_received("no topic"))
          << c.level.substr(0, 80);
    }
  }
  const auto text = telemetry::scrape();
  for (const auto& c : cases) {
    EXPECT_NE(text.find("alert_client_alerts_received_total{level=\"" + c.sent + "\"}"),
              std::string::npos)
        << c.sent;
    // The stored labels differ in all five cases, so each stands at exactly 1; "other" above
    // collects three cases, so only its presence is checked.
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
