// The surroundings of a site, for tests of the managers against the real parts: a fresh copy of
// the seeded alerts database on the private PostgreSQL with its alert store, the topic streams on
// the test run's private mosquitto (one broker connection shared by every test of the executable,
// closed once they have all run), the SMS gateway stand-in over HTTPS holding the site's account,
// and the SMS manager started on them.
//
//   class Paging : public testsupport::Site { ... };
//   TEST_F(Paging, X) {
//     runSite("UPDATE ...", [&]() -> task::Task<> {
//       co_await publishAlert(json);                 // as a hive does
//       co_await reply("+17015550101", "123456");    // as the central side does
//       EXPECT_EQ(co_await nextTo("+17015550101", 0), "...");
//     });
//   }
//
// The seed's hives, employees and roles are in db/seed.sql; the constants below name the ones
// tests use most.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/client/sms/sms.hpp"
#include "cmd/client/store/store.hpp"
#include "cmd/client/topics/topics.hpp"
#include "internal/db/handle.hpp"
#include "tests/support/loop/loop.hpp"
#include "tests/support/mqtt/testing.hpp"
#include "tests/support/sqlrunner/sqlrunner.hpp"
#include "tests/support/tcpproxy/tcpproxy.hpp"
#include "tools/smsgateway/smsgateway.hpp"

namespace testsupport {

// The site's gateway account.
inline constexpr const char* kSiteSid = "ACsite";
inline constexpr const char* kSiteNumber = "+15550001000";
inline constexpr const char* kSiteToken = "site-token-s3cr3t";

// Seeded employees (country code and phone).
inline constexpr const char* kMajaPhone = "+17015550101";  // Beekeeper over Fargo, may acknowledge
inline constexpr const char* kChidiPhone =
    "+17015550102";  // Site Manager everywhere, may acknowledge
inline constexpr const char* kJonasPhone =
    "+491715550103";                                        // Beekeeper over Berlin, never welcomed
inline constexpr const char* kAnnaPhone = "+491715550104";  // Observer of Berlin Dach, may not
inline constexpr const char* kStranger = "+15559990000";    // nobody's phone

class Site : public ::testing::Test {
 protected:
  // Starts the gateway stand-in with the site's account; SMS manager settings point at it, with
  // no pause in a send.
  void SetUp() override;
  // Stops the gateway and removes the test's folder.
  void TearDown() override;

  // Runs body on the event loop with a fresh alerts database (`setup` run on it first, as the
  // application role), its store, the shared topic streams and the SMS manager (`sms`, on `own`
  // streams when given; a manager that fails to start fails the test). Closes the SMS manager and
  // drops the store afterwards.
  void runSite(const std::string& setup, const std::function<task::Task<>()>& body,
               const sms::Streams* own = nullptr);

  static smsgw::Client siteClient();
  // The shared streams; started by runSite.
  static std::shared_ptr<topics::TopicStreams> streams() { return mq_; }
  [[nodiscard]] static sms::Streams smsStreams();

  // Publishes as the hives (alerts) and the central side (replies, account updates) do.
  static task::Task<> publishAlert(const std::string& payload);
  static task::Task<> reply(const std::string& from, const std::string& body);
  static task::Task<> publishSmsUpdate(const std::string& payload);

  // SQL on the test's database as the application role; a failure throws.
  void sql(const std::string& text) const;
  [[nodiscard]] std::optional<std::string> scalar(const std::string& text) const;

  // The texts the gateway has sent (through its REST interface) to `to`, oldest first.
  [[nodiscard]] std::vector<std::string> sentTo(const std::string& to) const;
  // Every text the gateway has sent so far.
  [[nodiscard]] std::size_t sentCount() const;
  // The next text to `to` after the `before` already sent; empty when none came within 15 s.
  task::Task<std::string> nextTo(const std::string& to, std::size_t before) const;
  // Waits (15 s at most) until `times` records of the manager's logger hold `part`.
  task::Task<bool> logged(const std::string& part, std::size_t times = 1) const;

  std::string dir_;
  std::unique_ptr<smsgateway::Server> gateway;
  // Set before runSite: the store then reaches the database through `dbProxy`, which a test cuts
  // to make the database fail (the test's own SQL goes straight to the server).
  bool dbThroughProxy = false;
  std::unique_ptr<TcpProxy> dbProxy;
  sms::Settings smsSettings;
  std::string db;
  std::shared_ptr<db::Handle> dbi;
  std::unique_ptr<HandleRunner> runner;
  std::shared_ptr<mqtttest::CaptureSink> storeSink = std::make_shared<mqtttest::CaptureSink>();
  logging::Logger storeLog{storeSink};
  // The store's settings (its clock among them); set before runSite.
  store::StoreSettings storeSettings;
  std::unique_ptr<store::AlertStore> store;
  // The records of the managers under test.
  std::shared_ptr<mqtttest::CaptureSink> sink = std::make_shared<mqtttest::CaptureSink>();
  std::shared_ptr<logging::Logger> logger = std::make_shared<logging::Logger>(sink);
  std::shared_ptr<sms::SMSManager> sms;

  static constexpr const char* kBrokerName = "site";
  static constexpr const char* kAlertsTopic = "site/alerts";
  static constexpr const char* kReplyTopic = "site/sms/reply";
  static constexpr const char* kUpdateTopic = "site/sms/update";

 private:
  static task::Task<bool> startStreams();
  static task::Task<> publish(const char* topic, const std::string& payload);

  static inline std::shared_ptr<topics::TopicStreams> mq_;
  // Closes the shared streams once every test has run, before the event loop is gone.
  struct CloseStreams : ::testing::Environment {
    void TearDown() override;
  };
  static inline const ::testing::Environment* const kCloseStreams =
      ::testing::AddGlobalTestEnvironment(new CloseStreams);
};

}  // namespace testsupport
