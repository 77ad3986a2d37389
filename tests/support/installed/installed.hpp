// The program as an operator installs it: a copy of the built binary in a folder of its own,
// started as a process beside the test run's PostgreSQL and broker, the central server's and the
// SMS gateway's stand-ins. Tests drive it only through its real interfaces.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/mosquitto/mosquitto.hpp"
#include "tests/support/process/process.hpp"
#include "tools/authserver/authserver.hpp"
#include "tools/smsgateway/smsgateway.hpp"

namespace testsupport {

// The test run's broker, shared by the tests of one executable.
Mosquitto& broker();

// The built program, which a test copies into the folder it installs it in.
std::string builtProgram();

// Waits until the file at `path` holds `text`; false when it does not within the limit.
bool waitForLog(const std::string& path, const std::string& text, std::chrono::seconds limit);

// The configuration document of a site whose databases and broker are the test run's own; the
// broker is reached on brokerPort when it is given (a stand-in in front of the broker). The site's
// topics are "site/alerts", "site/tables", "site/sms/reply", "site/sms/update" and
// "site/db/update"; its SMS account is the one Installed gives the gateway's stand-in.
nlohmann::json siteDocument(std::string* alertsDb = nullptr, int brokerPort = 0);

// Publishes a payload on one of the site's topics straight to the test run's broker (QoS 1).
void publishOn(const std::string& topic, const std::string& payload);

// Publishes an update script straight to the test run's broker.
void publishDbUpdate(const std::string& script);

// An alert as a hive publishes it: `level` is the hive's error code, the time 2024-03-07 20:30 UTC.
std::string alertPayload(const std::string& id, const std::string& level, const std::string& message,
                         const std::string& hive);

// Publishes alerts of an unknown error code on the site's alerts topic until the program whose
// log `log` returns drops one with its record, that is until it takes the topic; false when it
// does not within about 45 s.
bool hearsAlerts(const std::function<std::string()>& log);

// An alert's acknowledgement in the database `db` as "ack/ack_user/comments", "-" for nothing;
// "no row" when there is no such alert.
std::string ackOf(const std::string& db, const std::string& id);

class Installed : public ::testing::Test {
 protected:
  static constexpr const char* kSiteNumber = "+15550001000";
  static constexpr const char* kSmsToken = "sms-token-s3cr3t";

  void SetUp() override;
  void TearDown() override;

  // How to start the copy: no server reachable, the portal on a free loopback port.
  ProcessOptions options(std::vector<std::string> args = {});
  std::string logPath() const { return dir_ + "/log/alertClient.log"; }
  std::string log() const;

  // The central server's stand-in handing out `document`, with a client key of its own that the
  // server knows; nothing on a failure (reported to the test).
  std::unique_ptr<authserver::Server> startAuthServer(const nlohmann::json& document);
  // The site's surroundings: the authorization stand-in, and the SMS gateway's stand-in (started
  // on first use, kept in gateway_) holding the site's account; the program trusts both
  // stand-ins' authorities from one file.
  ProcessOptions siteOptions(const authserver::Server& server);

  // The texts the gateway's stand-in has sent to `phone`, oldest first.
  std::vector<smsgateway::Message> sentTo(const std::string& phone) const;
  // The first text to `phone` after its first `seen` ones that `pick` takes (given the body);
  // nothing when none comes within the limit.
  template <typename Pick>
  std::optional<smsgateway::Message> nextTo(const std::string& phone, std::size_t seen, Pick pick,
                                            std::chrono::seconds limit = std::chrono::seconds(30)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto texts = sentTo(phone);
      for (std::size_t i = seen; i < texts.size(); ++i) {
        if (pick(texts[i].body)) return texts[i];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
  // The code asked for in the first page sent to `phone` whose text holds `marker`; empty when
  // none has gone out within the limit.
  std::string codeSentTo(const std::string& phone, const std::string& marker,
                         std::chrono::seconds limit = std::chrono::seconds(60)) const;

  std::unique_ptr<smsgateway::Server> gateway_;
  std::string dir_;
  std::string work_;
};

}  // namespace testsupport
