// Several installed copies of the program on one site, as an operator runs them for standby: the
// same key, accepted by the same central server's stand-in; the same configuration document
// (the alerts database's port aside, for a copy that reaches that database through a proxy, which
// then has a stand-in of its own serving that document); the same databases and broker. Each
// copy lives in a folder of its own (its program, key and log), with its own portal and
// operations ports, its own page interval, and its own SMS gateway stand-in holding the site's
// account, so that every text tells which copy sent it.
//
//   const int a = addCopy("3s"), b = addCopy("3s", Through::proxy);
//   start(a);
//   ASSERT_TRUE(logged(a, "role=active"));
//   const auto id = raise("brood too hot");
//   const auto first = waitPage("brood too hot", [](const Page& p) { return p.attempt == 1; });
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/installed/installed.hpp"
#include "tests/support/installed/rawhttp.hpp"
#include "tests/support/mosquitto/mosquitto.hpp"
#include "tests/support/postgres/postgres.hpp"
#include "tests/support/process/process.hpp"
#include "tests/support/tcpproxy/tcpproxy.hpp"
#include "tools/authserver/authserver.hpp"
#include "tools/smsgateway/smsgateway.hpp"

namespace testsupport {

using namespace std::chrono_literals;
using SystemTime = std::chrono::system_clock::time_point;

// The seeded site (db/seed.sql).
inline constexpr const char* kFargoNorth1 = "3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161";
inline constexpr const char* kMajaPhone = "+17015550101";  // Beekeeper over Fargo, may acknowledge
inline constexpr const char* kMajaUser = "0e5f2c1a-8b3d-4f6e-9a7b-1c2d3e4f5a6b";
inline constexpr const char* kChidiPhone = "+17015550102";  // Site Manager over every hive

// A critical alert's pages: the first batch, "Attempt 2" to "Attempt 6", then "FINAL Attempt".
inline constexpr int kFinalAttempt = 7;

// One page of an alert as an employee (Maja, unless told) received it.
struct Page {
  int copy = -1;    // the copy whose gateway sent it
  int attempt = 0;  // 1 for the first batch, 2 to 6 for "Attempt n", kFinalAttempt for the last
  std::string code;
  SystemTime at;    // when the gateway took it
  std::string body;
};

// Which attempt a page's text names.
inline int attemptOf(const std::string& body) {
  if (body.find("\nFINAL Attempt\n") != std::string::npos) return kFinalAttempt;
  const auto at = body.find("\nAttempt ");
  if (at == std::string::npos) return 1;
  return std::atoi(body.c_str() + at + 9);
}

// When a record of the log was written (its "time=" field, local time with its offset).
inline std::optional<SystemTime> recordTime(const std::string& record) {
  const auto at = record.find("time=");
  if (at == std::string::npos) return std::nullopt;
  const char* text = record.c_str() + at + 5;
  std::tm tm{};
  int millis = 0;
  int used = 0;
  if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d.%3d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &millis, &used) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  int offsetMinutes = 0;
  if (text[used] == '+' || text[used] == '-') {
    int hours = 0;
    int minutes = 0;
    if (std::sscanf(text + used + 1, "%2d:%2d", &hours, &minutes) != 2) return std::nullopt;
    offsetMinutes = (text[used] == '-' ? -1 : 1) * (hours * 60 + minutes);
  }
  return std::chrono::system_clock::from_time_t(::timegm(&tm)) - std::chrono::minutes(offsetMinutes) +
         std::chrono::milliseconds(millis);
}

class SiteCopies : public ::testing::Test {
 protected:
  enum class Through { direct, proxy };

  struct Copy {
    std::string dir;
    std::string interval;  // ALERT_CLIENT_PAGE_INTERVAL
    std::map<std::string, std::string> env;  // further settings (ALERT_CLIENT_MQTT_SESSION)
    std::unique_ptr<smsgateway::Server> gateway;
    std::unique_ptr<TcpProxy> alertsDb;          // in front of its alerts database, when it has one
    std::unique_ptr<authserver::Server> ownAuth;  // serving the document that names the proxy
    std::string trusted;                          // the stand-ins' authorities
    std::unique_ptr<Process> process;
    int portalPort = 0;
    int opsPort = 0;
    std::size_t logFrom = 0;  // the log's size when the copy was last started
    std::string logPath() const { return dir + "/log/alertClient.log"; }
  };

  void SetUp() override {
    dir_ = makeTempDir("alert-site");
    document_ = siteDocument(&db_);
    ProcessOptions keygen;
    keygen.program = "/usr/bin/ssh-keygen";
    keygen.args = {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", dir_ + "/client"};
    ASSERT_EQ(runToEnd(keygen, 30s), 0) << "client key";
    auth_ = startAuth(document_, dir_ + "/auth-ca.pem");
    ASSERT_TRUE(auth_);
  }

  void TearDown() override {
    for (auto& c : copies_) c->process.reset();
    copies_.clear();
    auth_.reset();
    removeTree(dir_);
  }

  // A copy of the program on the site, not started yet; its index.
  int addCopy(const std::string& pageInterval, Through alertsDb = Through::direct) {
    namespace fs = std::filesystem;
    const int i = static_cast<int>(copies_.size());
    auto c = std::make_unique<Copy>();
    c->dir = dir_ + "/copy" + std::to_string(i);
    c->interval = pageInterval;
    fs::create_directories(c->dir + "/keys");
    fs::copy_file(builtProgram(), c->dir + "/alert-client");
    fs::copy_file(dir_ + "/client", c->dir + "/keys/client");
    fs::permissions(c->dir + "/keys/client", fs::perms::owner_read | fs::perms::owner_write);

    smsgateway::Options go;
    go.ca_out = c->dir + "/sms-ca.pem";
    auto g = smsgateway::Server::start(go);
    if (!g.ok()) {
      ADD_FAILURE() << g.error().message;
      return i;
    }
    c->gateway = std::move(*g);
    c->gateway->setAccounts({{"ACsite", "SKsite", "sms-token-s3cr3t", {{"PNsite", kSite, "in-use"}}}});

    const authserver::Server* auth = auth_.get();
    if (alertsDb == Through::proxy) {
      c->alertsDb = std::make_unique<TcpProxy>(Postgres::shared().port());
      auto document = document_;
      document["pg_alerts_db"]["port"] = std::to_string(c->alertsDb->port());
      c->ownAuth = startAuth(document, c->dir + "/auth-ca.pem");
      if (!c->ownAuth) return i;
      auth = c->ownAuth.get();
    }
    c->trusted = c->dir + "/trusted.pem";
    {
      std::ofstream out(c->trusted);
      out << readFile(auth->caFile()) << readFile(c->gateway->caFile());
    }
    authURL_.push_back(auth->baseURL());
    copies_.push_back(std::move(c));
    return i;
  }

  // Starts the copy (again), without waiting for it.
  void launch(int i) {
    auto& c = *copies_.at(static_cast<std::size_t>(i));
    c.logFrom = readFile(c.logPath()).size();
    c.portalPort = free_loopback_port();
    c.opsPort = free_loopback_port();
    ProcessOptions o;
    o.program = c.dir + "/alert-client";
    o.cwd = c.dir;
    o.stdout_path = c.dir + "/stdout.txt";
    o.stderr_path = c.dir + "/stderr.txt";
    o.env["ALERT_CLIENT_AUTH_URL"] = authURL_.at(static_cast<std::size_t>(i));
    o.env["ALERT_CLIENT_SMS_URL"] = c.gateway->baseURL();
    o.env["ALERT_CLIENT_CA_FILE"] = c.trusted;
    o.env["ALERT_CLIENT_PORTAL_ADDR"] = "127.0.0.1:" + std::to_string(c.portalPort);
    o.env["ALERT_CLIENT_METRICS_ADDR"] = "127.0.0.1:" + std::to_string(c.opsPort);
    o.env["ALERT_CLIENT_PAGE_INTERVAL"] = c.interval;
    for (const auto& [name, value] : c.env) o.env[name] = value;
    c.process = std::make_unique<Process>(o);
  }

  // Starts the copy (again) and waits until it has started, in whichever role.
  void start(int i) {
    launch(i);
    ASSERT_TRUE(logged(i, "initialization=complete")) << logs();
  }

  // Sends the copy a signal and waits for its end; its exit status as Process::wait gives it.
  std::optional<int> stop(int i, int sig) {
    auto& c = *copies_.at(static_cast<std::size_t>(i));
    if (!c.process) return std::nullopt;
    c.process->signal(sig);
    const auto status = c.process->wait(60s);
    c.process.reset();
    return status;
  }

  [[nodiscard]] Copy& copy(int i) const { return *copies_.at(static_cast<std::size_t>(i)); }
  [[nodiscard]] bool running(int i) const {
    auto& c = copy(i);
    return c.process && !c.process->wait(0ms).has_value();
  }

  // The copy's log since it was last started.
  [[nodiscard]] std::string log(int i) const {
    const auto text = readFile(copy(i).logPath());
    return text.size() > copy(i).logFrom ? text.substr(copy(i).logFrom) : std::string();
  }
  // The tail of every copy's whole log, for failure messages.
  [[nodiscard]] std::string logs() const {
    std::string out;
    for (std::size_t i = 0; i < copies_.size(); ++i) {
      const auto text = readFile(copies_[i]->logPath());
      out += "---- copy " + std::to_string(i) + " ----\n" +
             (text.size() > 16000 ? "…" + text.substr(text.size() - 16000) : text);
    }
    return out;
  }
  // Waits until the copy's log since its last start holds `text`.
  [[nodiscard]] bool logged(int i, const std::string& text, std::chrono::seconds limit = 60s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (log(i).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  // The role the copy took first since its last start ("active" or "standby"), once it has logged
  // one within the limit; empty otherwise.
  [[nodiscard]] std::string role(int i, std::chrono::seconds limit = 60s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto text = log(i);
      const auto active = text.find("role=active");
      const auto standby = text.find("role=standby");
      if (active != std::string::npos || standby != std::string::npos) return active < standby ? "active" : "standby";
      if (std::chrono::steady_clock::now() > deadline) return "";
      std::this_thread::sleep_for(50ms);
    }
  }
  // The first record since the copy's last start that holds every one of `parts`.
  [[nodiscard]] std::optional<std::string> record(int i, const std::vector<std::string>& parts) const {
    std::istringstream lines(log(i));
    for (std::string line; std::getline(lines, line);) {
      if (std::all_of(parts.begin(), parts.end(),
                      [&](const std::string& p) { return line.find(p) != std::string::npos; })) {
        return line;
      }
    }
    return std::nullopt;
  }

  // Publishes a critical alert of Fargo North 1 whose message is its own; its id.
  std::string raise(const std::string& message) {
    char id[40];
    std::snprintf(id, sizeof id, "d0000000-0000-4000-8000-%012d", ++alerts_);
    publishOn("site/alerts", alertPayload(id, "E101", message, kFargoNorth1));
    return id;
  }

  // Every page Maja (or another employee) has received for the alert with this message, from any
  // copy, oldest first.
  [[nodiscard]] std::vector<Page> pages(const std::string& message, const std::string& phone = kMajaPhone) const {
    const std::string marker = "MESSAGE: [E101] " + message + "\n";
    const std::string ask = "Please respond with ";
    std::vector<Page> out;
    for (std::size_t i = 0; i < copies_.size(); ++i) {
      for (const auto& m : copies_[i]->gateway->messages()) {
        const auto asked = m.body.find(ask);
        if (m.direction != "outbound-api" || m.to != phone || m.body.find(marker) == std::string::npos ||
            asked == std::string::npos) {
          continue;
        }
        out.push_back({static_cast<int>(i), attemptOf(m.body), m.body.substr(asked + ask.size(), 6), m.at, m.body});
      }
    }
    std::stable_sort(out.begin(), out.end(), [](const Page& a, const Page& b) { return a.at < b.at; });
    return out;
  }
  // The first of those pages that `pick` takes, once it has come within the limit.
  [[nodiscard]] std::optional<Page> waitPage(const std::string& message, const std::function<bool(const Page&)>& pick,
                                             std::chrono::seconds limit = 60s,
                                             const std::string& phone = kMajaPhone) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& p : pages(message, phone)) {
        if (pick(p)) return p;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
  }
  // The pages of the message in the order they went out, for failure messages: each as
  // "attempt@copy +seconds since the first (code)".
  [[nodiscard]] std::string describe(const std::string& message) const {
    const auto all = pages(message);
    std::string out;
    for (const auto& p : all) {
      char since[32];
      std::snprintf(since, sizeof since, " +%.2fs (", std::chrono::duration<double>(p.at - all.front().at).count());
      out += (out.empty() ? "" : ", ") + std::to_string(p.attempt) + "@" + std::to_string(p.copy) + since + p.code + ")";
    }
    return out.empty() ? "no pages" : out;
  }

  // The texts a copy's gateway has sent to `phone` with exactly this body.
  [[nodiscard]] std::size_t sent(int i, const std::string& phone, const std::string& body) const {
    std::size_t n = 0;
    for (const auto& m : copy(i).gateway->messages()) {
      n += m.direction == "outbound-api" && m.to == phone && m.body == body ? 1 : 0;
    }
    return n;
  }

  // Maja answers with a code.
  static void reply(const std::string& code) {
    publishOn("site/sms/reply", nlohmann::json{{"From", kMajaPhone}, {"To", kSite}, {"Body", code}}.dump());
  }
  // The copy that thanked Maja for acknowledging with this code, once one has within the limit.
  [[nodiscard]] std::optional<int> thankedFor(const std::string& code, std::chrono::seconds limit = 30s) const {
    const std::string thanks = "Thank you for acknowledging " + code + " and responding to this issue.";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (std::size_t i = 0; i < copies_.size(); ++i) {
        if (sent(static_cast<int>(i), kMajaPhone, thanks) > 0) return static_cast<int>(i);
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
  }

  // Text that is no code, from Chidi, until a copy answers it (the reply topic is heard); which
  // copy answered. Replies published before a copy subscribes are lost by design (clean
  // sessions), hence the repeats.
  [[nodiscard]] std::optional<int> answersReplies(std::chrono::seconds limit = 30s) const {
    const std::string unknown = "Unknown alert code.  Contact Corvanta";
    std::vector<std::size_t> before;
    for (std::size_t i = 0; i < copies_.size(); ++i) before.push_back(sent(static_cast<int>(i), kChidiPhone, unknown));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      publishOn("site/sms/reply", nlohmann::json{{"From", kChidiPhone}, {"To", kSite}, {"Body", "probe"}}.dump());
      for (int j = 0; j < 30; ++j) {
        for (std::size_t i = 0; i < copies_.size(); ++i) {
          if (sent(static_cast<int>(i), kChidiPhone, unknown) > before[i]) return static_cast<int>(i);
        }
        std::this_thread::sleep_for(50ms);
      }
    }
    return std::nullopt;
  }

  // Alerts of an unknown error code until a copy drops one with its record (the alerts topic is
  // heard); which copy dropped it.
  [[nodiscard]] std::optional<int> takesAlerts(std::chrono::seconds limit = 30s) const {
    const std::string dropped = "handleAlert ReconfigureAlert";
    const auto count = [&](int i) {
      const auto text = log(i);
      std::size_t n = 0;
      for (auto at = text.find(dropped); at != std::string::npos; at = text.find(dropped, at + 1)) ++n;
      return n;
    };
    std::vector<std::size_t> before;
    for (std::size_t i = 0; i < copies_.size(); ++i) before.push_back(count(static_cast<int>(i)));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      publishOn("site/alerts", nlohmann::json{{"id", "e0000000-0000-4000-8000-000000000001"},
                                              {"level", "X999"},
                                              {"message", "probe"},
                                              {"time", "2024-03-07T20:30:00Z"},
                                              {"hive_id", kFargoNorth1}}
                                   .dump());
      for (int j = 0; j < 20; ++j) {
        for (std::size_t i = 0; i < copies_.size(); ++i) {
          if (count(static_cast<int>(i)) > before[i]) return static_cast<int>(i);
        }
        std::this_thread::sleep_for(50ms);
      }
    }
    return std::nullopt;
  }

  // An alert's acknowledgement as "ack/ack_user/comments", "-" for nothing.
  [[nodiscard]] std::string ackOf(const std::string& id) const { return testsupport::ackOf(db_, id); }
  [[nodiscard]] std::optional<std::string> value(const std::string& sql) const {
    return Postgres::shared().scalar(db_, sql);
  }

  // One GET on a copy's portal or operations port.
  struct Answer {
    int status = 0;
    std::string head;
    std::string body;
  };
  static Answer get(int port, const std::string& target) {
    const auto raw = portalRequest(port, target);
    Answer a;
    if (raw.size() > 12) a.status = std::atoi(raw.substr(9, 3).c_str());
    const auto end = raw.find("\r\n\r\n");
    a.head = raw.substr(0, end);
    if (end != std::string::npos) a.body = raw.substr(end + 4);
    return a;
  }
  // A sample of the copy's metrics ("name{labels}" as written); nothing when it is not exposed.
  [[nodiscard]] std::optional<double> metric(int i, const std::string& series) const {
    std::istringstream lines(get(copy(i).opsPort, "/metrics").body);
    for (std::string line; std::getline(lines, line);) {
      if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ') {
        return std::stod(line.substr(series.size() + 1));
      }
    }
    return std::nullopt;
  }

  // Reads `done` until it holds, within the limit; its last reading.
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  static constexpr const char* kSite = "+15550001000";

  std::string db_;

 private:
  std::unique_ptr<authserver::Server> startAuth(const nlohmann::json& document, const std::string& caOut) {
    authserver::Options so;
    so.ca_out = caOut;
    auto server = authserver::Server::start(so);
    if (!server.ok()) {
      ADD_FAILURE() << server.error().message;
      return nullptr;
    }
    (*server)->setDocument(document.dump());
    if (!(*server)->authorize(readFile(dir_ + "/client.pub")).ok()) {
      ADD_FAILURE() << "client key";
      return nullptr;
    }
    return std::move(*server);
  }

  std::string dir_;
  nlohmann::json document_;
  std::unique_ptr<authserver::Server> auth_;
  std::vector<std::string> authURL_;
  std::vector<std::unique_ptr<Copy>> copies_;
  int alerts_ = 0;
};

}  // namespace testsupport
