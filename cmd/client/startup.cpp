#include "cmd/client/startup.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/client/alerts/alerts.hpp"
#include "cmd/client/auth/auth.hpp"
#include "cmd/client/operations/operations.hpp"
#include "cmd/client/portal/portal.hpp"
#include "cmd/client/role/role.hpp"
#include "cmd/client/service/service.hpp"
#include "cmd/client/site/readiness.hpp"
#include "cmd/client/site/site.hpp"
#include "cmd/client/sms/sms.hpp"
#include "cmd/client/store/hivetime.hpp"
#include "cmd/client/telemetry/telemetry.hpp"
#include "cmd/client/tables/tables.hpp"
#include "cmd/client/topics/topics.hpp"
#include "internal/db/pg_handle.hpp"
#include "internal/db/registry.hpp"
#include "internal/task/task.hpp"

namespace client {

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

const char* signal_name(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

// The closes registered as start-up goes, and the one way a start-up step fails.
class StartUp {
 public:
  StartUp(std::shared_ptr<logging::Logger> logger, std::shared_ptr<service::Notifier> manager,
          bool logOnStderr)
      : logger_(std::move(logger)), manager_(std::move(manager)), logOnStderr_(logOnStderr) {}

  // Registered right after its component has started; they run the last registered first.
  void add(std::function<task::Task<>()> close) { closes_.push_back(std::move(close)); }
  task::Task<> runAll() {
    while (!closes_.empty()) {
      auto close = std::move(closes_.back());
      closes_.pop_back();
      co_await close();
    }
  }

  // A step failed and start-up ends: its one ERROR record, the same line on standard error
  // (where the journal takes it, unless the log already goes there) and as the service manager's
  // status; then the closes registered so far, and the barrier that lets the manager read the
  // status before the process ends.
  task::Task<> fail(logging::Attr what) {
    auto record = logger_->log(logging::Level::error, "main", {what});
    if (!logOnStderr_) logging::stderr_sink()->write(record);
    if (!record.empty() && record.back() == '\n') record.pop_back();
    co_await manager_->status(record);
    co_await runAll();
    co_await manager_->barrier();
  }

 private:
  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<service::Notifier> manager_;
  bool logOnStderr_;
  std::vector<std::function<task::Task<>()>> closes_;
};

// The topic streams' figures, read when a scrape comes; nothing once the streams are gone.
void addTopicSource(std::weak_ptr<topics::TopicStreams> streams) {
  telemetry::addSource([streams](metrics::Exposition& e) {
    auto t = streams.lock();
    if (!t) return;
    e.head("alert_client_topic_payloads_buffered", "Payloads waiting in a topic stream's buffer.", "gauge");
    for (std::size_t i = 0; i < topics::kStreamKeys.size(); ++i) {
      e.sample<1>("alert_client_topic_payloads_buffered", {"stream"}, {topics::kStreamKeys[i]},
                  static_cast<double>(t->figures(static_cast<topics::Stream>(i)).buffered));
    }
    e.head("alert_client_topic_payloads_dropped_total",
           "Payloads a topic stream dropped, oldest first, because its buffer was full.", "counter");
    for (std::size_t i = 0; i < topics::kStreamKeys.size(); ++i) {
      e.sample<1>("alert_client_topic_payloads_dropped_total", {"stream"}, {topics::kStreamKeys[i]},
                  static_cast<double>(t->figures(static_cast<topics::Stream>(i)).dropped));
    }
  });
}

// Start-up, the wait for a stop signal, and shutdown. Each component joins the sequence with its
// start step and, once started, its close.
task::Task<> lifecycle(std::shared_ptr<logging::Logger> logger, const Settings& settings) {
  logging::Logger& log = *logger;
  const auto manager = service::Notifier::FromEnvironment(logger);
  // Each component registers its close right after it has started; a failed step runs the closes
  // registered so far.
  StartUp start(logger, manager, settings.logOnStderr);
  if (settings.invalid) {
    co_await start.fail({"settings", *settings.invalid});
    co_return;
  }

  // The operations listener first, so that /healthz and /readyz answer while the program starts;
  // it closes last.
  auto readiness = std::make_shared<site::Readiness>();
  if (!settings.metricsAddr.empty()) {
    operations::addStandardSources();
    auto ops = operations::Listener::Start(settings.metricsAddr, logger);
    ops->addCheck("startup", [readiness] { return readiness->startupNotReady(); });
    ops->addCheck("broker", operations::brokerNotReady);
    ops->addCheck("databases", operations::databasesNotReady);
    ops->addCheck("sms", [readiness] { return readiness->smsNotReady(); });
    ops->addCheck("role", [readiness] { return readiness->roleNotReady(); });
    start.add([ops]() { return ops->Close(); });
  }

  // The list of time zones is read once, off the event loop, before anything can show a hive's
  // time: it cannot be read again later.
  auto zones = co_await task::offload(store::loadZoneList);
  if (!zones.ok()) {
    co_await start.fail({"time zones", zones.error()});
    co_return;
  }

  // 1-2: prove our identity and receive the configuration document.
  co_await manager->status("authorizing");
  auto auth = co_await auth::AuthInit(settings.keyFile, settings.authURL, log);
  if (!auth.ok()) {
    co_await start.fail({"Auth Init", auth.error()});
    co_return;
  }
  auto config = co_await auth->AuthConnect();
  if (!config.ok()) {
    co_await start.fail({"Auth Connect", config.error()});
    co_return;
  }

  // 3-4: database handles (made and registered here, connected by the table manager).
  auto default_db = db::open(config->DefaultDB);
  if (!default_db.ok()) {
    co_await start.fail({"unable to initialize default db", default_db.error()});
    co_return;
  }
  auto alerts_db = db::open(config->AlertsDB);
  if (!alerts_db.ok()) {
    co_await start.fail({"unable to initialize alerts db", alerts_db.error()});
    co_return;
  }
  start.add(db::closeAllAndWait);

  // 5: topic streams.
  co_await manager->status("connecting to the broker");
  // Only the active process takes the acting topics (see site::SiteRole).
  topics::Options topicOptions;
  topicOptions.actAtStart = false;
  topicOptions.session = settings.mqttSession;
  const auto sessionValue = auth->derive(topics::kSessionValueLabel);
  std::copy_n(sessionValue.begin(), std::min(sessionValue.size(), topicOptions.sessionValue.size()),
              topicOptions.sessionValue.begin());
  auto mq = co_await topics::TopicStreams::Init(logger, config->AlertClient, mq::Settings{},
                                                topics::Limits{}, topicOptions);
  if (!mq.ok()) {
    co_await start.fail({"mqClient init", mq.error()});
    co_return;
  }
  start.add([mq = *mq]() { return mq->Close(); });
  addTopicSource(*mq);
  tables::Streams streams;
  streams.tables = (*mq)->stream(topics::Stream::tables).get();
  streams.db_update = (*mq)->stream(topics::Stream::db_update).get();

  // 6: table manager.
  co_await manager->status("connecting to the databases");
  auto tables = co_await tables::TableManager::Init(*default_db, *alerts_db, streams, *config, logger);
  if (!tables.ok()) {
    co_await start.fail({"Table Manager Init", tables.error()});
    co_return;
  }
  start.add([tm = *tables]() { return tm->Close(); });

  // 7: SMS manager.
  sms::Streams smsStreams;
  smsStreams.sms_reply = (*mq)->stream(topics::Stream::sms_reply).get();
  smsStreams.sms_update = (*mq)->stream(topics::Stream::sms_update).get();
  // The timings of the road of an alert, the SMS manager's among them.
  alerts::Settings alertSettings;
  alertSettings.page_interval = settings.pageInterval;
  alertSettings.sms.gateway.concurrency = settings.smsConcurrency;
  co_await manager->status("checking the SMS account");
  auto sms = co_await sms::SMSManager::Init(logger, smsStreams, (*tables)->store(), smsgw::Client(config->SMS),
                                                   alertSettings.sms);
  if (!sms.ok()) {
    co_await start.fail({"smsClient init", sms.error()});
    co_return;
  }
  start.add([sms = *sms]() { return sms->Close(); });
  readiness->smsChecked = true;

  // 8: the site's role, and the alert manager while this process is the active one.
  site::SiteRole::Parts parts;
  parts.logger = logger;
  parts.store = &(*tables)->store();
  parts.mq = *mq;
  parts.sms = *sms;
  parts.streams.alerts = (*mq)->stream(topics::Stream::alerts).get();
  parts.streams.discard = [mq = *mq]() { return mq->discard(topics::Stream::alerts); };
  parts.streams.refused = [refusals = (*mq)->refusals()](std::string_view reason) {
    refusals->count("alerts " + std::string(reason));
  };
  parts.settings = alertSettings;
  parts.readiness = readiness;
  parts.databases = {*default_db, *alerts_db};
  const auto* alertsHandle = dynamic_cast<const db::PgHandle*>(alerts_db->get());
  if (alertsHandle == nullptr) {
    co_await start.fail({"alertClient init", "the alerts database has no connection settings"});
    co_return;
  }
  auto siteRole = std::make_shared<site::SiteRole>(
      std::move(parts), role::SiteLock(alertsHandle->config(), config->AlertClient.User));
  co_await manager->status("starting alert handling");
  co_await siteRole->first();
  start.add([siteRole]() { return siteRole->Close(); });

  // 9: portal. It has no error result: a portal that cannot listen says so and is absent.
  auto portal = portal::Server::Start(settings.portalAddr, (*tables)->store(), *sms, logger);
  siteRole->setPortal(portal);
  portal->OnAcknowledged(
      [siteRole](uuid::UUID alert, uuid::UUID employee) { siteRole->acknowledged(alert, employee); });
  start.add([portal]() { return portal->Close(); });

  log.info("main", {{"initialization", "complete"}});
  readiness->phase.reset();
  co_await manager->ready();
  siteRole->started();
  task::spawn("site role", site::SiteRole::run(siteRole));

  // From here on SIGINT and SIGTERM are ours: the first one stops the program, later ones are
  // absorbed by the registration, which stays in force until the process ends.
  // The registration is never undone: a signal that arrives while the process ends is absorbed
  // too, instead of ending it with the signal's default action.
  auto ex = co_await task::asio::this_coro::executor;
  static auto* signals = new task::asio::signal_set(ex, SIGINT, SIGTERM);
  auto [ec, sig] = co_await signals->async_wait(task::asio::as_tuple(task::asio::use_awaitable));
  if (!ec) log.info("signal caught", {{"sig", signal_name(sig)}});
  readiness->phase = "stopping";
  co_await manager->stopping();

  co_await auth->Disconnect();
  co_await start.runAll();
}

}  // namespace

Settings settingsFromEnvironment() {
  Settings s;
  s.authURL = auth::authServerURL();
  s.portalAddr = env_or("ALERT_CLIENT_PORTAL_ADDR", "0.0.0.0:8081");
  // Set and empty turns the listener off.
  const char* metrics = std::getenv("ALERT_CLIENT_METRICS_ADDR");
  s.metricsAddr = metrics != nullptr ? metrics : operations::kDefaultAddr;
  if (const char* v = std::getenv("ALERT_CLIENT_PAGE_INTERVAL"); v != nullptr && *v != '\0') {
    if (auto d = parseDuration(v)) {
      s.pageInterval = *d;
    } else {
      s.invalid = "ALERT_CLIENT_PAGE_INTERVAL: not a duration above zero: \"" + std::string(v) + "\"";
    }
  }
  if (const char* v = std::getenv("ALERT_CLIENT_SMS_CONCURRENCY"); v != nullptr && *v != '\0') {
    const std::string_view text(v);
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && n > 0 && n <= 10000) {
      s.smsConcurrency = n;
    } else {
      s.invalid = "ALERT_CLIENT_SMS_CONCURRENCY: not a whole number from 1 to 10000: \"" +
                  std::string(v) + "\"";
    }
  }
  if (const char* v = std::getenv("ALERT_CLIENT_MQTT_SESSION"); v != nullptr && *v != '\0') {
    if (auto session = topics::parseSession(v); session.ok()) {
      s.mqttSession = *session;
    } else {
      s.invalid = "ALERT_CLIENT_MQTT_SESSION: " + session.error().message;
    }
  }
  return s;
}

bool enterWorkingDirectory(const Options& opts) {
  if (opts.containerized) {
    if (::chdir("/") != 0) {
      std::printf("Error changing directory to exec path /: %s\n", std::strerror(errno));
      return false;
    }
    return true;
  }
  std::string exe(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  if (n < 0 || static_cast<std::size_t>(n) >= exe.size()) {
    std::printf("Error getting executable path: %s\n",
                n < 0 ? std::strerror(errno) : "path too long");
    return false;
  }
  exe.resize(static_cast<std::size_t>(n));
  auto slash = exe.rfind('/');
  std::string dir = slash == 0 || slash == std::string::npos ? std::string("/") : exe.substr(0, slash);
  if (::chdir(dir.c_str()) != 0) {
    std::printf("Error changing directory to exec path %s: %s\n", dir.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

namespace {

// The log that hears of an exception escaping a task, just before the process exits.
std::shared_ptr<logging::Logger>& escapeLog() {
  static std::shared_ptr<logging::Logger> log;
  return log;
}

void reportEscape(const char* name, const std::string& what) {
  if (const auto& log = escapeLog()) log->error("main", {{"task failed", name}, {"error", what}});
}

}  // namespace

int run(std::shared_ptr<logging::Logger> log, const Settings& settings) {
  escapeLog() = log;
  task::onEscape(reportEscape);
  task::asio::co_spawn(task::executor(), lifecycle(std::move(log), settings), [](const std::exception_ptr& e) {
    if (e) task::escaped("main", e);
    // The process ends when the main task ends, whatever other tasks still run.
    task::stop();
  });
  task::run();
  // Let the blocking pool's threads end, so that what they hold (TLS state of the HTTPS
  // clients) is released before the process exits.
  task::blocking_pool().stop();
  task::blocking_pool().join();
  std::fflush(stdout);
  return 0;
}

}  // namespace client
