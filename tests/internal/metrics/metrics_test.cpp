#include "internal/metrics/metrics.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Histogram, AnObservationOnABoundCountsInThatBucket) {
  const std::array<double, 3> bounds = {0.1, 1, 10};
  metrics::Histogram h(bounds);
  struct Case {
    double v;
    std::array<std::uint64_t, 4> cumulative;  // after this observation
  };
  const Case cases[] = {{0.1, {1, 1, 1, 1}},
                        {0.5, {1, 2, 2, 2}},
                        {10, {1, 2, 3, 3}},
                        {11, {1, 2, 3, 4}},
                        {-1, {2, 3, 4, 5}}};
  for (const auto& c : cases) {
    h.observe(c.v);
    for (std::size_t i = 0; i < 4; ++i)
      EXPECT_EQ(h.cumulative(i), c.cumulative[i]) << c.v << " bucket " << i;
  }
  EXPECT_EQ(h.count(), 5U);
  EXPECT_DOUBLE_EQ(h.sum(), 0.1 + 0.5 + 10 + 11 - 1);
}

TEST(Family, LabelSetsBeyondTheLimitShareTheOverflowSet) {
  metrics::Family<metrics::Counter, 1> f({"level"});
  std::vector<std::string> levels;
  for (std::size_t i = 0; i < metrics::kFamilySlots + 10; ++i)
    levels.push_back("E" + std::to_string(i));
  for (const auto& l : levels) f(l).inc();
  f(levels.front()).inc();  // a known set still finds its own metric
  f(levels.back()).inc();   // an unknown one the overflow's

  std::size_t sets = 0;
  std::uint64_t other = 0;
  std::uint64_t first = 0;
  f.each([&](const auto& values, const metrics::Counter& c) {
    ++sets;
    if (values[0] == "other") other = c.value();
    if (values[0] == "E0") first = c.value();
  });
  EXPECT_EQ(sets, metrics::kFamilySlots);
  EXPECT_EQ(first, 2U);
  EXPECT_EQ(other, 12U);  // the 11 levels that found no slot of their own, one of them twice
}

TEST(Family, UpdatesFromManyThreadsAreAllCounted) {
  metrics::Family<metrics::Counter, 2> f({"route", "status"});
  metrics::Histogram h(metrics::kLatencyBounds);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        f("/api/alerts", (i + t) % 2 == 0 ? "200" : "401").inc();
        h.observe(0.001);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f("/api/alerts", "200").value() + f("/api/alerts", "401").value(), 40000U);
  EXPECT_EQ(h.count(), 40000U);
}

TEST(Exposition, WritesTheTextFormat) {
  metrics::Exposition e;
  metrics::Family<metrics::Counter, 1> received({"level"}, {{"critical"}});
  received("warn\"ing\\\n").inc(3);
  e.counter("alert_client_alerts_received_total", "Alerts taken from the\nalerts topic.", received);
  e.gauge("alert_client_up", "Always one.", 1);
  const std::array<double, 2> bounds = {0.5, 2.5};
  metrics::Histogram h(bounds);
  h.observe(0.25);
  h.observe(3);
  e.histogram("alert_client_wait_seconds", "A wait.", h);
  EXPECT_EQ(e.text(),
            "# HELP alert_client_alerts_received_total Alerts taken from the\\nalerts topic.\n"
            "# TYPE alert_client_alerts_received_total counter\n"
            "alert_client_alerts_received_total{level=\"critical\"} 0\n"
            "alert_client_alerts_received_total{level=\"warn\\\"ing\\\\\\n\"} 3\n"
            "# HELP alert_client_up Always one.\n"
            "# TYPE alert_client_up gauge\n"
            "alert_client_up 1\n"
            "# HELP alert_client_wait_seconds A wait.\n"
            "# TYPE alert_client_wait_seconds histogram\n"
            "alert_client_wait_seconds_bucket{le=\"0.5\"} 1\n"
            "alert_client_wait_seconds_bucket{le=\"2.5\"} 1\n"
            "alert_client_wait_seconds_bucket{le=\"+Inf\"} 2\n"
            "alert_client_wait_seconds_sum 3.25\n"
            "alert_client_wait_seconds_count 2\n");
}

TEST(Exposition, NumbersReadBackAsWritten) {
  const std::pair<double, const char*> cases[] = {{0, "0"},
                                                  {42, "42"},
                                                  {-7, "-7"},
                                                  {0.0005, "0.0005"},
                                                  {1e300, "1e+300"},
                                                  {1.0 / 0.0, "+Inf"},
                                                  {-1.0 / 0.0, "-Inf"},
                                                  {0.1 + 0.2, "0.30000000000000004"},
                                                  {1797604746.5257149, "1797604746.5257149"},
                                                  {1e-7, "1e-07"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(metrics::formatValue(v), text);
}

// Prometheus's own checker accepts what the writer writes, labelled histograms included.
TEST(Exposition, PromtoolAcceptsIt) {
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  metrics::Exposition e;
  metrics::Family<metrics::Histogram, 1> latency({"handle"}, {{"alerts"}, {"default"}},
                                                 std::span<const double>(metrics::kLatencyBounds));
  latency("alerts").observe(0.002);
  e.histogram("alert_client_db_statement_duration_seconds",
              "Time from sending a statement to its result.", latency);
  metrics::Family<metrics::Gauge, 2> conns({"handle", "state"}, {{"alerts", "idle"}});
  e.gauge("alert_client_db_connections", "Pooled connections by state.", conns);
  e.counter("alert_client_pages_sent_total", "Pages the gateway accepted.", 5);

  char path[] = "/tmp/metrics_test_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const auto& text = e.text();
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  const std::string cmd = std::string("/usr/bin/promtool check metrics < ") + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int status = ::pclose(p);
  ::unlink(path);
  EXPECT_EQ(status, 0) << out << "\n" << text;
}

}  // namespace
