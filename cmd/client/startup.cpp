#include "cmd/client/startup.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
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
#include "cmd/client/service/service.hpp"
#include "cmd/client/sms/sms.hpp"
#include "cmd/client/store/hivetime.hpp"
#include "cmd/client/telemetry/telemetry.hpp"
#include "cmd/client/tables/tables.hpp"
#include "cmd/client/topics/topics.hpp"
#include "internal/db/registry.hpp"
#include "internal/task/task.hpp"

namespace client {

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

// The closes registered as start-up goes; they run the last registered first.
class Closes {
 public:
  void add(std::function<task::Task<>()> close) { closes_.push_back(std::move(close)); }
  task::Task<> runAll() {
    while (!closes_.empty()) {
      auto close = std::move(closes_.back());
      closes_.pop_back();
      co_await close();
    }
  }

 private:
  std::vector<std::function<task::Task<>()>> closes_;
};

const char* signal_name(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

// What /readyz reports beside the connections: the start-up or shutdown under way, and whether
// the SMS account was checked.
struct Readiness {
  std::optional<std::string> phase = "starting";
  bool smsChecked = false;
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
  Closes closes;

  // The operations listener first, so that /healthz and /readyz answer while the program starts;
  // it closes last.
  auto readiness = std::make_shared<Readiness>();
  if (!settings.metricsAddr.empty()) {
    operations::addStandardSources();
    auto ops = operations::Listener::Start(settings.metricsAddr, logger);
    ops->addCheck("startup", [readiness] { return readiness->phase; });
    ops->addCheck("broker", operations::brokerNotReady);
    ops->addCheck("databases", operations::databasesNotReady);
    ops->addCheck("sms", [readiness]() -> std::optional<std::string> {
      if (readiness->smsChecked) return std::nullopt;
      return "account not checked";
    });
    closes.add([ops]() { return ops->Close(); });
  }
  const auto manager = service::Notifier::FromEnvironment(logger);

  // The list of time zones is read once, off the event loop, before anything can show a hive's
  // time: it cannot be read again later.
  auto zones = co_await task::offload(store::loadZoneList);
  if (!zones.ok()) {
    log.error("main", {{"time zones", zones.error()}});
    co_return;
  }

  // 1-2: prove our identity and receive the configuration document.
  co_await manager->status("authorizing");
  auto auth = co_await auth::AuthInit(settings.keyFile, settings.authURL, log);
  if (!auth.ok()) {
    log.error("main", {{"Auth Init", auth.error()}});
    co_return;
  }
  auto config = co_await auth->AuthConnect();
  if (!config.ok()) {
    log.error("main", {{"Auth Connect", config.error()}});
    co_return;
  }

  // Each component registers its close right after it has started; a failed step runs the closes
  // registered so far.
  // 3-4: database handles (made and registered here, connected by the table manager).
  auto default_db = db::open(config->DefaultDB);
  if (!default_db.ok()) {
    log.error("main", {{"unable to initialize default db", default_db.error()}});
    co_return;
  }
  auto alerts_db = db::open(config->AlertsDB);
  if (!alerts_db.ok()) {
    log.error("main", {{"unable to initialize alerts db", alerts_db.error()}});
    co_return;
  }
  closes.add(db::closeAllAndWait);

  // 5: topic streams.
  co_await manager->status("connecting to the broker");
  auto mq = co_await topics::TopicStreams::Init(logger, config->AlertClient);
  if (!mq.ok()) {
    log.error("main", {{"mqClient init", mq.error()}});
    co_await closes.runAll();
    co_return;
  }
  closes.add([mq = *mq]() { return mq->Close(); });
  addTopicSource(*mq);
  tables::Streams streams;
  streams.tables = (*mq)->stream(topics::Stream::tables).get();
  streams.db_update = (*mq)->stream(topics::Stream::db_update).get();

  // 6: table manager.
  co_await manager->status("connecting to the databases");
  auto tables = co_await tables::TableManager::Init(*default_db, *alerts_db, streams, *config, logger);
  if (!tables.ok()) {
    log.error("main", {{"Table Manager Init", tables.error()}});
    co_await closes.runAll();
    co_return;
  }
  closes.add([tm = *tables]() { return tm->Close(); });

  // 7: SMS manager.
  sms::Streams smsStreams;
  smsStreams.sms_reply = (*mq)->stream(topics::Stream::sms_reply).get();
  smsStreams.sms_update = (*mq)->stream(topics::Stream::sms_update).get();
  // The timings of the road of an alert, the SMS manager's among them.
  alerts::Settings alertSettings;
  co_await manager->status("checking the SMS account");
  auto sms = co_await sms::SMSManager::Init(logger, smsStreams, (*tables)->store(), smsgw::Client(config->SMS),
                                                   alertSettings.sms);
  if (!sms.ok()) {
    log.error("main", {{"smsClient init", sms.error()}});
    co_await closes.runAll();
    co_return;
  }
  closes.add([sms = *sms]() { return sms->Close(); });
  readiness->smsChecked = true;

  // 8: alert manager.
  alerts::Streams alertStreams;
  alertStreams.alerts = (*mq)->stream(topics::Stream::alerts).get();
  alertStreams.discard = [mq = *mq]() { return mq->discard(topics::Stream::alerts); };
  co_await manager->status("starting alert handling");
  auto alerts = co_await alerts::AlertManager::Init((*tables)->store(), alertStreams, *sms, logger,
                                                          alertSettings);
  if (!alerts.ok()) {
    log.error("main", {{"alertClient init", alerts.error()}});
    co_await closes.runAll();
    co_return;
  }
  closes.add([alerts = *alerts]() { return alerts->Close(); });

  // 9: portal. It has no error result: a portal that cannot listen says so and is absent.
  auto portal = portal::Server::Start(settings.portalAddr, (*tables)->store(), *sms, logger);
  // An acknowledgement in the portal ends the alert's paging at once.
  portal->OnAcknowledged(
      [alerts = *alerts](uuid::UUID alert, uuid::UUID employee) { alerts->Acknowledged(alert, employee); });
  closes.add([portal]() { return portal->Close(); });

  log.info("main", {{"initialization", "complete"}});
  readiness->phase.reset();
  co_await manager->ready();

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
  co_await closes.runAll();
}

}  // namespace

Settings settingsFromEnvironment() {
  Settings s;
  s.authURL = auth::authServerURL();
  s.portalAddr = env_or("ALERT_CLIENT_PORTAL_ADDR", "0.0.0.0:8081");
  // Set and empty turns the listener off.
  const char* metrics = std::getenv("ALERT_CLIENT_METRICS_ADDR");
  s.metricsAddr = metrics != nullptr ? metrics : operations::kDefaultAddr;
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
