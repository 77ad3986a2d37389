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
#include "cmd/client/role/role.hpp"
#include "cmd/client/service/service.hpp"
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
  bool standby = true;
};

// The process's part on its site. It stands by until it holds the site's lock, and is active
// while it does: only then does it take the acting topics (alerts, SMS replies, table and script
// updates), page (an alert manager made for each active time, which takes up the pagings the
// previous holder kept) and serve the portal. Standing by it tries the lock every second; active
// it checks the lock every second and, on the first failure, stops paging and stands by. Event
// loop only.
class SiteRole : public std::enable_shared_from_this<SiteRole> {
 public:
  struct Parts {
    std::shared_ptr<logging::Logger> logger;
    store::AlertStore* store = nullptr;
    std::shared_ptr<topics::TopicStreams> mq;
    std::shared_ptr<sms::SMSManager> sms;
    alerts::Streams streams;
    alerts::Settings settings;
    std::shared_ptr<Readiness> readiness;
    // The database handles, kept warm while standing by.
    std::vector<std::shared_ptr<db::Handle>> databases;
  };

  SiteRole(Parts parts, role::SiteLock lock) : parts_(std::move(parts)), lock_(std::move(lock)) {
    show(telemetry::role::standby);
  }

  void setPortal(std::shared_ptr<portal::Server> portal) {
    portal_ = std::move(portal);
    if (portal_) portal_->SetStandby(!alerts_);
  }

  // An acknowledgement in the portal ends the alert's paging at once.
  void acknowledged(uuid::UUID alert, uuid::UUID employee) {
    if (alerts_) alerts_->Acknowledged(alert, employee);
  }

  // The first try, during start-up: a process that takes the lock is active before start-up
  // completes, so that it hears the alerts published from then on.
  task::Task<> first() {
    auto self = shared_from_this();
    co_await attempt();
  }

  // Tries or checks every second until Close.
  static task::Task<> run(std::shared_ptr<SiteRole> self) {
    const auto& s = self->lock_.settings();
    while (!self->scope_.cancelled()) {
      const auto period = self->alerts_ ? s.check_period : s.try_period;
      if (co_await task::sleep(self->scope_, period) != task::Wake::timed_out) break;
      if (self->alerts_) {
        auto held = co_await self->lock_.Check(self->scope_);
        if (self->scope_.cancelled()) break;
        if (!held.ok()) {
          self->parts_.logger->error("role", {{"lock lost", held.error()}});
          co_await self->standDown(true);
        }
      } else {
        co_await self->attempt();
        if (!self->alerts_ && !self->warming_ && task::Clock::now() >= self->warmAt_) {
          self->warming_ = true;
          task::spawn("site role warm", warm(self));
        }
      }
    }
    self->ended_.set();
  }

  // Ends the loop; an active process stops paging (its pagings' state is kept for the next
  // holder), then lets the lock go.
  task::Task<> Close() {
    auto self = shared_from_this();
    scope_.cancel();
    if (running_) co_await ended_.wait();
    co_await standDown(false);
  }

  void started() { running_ = true; }

 private:
  task::Task<> attempt() {
    auto taken = co_await lock_.TryTake(scope_);
    if (scope_.cancelled()) co_return;
    if (!taken.ok()) {
      // The database is out of reach: said once until it answers again.
      if (!tryFailed_) parts_.logger->error("role", {{"lock try", taken.error()}});
      tryFailed_ = true;
      contested_ = true;
      co_return;
    }
    tryFailed_ = false;
    if (!*taken) {
      if (!contested_) parts_.logger->info("role", {{"role", "standby"}});
      contested_ = true;
      co_return;
    }
    // Another process held the lock before, or this one did: a takeover.
    if (contested_ || wasActive_) telemetry::metrics().failovers(telemetry::role::active).inc();
    wasActive_ = true;
    contested_ = false;
    co_await activate();
  }

  // One query on each database handle: an idle connection the server closed meanwhile is
  // replaced now rather than at the first statement after a takeover.
  // Beside the loop, so that a database out of reach never holds up the tries.
  static task::Task<> warm(std::shared_ptr<SiteRole> self) {
    self->warmAt_ = task::Clock::now() + self->lock_.settings().warm_period;
    for (const auto& db : self->parts_.databases) {
      if (self->scope_.cancelled()) break;
      auto scope = self->scope_.child();
      (void)co_await db->Query(scope, "SELECT 1", loose::List());
    }
    self->warming_ = false;
  }

  task::Task<> activate() {
    parts_.logger->info("role", {{"role", "active"}});
    // Subscribed first: a reply to a page that a taken-up paging sends at once must find the
    // topic taken. Alerts wait in their stream until the intake starts; a code reply that comes
    // before its paging registered it is answered from the database as any late code is.
    auto acting = co_await parts_.mq->Act();
    if (!acting.ok()) parts_.logger->error("role", {{"mqtt act", acting.error()}});
    auto made = co_await alerts::AlertManager::create(*parts_.store, parts_.streams, parts_.sms,
                                                      parts_.logger, parts_.settings);
    alerts_ = *made;
    show(telemetry::role::active);
  }

  // `lost`: the lock was lost (not a shutdown), which the log and the metrics tell at once.
  task::Task<> standDown(bool lost) {
    if (!alerts_) {
      lock_.Release();
      co_return;
    }
    // No page goes out from here on: the manager's pagings stop at once and keep their state. The
    // role shows at once too, however long the manager's close waits for a database that does
    // not answer.
    auto alerts = std::move(alerts_);
    alerts_.reset();
    show(telemetry::role::standby);
    if (lost) {
      telemetry::metrics().failovers(telemetry::role::standby).inc();
      parts_.logger->info("role", {{"role", "standby"}});
    }
    co_await alerts->Close();
    const auto dropped = co_await parts_.mq->StandBy();
    if (dropped > 0) {
      parts_.logger->error("role", {{"payloads dropped on standing by", std::to_string(dropped)}});
    }
    lock_.Release();
  }

  // The role as the portal, /readyz and the metrics show it.
  void show(std::string_view role) {
    const bool active = role == telemetry::role::active;
    if (portal_) portal_->SetStandby(!active);
    parts_.readiness->standby = !active;
    auto& m = telemetry::metrics();
    m.role(telemetry::role::active).set(active ? 1 : 0);
    m.role(telemetry::role::standby).set(active ? 0 : 1);
  }

  Parts parts_;
  role::SiteLock lock_;
  std::shared_ptr<portal::Server> portal_;
  std::shared_ptr<alerts::AlertManager> alerts_;  // while active
  task::Scope scope_ = task::Scope::root();
  task::Event ended_;
  bool running_ = false;
  bool wasActive_ = false;
  bool contested_ = false;  // the last try found the lock held, or the database out of reach
  bool tryFailed_ = false;
  task::Clock::time_point warmAt_ = task::Clock::now();
  bool warming_ = false;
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
  if (settings.invalid) {
    log.error("main", {{"settings", *settings.invalid}});
    co_return;
  }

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
    // Only after start-up: a process that starts is not ready for anything yet either way.
    ops->addCheck("role", [readiness]() -> std::optional<std::string> {
      if (readiness->phase || !readiness->standby) return std::nullopt;
      return "standby";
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
  // Only the active process takes the acting topics (see SiteRole).
  topics::Options topicOptions;
  topicOptions.actAtStart = false;
  topicOptions.session = settings.mqttSession;
  auto mq = co_await topics::TopicStreams::Init(logger, config->AlertClient, mq::Settings{},
                                                topics::Limits{}, topicOptions);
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
  alertSettings.page_interval = settings.pageInterval;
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

  // 8: the site's role, and the alert manager while this process is the active one.
  SiteRole::Parts parts;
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
    log.error("main", {{"alertClient init", "the alerts database has no connection settings"}});
    co_await closes.runAll();
    co_return;
  }
  auto site = std::make_shared<SiteRole>(
      std::move(parts), role::SiteLock(alertsHandle->config(), config->AlertClient.User));
  co_await manager->status("starting alert handling");
  co_await site->first();
  closes.add([site]() { return site->Close(); });

  // 9: portal. It has no error result: a portal that cannot listen says so and is absent.
  auto portal = portal::Server::Start(settings.portalAddr, (*tables)->store(), *sms, logger);
  site->setPortal(portal);
  portal->OnAcknowledged(
      [site](uuid::UUID alert, uuid::UUID employee) { site->acknowledged(alert, employee); });
  closes.add([portal]() { return portal->Close(); });

  log.info("main", {{"initialization", "complete"}});
  readiness->phase.reset();
  co_await manager->ready();
  site->started();
  task::spawn("site role", SiteRole::run(site));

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
  if (const char* v = std::getenv("ALERT_CLIENT_PAGE_INTERVAL"); v != nullptr && *v != '\0') {
    if (auto d = parseDuration(v)) {
      s.pageInterval = *d;
    } else {
      s.invalid = "ALERT_CLIENT_PAGE_INTERVAL: not a duration above zero: \"" + std::string(v) + "\"";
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
