// The operations listener of the installed program: every counter moves when its event happens,
// Prometheus's own tools read the exposition, and readiness follows the broker connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cmd/client/running_site.hpp"
#include "tests/support/installed/rawhttp.hpp"
#include "tests/support/process/process.hpp"
#include "tests/support/tcpproxy/tcpproxy.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::kMaja;

// An answer split into its status and body.
struct Reply {
  int status = 0;
  std::string body;
};

Reply get(int port, const std::string& target) {
  const auto raw = testsupport::portalRequest(port, target, "Connection: close\r\n");
  Reply r;
  if (raw.size() > 12) r.status = std::atoi(raw.substr(9, 3).c_str());
  if (auto at = raw.find("\r\n\r\n"); at != std::string::npos) r.body = raw.substr(at + 4);
  return r;
}

// The samples of an exposition by series ("name{labels}" as written).
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  out += "\nexit " + std::to_string(::pclose(p));
  return out;
}

class Operations : public testsupport::RunningSite {
 protected:
  // The program on its site with its broker behind `proxy` and the operations listener on a known
  // port.
  void start(testsupport::TcpProxy& proxy) {
    server_ = startAuthServer(testsupport::siteDocument(&db_, proxy.port()));
    ASSERT_TRUE(server_);
    auto o = siteOptions(*server_);
    portalPort_ = testsupport::free_loopback_port();
    opsPort_ = testsupport::free_loopback_port();
    o.env["ALERT_CLIENT_PORTAL_ADDR"] = "127.0.0.1:" + std::to_string(portalPort_);
    o.env["ALERT_CLIENT_METRICS_ADDR"] = "127.0.0.1:" + std::to_string(opsPort_);
    client_ = std::make_unique<testsupport::Process>(o);
    ASSERT_TRUE(testsupport::waitForLog(logPath(), "initialization=complete", 60s)) << log();
  }

  std::map<std::string, double> scrape() { return samples(get(opsPort_, "/metrics").body); }

  int opsPort_ = 0;
};

TEST_F(Operations, EveryCounterMovesWithItsEventAndPrometheusReadsThem) {
  testsupport::TcpProxy proxy(testsupport::broker().port());
  start(proxy);
  ASSERT_TRUE(waitFor([&] { return get(opsPort_, "/readyz").status == 200; }, 30s))
      << get(opsPort_, "/readyz").body << log();
  EXPECT_EQ(get(opsPort_, "/healthz").status, 200);
  // The portal's routes are not the listener's, and the listener's are not the portal's.
  EXPECT_EQ(get(opsPort_, "/static/form.html").status, 404);
  EXPECT_EQ(get(portalPort_, "/metrics").status, 404);

  // The first count of the open alerts makes the label sets of every level of protected.topics,
  // events or none.
  ASSERT_TRUE(waitFor([&] { return scrape().count("alert_client_alerts_open{level=\"critical\"}") != 0; }, 30s))
      << get(opsPort_, "/metrics").body;
  const auto before = scrape();
  ASSERT_FALSE(before.empty());
  for (const auto* series :
       {"alert_client_alerts_open{level=\"maintenance\"}", "alert_client_alerts_stored_total{level=\"maintenance\"}",
        "alert_client_alerts_received_total{level=\"warning\"}", "alert_client_alerts_paged_total{level=\"info\"}",
        "alert_client_alerts_escalated_total{level=\"warning\"}",
        "alert_client_acknowledgement_seconds_count{level=\"warning\",route=\"sms\"}",
        "alert_client_acknowledgement_seconds_count{level=\"critical\",route=\"portal\"}",
        "alert_client_acknowledgement_seconds_count{level=\"info\",route=\"late_sms\"}"}) {
    EXPECT_EQ(before.count(series), 1U) << series;
  }
  const auto openCritical = before.at("alert_client_alerts_open{level=\"critical\"}");

  // The events: a payload that is no alert, an unknown code, a critical alert paged and answered,
  // a code nobody was sent, a portal request.
  testsupport::publishOn("site/alerts", "not json");
  testsupport::publishOn("site/alerts",
                         nlohmann::json{{"id", "e0000000-0000-4000-8000-000000000001"},
                                        {"level", "X999"},
                                        {"message", "probe"},
                                        {"time", "2024-03-07T20:30:00Z"},
                                        {"hive_id", testsupport::kFargoNorth}}
                             .dump());
  Paged paged;
  expectPaged("metrics probe", &paged);
  ASSERT_FALSE(paged.code.empty());
  const auto paging = scrape();
  EXPECT_EQ(paging.at("alert_client_pagings_open{phase=\"active\"}") -
                before.at("alert_client_pagings_open{phase=\"active\"}"),
            1)
      << get(opsPort_, "/metrics").body;
  // Stored and paged, the alert is open until the next count after its acknowledgement.
  EXPECT_TRUE(waitFor([&] { return scrape()["alert_client_alerts_open{level=\"critical\"}"] == openCritical + 1; }, 30s))
      << get(opsPort_, "/metrics").body;
  expectAcknowledged(paged);
  EXPECT_TRUE(waitFor([&] { return scrape()["alert_client_alerts_open{level=\"critical\"}"] == openCritical; }, 30s))
      << get(opsPort_, "/metrics").body;
  const auto reply = [&](const std::string& body) {
    testsupport::publishOn(
        "site/sms/reply",
        nlohmann::json{{"From", kMaja}, {"To", kSiteNumber}, {"Body", body}}.dump());
  };
  reply("999999");
  reply("START");
  EXPECT_EQ(get(portalPort_, "/api/entries").status, 200);

  // A portal login waits for its answer, which comes back as a reply to the login's phone.
  Reply login;
  std::thread browser([&] { login = get(portalPort_, "/api/auth?phone=(701)%20555-0101"); });
  EXPECT_TRUE(waitFor([&] { return scrape()["alert_client_portal_logins_waiting"] == 1; }, 30s));
  reply("YES");
  browser.join();
  EXPECT_EQ(login.status, 200) << login.body;

  // A warning level that is stored and paged by nobody: repeated twice within the hour, it is
  // escalated to "error" on its third arrival (the two earlier ones acknowledged by the
  // escalation), and as nobody receives errors there, the escalated one is not stored. Each is
  // published once the one before is stored.
  testsupport::Postgres::shared().exec(
      db_,
      "INSERT INTO protected.topics (name, sms_delivery) VALUES ('quiet-warning', false);"
      "INSERT INTO protected.error_codes (code, level) VALUES ('E299', 'quiet-warning');"
      "UPDATE protected.roles SET topics = topics || '{quiet-warning}' WHERE title = 'Site "
      "Manager';");
  for (int i = 0; i < 3; ++i) {
    const auto stored = [&] {
      return scrape()["alert_client_alerts_stored_total{level=\"quiet-warning\"}"];
    };
    const double was = stored();
    char id[40];
    std::snprintf(id, sizeof id, "f0000000-0000-4000-8000-%012d", i);
    testsupport::publishOn("site/alerts",
                           nlohmann::json{{"id", id},
                                          {"level", "E299"},
                                          {"message", "swarm warning for the metrics"},
                                          {"time", "2024-03-07T20:30:00Z"},
                                          {"hive_id", testsupport::kFargoNorth}}
                               .dump());
    if (i < 2) {
      ASSERT_TRUE(waitFor([&] { return stored() > was; }, 30s)) << log();
    }
  }

  // Event → series → at least this much more than before.
  const std::vector<std::pair<std::string, double>> expected = {
      {"alert_client_alerts_refused_total{reason=\"undecodable\"}", 1},
      {"alert_client_alerts_refused_total{reason=\"unknown_hive_or_code\"}", 1},
      // Error codes, known or not, are no topics.
      {"alert_client_alerts_received_total{level=\"other\"}", 2},
      {"alert_client_alerts_stored_total{level=\"critical\"}", 1},
      {"alert_client_alerts_paged_total{level=\"critical\"}", 1},
      {"alert_client_pages_sent_total", 1},
      {"alert_client_texts_sent_total{kind=\"page\"}", 1},
      {"alert_client_alert_first_page_seconds_count", 1},
      {"alert_client_alert_publish_to_first_page_seconds_count", 1},
      {"alert_client_replies_total{route=\"code\"}", 1},
      {"alert_client_acknowledgements_total{source=\"sms\"}", 1},
      {"alert_client_acknowledgement_seconds_count{level=\"critical\",route=\"sms\"}", 1},
      {"alert_client_acknowledgement_seconds_count{level=\"quiet-warning\",route=\"escalation\"}", 2},
      {"alert_client_log_records_total{level=\"ERROR\"}", 2},
      {"alert_client_log_records_total{level=\"INFO\"}", 1},
      {"alert_client_texts_sent_total{kind=\"confirmation\"}", 1},
      {"alert_client_replies_total{route=\"unknown_code\"}", 1},
      {"alert_client_texts_sent_total{kind=\"refusal\"}", 1},
      {"alert_client_portal_requests_total{route=\"/api/entries\",status=\"200\"}", 1},
      {"alert_client_portal_request_duration_seconds_count{route=\"/api/entries\"}", 1},
      {"alert_client_replies_total{route=\"keyword\"}", 1},
      {"alert_client_replies_total{route=\"portal\"}", 1},
      {"alert_client_texts_sent_total{kind=\"login\"}", 1},
      {"alert_client_alerts_escalated_total{level=\"quiet-warning\"}", 1},
      {"alert_client_acknowledgements_total{source=\"escalation\"}", 2},
      {"alert_client_alerts_refused_total{reason=\"nobody_to_page\"}", 1},
      {"alert_client_portal_requests_total{route=\"/api/auth\",status=\"200\"}", 1},
  };
  std::map<std::string, double> after;
  const auto moved = [&] {
    after = scrape();
    for (const auto& [series, delta] : expected) {
      const auto was = before.count(series) != 0 ? before.at(series) : 0.0;
      if (after.count(series) == 0 || after.at(series) - was < delta) return false;
    }
    return true;
  };
  if (!waitFor(moved, 30s)) {
    for (const auto& [series, delta] : expected) {
      const auto was = before.count(series) != 0 ? before.at(series) : 0.0;
      const auto now = after.count(series) != 0 ? after.at(series) : -1.0;
      EXPECT_GE(now - was, delta) << series;
    }
  }
  // Acknowledged: the paging is no longer open. Its code, answered again now, is a late one.
  EXPECT_TRUE(waitFor(
      [&] {
        return scrape().at("alert_client_pagings_open{phase=\"active\"}") ==
               before.at("alert_client_pagings_open{phase=\"active\"}");
      },
      30s));
  const auto lateBefore = scrape()["alert_client_replies_total{route=\"late_code\"}"];
  const auto lateAcksBefore = scrape()["alert_client_texts_sent_total{kind=\"confirmation\"}"];
  reply(paged.code);
  EXPECT_TRUE(waitFor(
      [&] { return scrape()["alert_client_replies_total{route=\"late_code\"}"] > lateBefore; },
      30s));
  EXPECT_TRUE(waitFor(
      [&] {
        return scrape()["alert_client_texts_sent_total{kind=\"confirmation\"}"] > lateAcksBefore;
      },
      30s));
  // The same critical alert raised again while its paging is active is closed by the system.
  const auto systemBefore = scrape()["alert_client_acknowledgements_total{source=\"system\"}"];
  expectPaged("metrics duplicate");
  raise("metrics duplicate");
  EXPECT_TRUE(waitFor(
      [&] {
        return scrape()["alert_client_acknowledgements_total{source=\"system\"}"] > systemBefore;
      },
      30s))
      << log();
  // Figures read at scrape time.
  const auto figures = scrape();
  for (const auto* series :
       {"alert_client_broker_connected{client=", "alert_client_db_connections{handle=",
        "alert_client_db_duration_seconds_count{handle=",
        "alert_client_topic_payloads_buffered{stream=\"alerts\"}", "process_start_time_seconds",
        "alert_client_build_info{version=", "process_open_fds", "process_max_fds",
        "alert_client_ready{part=\"broker\"}"}) {
    EXPECT_NE(figures.lower_bound(series), figures.end()) << series;
    EXPECT_EQ(figures.lower_bound(series)->first.rfind(series, 0), 0U) << series;
  }

  // Prometheus's checker takes the exposition as it is.
  const auto text = get(opsPort_, "/metrics").body;
  const std::string file = dir_ + "/metrics.txt";
  std::ofstream(file) << text;
  if (::access("/usr/bin/promtool", X_OK) == 0) {
    const auto checked = run("/usr/bin/promtool check metrics < " + file + " 2>&1");
    EXPECT_NE(checked.find("exit 0"), std::string::npos) << checked;
  } else {
    ADD_FAILURE() << "promtool is not installed";
  }

  // A real Prometheus scrapes the listener, and its query API has the pages sent.
  if (::access("/usr/bin/prometheus", X_OK) == 0) {
    const int promPort = testsupport::free_loopback_port();
    const std::string promDir = dir_ + "/prometheus";
    std::filesystem::create_directories(promDir + "/data");
    std::ofstream(promDir + "/prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n"
        << "  - job_name: alert-client\n    static_configs:\n      - targets: ['127.0.0.1:"
        << opsPort_ << "']\n";
    testsupport::ProcessOptions po;
    po.program = "/usr/bin/prometheus";
    po.args = {"--config.file=" + promDir + "/prometheus.yml",
               "--storage.tsdb.path=" + promDir + "/data",
               "--web.listen-address=127.0.0.1:" + std::to_string(promPort)};
    po.cwd = promDir;
    po.stdout_path = promDir + "/stdout.txt";
    po.stderr_path = promDir + "/stderr.txt";
    testsupport::Process prometheus(po);
    std::string answer;
    const bool read = waitFor(
        [&] {
          // Pages of the duplicate's paging may still be going out: compared with the listener's
          // figure at each try.
          const auto sent = scrape().at("alert_client_pages_sent_total");
          answer = get(promPort, "/api/v1/query?query=alert_client_pages_sent_total").body;
          auto j = nlohmann::json::parse(answer, nullptr, false);
          if (j.is_discarded() || j.value("status", "") != "success") return false;
          const auto& result = j["data"]["result"];
          return !result.empty() && std::stod(result[0]["value"][1].get<std::string>()) == sent;
        },
        60s);
    EXPECT_TRUE(read) << answer;
  } else {
    ADD_FAILURE() << "prometheus is not installed";
  }

  // Readiness reads the broker connection: cut, it names the broker; back, it is ready again.
  proxy.cut();
  Reply ready;
  EXPECT_TRUE(waitFor(
      [&] {
        ready = get(opsPort_, "/readyz");
        return ready.status == 503 && ready.body.find("broker: not connected") != std::string::npos;
      },
      30s))
      << ready.status << " " << ready.body;
  EXPECT_EQ(scrape()["alert_client_ready{part=\"broker\"}"], 0);
  proxy.restore();
  EXPECT_TRUE(waitFor([&] { return get(opsPort_, "/readyz").status == 200; }, 60s))
      << get(opsPort_, "/readyz").body;
  EXPECT_EQ(scrape()["alert_client_ready{part=\"broker\"}"], 1);
  const auto reconnected = scrape();
  double reconnections = 0;
  for (auto it = reconnected.lower_bound("alert_client_broker_reconnections_total{");
       it != reconnected.end() &&
       it->first.rfind("alert_client_broker_reconnections_total{", 0) == 0;
       ++it) {
    reconnections += it->second;
  }
  EXPECT_GE(reconnections, 1);

  expectCleanStop();
}

}  // namespace
