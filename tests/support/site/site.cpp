/*
 * Sets up a complete site around an SMSManager: a gateway server for each test, a new database for
 * each runSite() call, and a broker with its topic streams shared by the tests of the process.
 * runSite() builds the parts in order of dependence, runs the test's coroutine on the event loop
 * and takes them down again. Within the body, a test publishes messages to the broker, then waits
 * on the gateway's message list or the captured log to see the effect.
 */
#include "tests/support/site/site.hpp"

#include <nlohmann/json.hpp>

#include "internal/db/registry.hpp"
#include "tests/support/mosquitto/mosquitto.hpp"
#include "tests/support/postgres/postgres_env.hpp"
#include "tests/support/process/process.hpp"

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// Registered when the program loads, before the tests run, so the PostgreSQL server is stopped at
// the end of the run.
const auto* const kPostgres = ::testing::AddGlobalTestEnvironment(new PostgresEnvironment);

// Created on first use and kept for the rest of the process, so its port stays valid for the
// shared streams.
Mosquitto& broker() {
  static Mosquitto b;
  return b;
}

}  // namespace

void Site::SetUp() {
  dir_ = makeTempDir("site");
  smsgateway::Options o;
  o.ca_out = dir_ + "/ca.pem";
  auto g = smsgateway::Server::start(o);
  ASSERT_TRUE(g.ok()) << g.error().message;
  gateway = std::move(*g);
  // The account id, key, token and number must match those in siteClient().
  gateway->setAccounts({{kSiteSid, "SKsite", kSiteToken, {{"PNsite", kSiteNumber, "in-use"}}}});
  smsSettings.gateway.base_url = gateway->baseURL();
  smsSettings.gateway.ca_file = gateway->caFile();
  smsSettings.gateway.pause = 0ms;
}

void Site::TearDown() {
  gateway.reset();
  dbProxy.reset();
  removeTree(dir_);
}

void Site::runSite(const std::string& setup, const std::function<task::Task<>()>& body,
                   const sms::Streams* own) {
  db = Postgres::shared().freshAlertsDb();
  // Runs before the manager is created, so the manager starts on a database already holding the
  // test's rows.
  if (!setup.empty()) sql(setup);
  db::Settings fast;
  fast.retry_wait = 10ms;
  // Each fresh database has a new name, so the record's name is new for each run too, for example
  // "site_alerts_3".
  auto config = Postgres::shared().config("site_" + db, db);
  // Only the code under test goes through the proxy; sql() and scalar() keep talking to the server
  // directly.
  if (dbThroughProxy) {
    dbProxy = std::make_unique<TcpProxy>(Postgres::shared().port());
    config.Port = std::to_string(dbProxy->port());
  }
  auto h = db::open(config, fast);
  ASSERT_TRUE(h.ok()) << h.error().message;
  dbi = *h;
  runner = std::make_unique<HandleRunner>(dbi);
  store = std::make_unique<store::AlertStore>(*runner, storeLog, storeSettings);
  runLoop(
      [&]() -> task::Task<> {
        auto st = co_await dbi->Connect();
        CO_ASSERT_TRUE(st.ok()) << st.error().message;
        // Must come before smsStreams(), which dereferences mq_.
        CO_ASSERT_TRUE(co_await startStreams());
        const sms::Streams in = own != nullptr ? *own : smsStreams();
        auto made =
            co_await sms::SMSManager::create(logger, in, *store, siteClient(), smsSettings);
        // A failed creation is recorded without leaving the coroutine, so the store and runner
        // below are still released.
        if (made.ok()) {
          sms = *made;
          co_await body();
          co_await sms->Close();
        } else {
          ADD_FAILURE() << made.error().message;
        }
        // The store was built on a reference to the runner, so it goes first, and both go before
        // the databases are closed.
        store.reset();
        runner.reset();
      },
      180s);
  db::closeAll();
}

smsgw::Client Site::siteClient() {
  smsgw::Client c;
  c.Sid = kSiteSid;
  c.Key = "SKsite";
  c.Token = kSiteToken;
  c.FromNumber = kSiteNumber;
  c.Name = "site";
  return c;
}

sms::Streams Site::smsStreams() {
  return {mq_->stream(topics::Stream::sms_reply).get(),
          mq_->stream(topics::Stream::sms_update).get()};
}

task::Task<bool> Site::startStreams() {
  // Streams outlive a single test, so later tests reuse them. A failed Init leaves mq_ empty and
  // the next call tries again.
  if (mq_) co_return true;
  mq::ClientConfig cfg{
      kBrokerName,
      "tcp",
      Mosquitto::host(),
      std::to_string(broker().port()),
      "",
      "site",
      "pw",
      {{"alerts", kAlertsTopic}, {"sms_reply", kReplyTopic}, {"sms_update", kUpdateTopic}}};
  auto obj = co_await topics::TopicStreams::Init(mqtttest::sharedLogger(), cfg);
  EXPECT_TRUE(obj.ok()) << obj.error().message;
  if (obj.ok()) mq_ = *obj;
  co_return obj.ok();
}

void Site::CloseStreams::TearDown() {
  if (!mq_) return;
  // Close() is a coroutine and the tests' loop has stopped by now, so it gets a run of its own.
  runLoop([]() -> task::Task<> { co_await mq_->Close(); });
  mq_.reset();
}

task::Task<> Site::publish(const char* topic, const std::string& payload) {
  // Looks the broker up by the name startStreams() puts in its configuration, so the streams must
  // be up first.
  auto st = co_await mq::mgrInit(nullptr)->broker(kBrokerName)->Publish(topic, payload);
  EXPECT_TRUE(st.ok()) << st.error().message;
}

task::Task<> Site::publishAlert(const std::string& payload) {
  co_await publish(kAlertsTopic, payload);
}

task::Task<> Site::reply(const std::string& from, const std::string& body) {
  // Built by the JSON library, so quotes and line breaks in the body are escaped.
  const auto payload = nlohmann::json{{"From", from}, {"To", kSiteNumber}, {"Body", body}}.dump();
  co_await publish(kReplyTopic, payload);
}

task::Task<> Site::publishSmsUpdate(const std::string& payload) {
  co_await publish(kUpdateTopic, payload);
}

void Site::sql(const std::string& text) const { Postgres::shared().exec(db, text); }

std::optional<std::string> Site::scalar(const std::string& text) const {
  return Postgres::shared().scalar(db, text);
}

std::vector<std::string> Site::sentTo(const std::string& to) const {
  std::vector<std::string> out;
  for (const auto& m : gateway->messages()) {
    // The gateway's list can hold other directions as well; only messages sent out through its API
    // count.
    if (m.direction == "outbound-api" && m.to == to) out.push_back(m.body);
  }
  return out;
}

std::size_t Site::sentCount() const {
  std::size_t n = 0;
  for (const auto& m : gateway->messages()) n += m.direction == "outbound-api" ? 1 : 0;
  return n;
}

// Take before as sentTo(to).size() ahead of the action: with 2 messages there, this waits for a
// third and returns the one at index 2. After 15 seconds without it, the result is an empty
// string.
task::Task<std::string> Site::nextTo(const std::string& to, std::size_t before) const {
  const bool came = co_await mqtttest::eventually([&] { return sentTo(to).size() > before; }, 15s);
  co_return came ? sentTo(to)[before] : std::string();
}

task::Task<bool> Site::logged(const std::string& part, std::size_t times) const {
  // Succeeds on at least that many records, so extra ones do not fail it.
  co_return co_await mqtttest::eventually([&] { return sink->count({part}) >= times; }, 15s);
}

}  // namespace testsupport
