// The program running on a site of its own (the test run's databases and broker, the stand-ins),
// with its portal on a known port, and the steps tests of the whole program share: raise an alert,
// find its page, answer it, stop the program cleanly.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/installed/installed.hpp"
#include "tests/support/postgres/postgres.hpp"
#include "tests/support/process/process.hpp"

namespace testsupport {

inline constexpr const char* kFargoNorth = "3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161";
inline constexpr const char* kMaja = "+17015550101";  // seeded: Beekeeper over Fargo, may acknowledge
inline constexpr const char* kMajaId = "0e5f2c1a-8b3d-4f6e-9a7b-1c2d3e4f5a6b";

inline std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

using namespace std::chrono_literals;

class RunningSite : public Installed {
 protected:
  // Starts the program on a site of its own, with the portal on a known port, and waits until it
  // has started.
  // `launcher`, when given, runs the program (a command and its options, "--" and the program's
  // own command line follow); `env` adds environment settings.
  void startSite(const std::vector<std::string>& launcher = {},
                 const std::map<std::string, std::string>& env = {}) {
    server_ = startAuthServer(siteDocument(&db_));
    ASSERT_TRUE(server_);
    auto o = siteOptions(*server_);
    if (!launcher.empty()) {
      std::vector<std::string> args(launcher.begin() + 1, launcher.end());
      args.push_back("--");
      args.push_back(o.program);
      args.insert(args.end(), o.args.begin(), o.args.end());
      o.program = launcher.front();
      o.args = std::move(args);
    }
    portalPort_ = testsupport::free_loopback_port();
    o.env["ALERT_CLIENT_PORTAL_ADDR"] = "127.0.0.1:" + std::to_string(portalPort_);
    for (const auto& [name, value] : env) o.env[name] = value;
    client_ = std::make_unique<testsupport::Process>(o);
    ASSERT_TRUE(waitForLog(logPath(), "initialization=complete", 60s)) << log();
  }

  // The program is still running, and ends cleanly when asked to.
  void expectCleanStop() {
    ASSERT_TRUE(client_);
    ASSERT_FALSE(client_->wait(0ms).has_value()) << "the program ended on its own\n" << log();
    client_->signal(SIGTERM);
    EXPECT_EQ(client_->wait(60s), 0) << log();
  }

  // Publishes a critical alert of Fargo North 1 whose message is its own, so that no paging under
  // way takes it for a repeat; returns its id.
  std::string raise(const std::string& message, const std::string& hive = kFargoNorth) {
    char id[40];
    std::snprintf(id, sizeof id, "d0000000-0000-4000-8000-%012d", ++alerts_);
    publishOn("site/alerts", alertPayload(id, "E101", message, hive));
    return id;
  }

  // The code of the first page that Maja received for the alert with this message; empty when
  // none reaches her within the limit.
  std::string pageCode(const std::string& message, std::chrono::seconds limit = 60s) {
    return codeSentTo(kMaja, "MESSAGE: [E101] " + message + "\n", limit);
  }

  struct Paged {
    std::string id;
    std::string code;
  };

  // Raises an alert and checks that it is stored with the code that Maja was paged.
  void expectPaged(const std::string& message, Paged* paged = nullptr) {
    const auto id = raise(message);
    const auto code = pageCode(message);
    ASSERT_EQ(code.size(), 6u) << message << "\n" << log();
    EXPECT_EQ(testsupport::Postgres::shared().scalar(db_, "SELECT sms_code FROM protected.alerts WHERE id = '" + id + "'"),
              code);
    if (paged != nullptr) *paged = {id, code};
  }

  // Maja answers a page with its code: she is thanked, and the alert is hers.
  void expectAcknowledged(const Paged& paged) {
    publishOn("site/sms/reply", nlohmann::json{{"From", kMaja}, {"To", kSiteNumber}, {"Body", paged.code}}.dump());
    const std::string thanks = "Thank you for acknowledging " + paged.code + " and responding to this issue.";
    bool thanked = false;
    for (int i = 0; i < 600 && !thanked; ++i) {
      for (const auto& m : gateway_->messages()) thanked = thanked || (m.to == kMaja && m.body == thanks);
      if (!thanked) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(thanked) << paged.code << "\n" << log();
    // The acknowledgement is written before the thanks go out.
    EXPECT_EQ(testsupport::Postgres::shared().scalar(
                  db_, "SELECT ack_user::text FROM protected.alerts WHERE id = '" + paged.id + "'"),
              kMajaId);
  }

  // Publishes alerts of an unknown error code on the alerts topic until one of them is dropped with
  // its record, that is until the program hears the topic again.
  bool hearsAlertsAgain() {
    return hearsAlerts([&] { return log(); });
  }

  std::unique_ptr<authserver::Server> server_;
  std::unique_ptr<testsupport::Process> client_;
  std::string db_;
  int portalPort_ = 0;
  int alerts_ = 0;
};

}  // namespace testsupport
