// The alert manager on the real parts: alerts published on a private mosquitto, the store on a
// private PostgreSQL loaded with the seed, pages sent to the gateway stand-in over HTTPS.
//
// alert_intake_per_s: alerts of a level paged by nobody ("info"), published as fast as the broker
// takes them, from the first publish until every one is stored (rows counted). pgbench runs the
// statements the intake issues for such an alert (classification, recipients, insert, SMS level)
// with as many connections as the manager's handle has, in slices alternating with the manager's
// rounds; alert_intake_ratio is the median of manager / pgbench over adjacent pairs.
//
// alert_page_latency_p50_ms / _p99_ms: critical alerts at 2 per second, each its own message,
// from the publish to the first create-message request the gateway records for it. A few alerts
// paged first and not counted open the gateway connections, so that no sample pays a TLS handshake.
//
// paging_bytes: growth of the process's resident set per paging with 10,000 warnings (3
// recipients each) waiting in their reply window, the active phase shortened to 50 ms.
//
// Every figure is taken as the program runs, with the pagings' state kept in the database;
// BENCH_KEEP_PAGINGS=0 takes them without it, for comparison. That
// gateway runs in a child process so that its record of the 30,000 texts is not counted.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <thread>
#include <vector>

#include "bench/pgbench.hpp"
#include "bench/quiet_stdout.hpp"
#include "cmd/client/alerts/alerts.hpp"
#include "cmd/client/operations/operations.hpp"
#include "cmd/client/topics/topics.hpp"
#include "internal/db/registry.hpp"
#include "tests/support/installed/rawhttp.hpp"
#include "tests/support/mosquitto/mosquitto.hpp"
#include "tests/support/postgres/postgres.hpp"
#include "tests/support/sqlrunner/sqlrunner.hpp"
#include "tools/smsgateway/smsgateway.hpp"
#include "tools/smsgateway/test_account.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Postgres;

constexpr int kConnections = 8;
constexpr int kIntakeAlerts = 3000;
constexpr int kIntakePairs = 4;
// Rounds of intake with and without the operations listener scraped.
constexpr int kOverheadPairs = 5;
constexpr int kPublishers = 8;
constexpr int kLatencyAlerts = 100;
constexpr int kLatencyWarmup = 4;
constexpr auto kLatencyGap = 500ms;
constexpr int kPagings = 10000;

const char* const kHive = "3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161";  // Fargo North 1
const char* const kBroker = "bench";
const char* const kAlertsTopic = "bench/alerts";

// Every employee counts as welcomed (the roster watcher stays quiet); a second beekeeper over
// Fargo makes three recipients of a warning there.
const char* const kSetup =
    "UPDATE public.employees SET initialized = true;"
    "INSERT INTO public.employees (id, last_name, first_name, country_code, phone, active, can_ack, "
    "initialized) VALUES ('5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b', 'Berg', 'Ola', '+1', '7015550106', "
    "true, true, true);"
    "INSERT INTO protected.employee_map (employee_id, role, scope, target) VALUES "
    "('5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b', 'Beekeeper', 'location', 'Fargo');";

// The statements the intake runs for an "info" alert (code E300): the hive's own code table, the
// general one, the recipients, the insert, whether the level is paged.
const char* const kPgbenchScript = R"(\set m random(1, 2000000000)
SELECT level FROM public.error_code_dev WHERE hive_id = :hive AND code = :code AND active = true;
SELECT level from protected.error_codes WHERE code = :code;
SELECT id, last_name, first_name, country_code, phone, sms_delivery, can_ack FROM protected.getEmpListFromHiveAlert(:hive, :level);
INSERT INTO protected.alerts (id, hive_id, alert_level, message, data, received)VALUES (gen_random_uuid(), :hive, :level, :m, '\x', now());
SELECT 1 FROM protected.topics WHERE name = :level AND sms_delivery = true;
)";

std::string alertId(long n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "c0000000-0000-4000-8000-%012ld", n);
  return buf;
}

std::string payload(long n, const std::string& code, const std::string& message) {
  return std::string("{\"id\":\"") + alertId(n) + "\",\"level\":\"" + code + "\",\"message\":\"" + message +
         "\",\"data\":\"\",\"time\":\"2024-03-07T20:30:00Z\",\"hive_id\":\"" + kHive + "\"}";
}

void loop(task::Task<> t) {
  task::spawn("bench", std::move(t));
  task::context().restart();
  task::run();
}

task::Task<> sleepFor(task::Clock::duration d) {
  task::asio::steady_timer t(task::context(), d);
  co_await t.async_wait(task::asio::use_awaitable);
}

long rss() {
  ::malloc_trim(0);
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Counts the rows of a query from a thread of its own, so that the event loop never waits on it,
// over one kept connection (a connection per reading would have the server start a backend 200
// times a second beside the work measured).
class Poller {
 public:
  Poller(std::string db, std::string sql) : db_(std::move(db)), sql_(std::move(sql)) {
    thread_ = std::thread([this] {
      auto session = Postgres::shared().session(db_);
      while (!stop_) {
        auto v = session->scalar(sql_);
        value_ = v ? std::atol(v->c_str()) : 0;
        ++readings_;
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~Poller() {
    stop_ = true;
    thread_.join();
  }
  [[nodiscard]] long value() const { return value_; }
  // Waits until a count taken after the call is `want` (at least `want`, when `want` is not
  // zero) or the count stays unchanged for `stall`.
  task::Task<long> until(long want, std::chrono::seconds stall) const {
    const long asked = readings_;
    while (readings_ < asked + 2) co_await sleepFor(1ms);
    auto reached = [&] { return want == 0 ? value_ == 0 : value_ >= want; };
    long last = -1;
    auto since = task::Clock::now();
    while (!reached()) {
      if (value_ != last) {
        last = value_;
        since = task::Clock::now();
      } else if (task::Clock::now() - since > stall) {
        break;
      }
      co_await sleepFor(2ms);
    }
    co_return value_;
  }

 private:
  std::string db_, sql_;
  std::atomic<long> value_{0};
  std::atomic<long> readings_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

task::Task<> publishAll(std::vector<std::string> payloads) {
  auto broker = mq::mgrInit(nullptr)->broker(kBroker);
  std::size_t next = 0;
  int left = kPublishers;
  task::Event done;
  auto publisher = [&]() -> task::Task<> {
    while (next < payloads.size()) {
      auto st = co_await broker->Publish(kAlertsTopic, payloads[next++]);
      if (!st.ok()) std::fprintf(stderr, "publish: %s\n", st.error().message.c_str());
    }
    if (--left == 0) done.set();
  };
  for (int i = 0; i < kPublishers; ++i) task::spawn("bench", publisher());
  co_await done.wait();
}

double throughPgbench(const std::string& db, const std::string& script, int seconds) {
  return benchsupport::runPgbench({db, script, kConnections, std::chrono::seconds(seconds),
                                   {{"hive", kHive}, {"code", "E300"}, {"level", "info"}}});
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// A gateway stand-in in a child process, started before this process has any thread; it ends
// when the pipe to it closes.
struct ChildGateway {
  pid_t pid = -1;
  int keep = -1;
  std::string base_url, ca_file;
};


ChildGateway forkGateway() {
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) std::abort();
  ChildGateway g;
  g.pid = ::fork();
  if (g.pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    smsgateway::Options o;
    o.ca_out = "/tmp/bench-alert-gw-" + std::to_string(::getpid()) + ".pem";
    auto s = smsgateway::Server::start(o);
    if (!s.ok()) ::_exit(1);
    (*s)->setAccounts({smsgateway::testaccount::account()});
    std::string line = (*s)->baseURL() + "\n" + (*s)->caFile() + "\n";
    if (::write(up[1], line.data(), line.size()) < 0) ::_exit(1);
    char c;
    while (::read(down[0], &c, 1) > 0) {
    }
    (*s)->stop();
    ::unlink(o.ca_out.c_str());
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  g.keep = down[1];
  std::string got;
  char buf[512];
  ssize_t n;
  while (std::count(got.begin(), got.end(), '\n') < 2 && (n = ::read(up[0], buf, sizeof buf)) > 0) got.append(buf, n);
  ::close(up[0]);
  auto nl = got.find('\n');
  g.base_url = got.substr(0, nl);
  g.ca_file = got.substr(nl + 1, got.find('\n', nl + 1) - nl - 1);
  return g;
}


struct Figures {
  double intake = 0, pgbench = 0, ratio = 0;
  double p50 = 0, p99 = 0;
  double paging_bytes = 0;
  double metrics_overhead = 0;
};

// Asks for /metrics on 127.0.0.1:port once a second from a thread of its own, as Prometheus
// would, while it is on.
class Scraper {
 public:
  explicit Scraper(int port) : port_(port), thread_([this] { run(); }) {}
  ~Scraper() {
    stop_ = true;
    thread_.join();
  }
  void on(bool v) { on_ = v; }
  [[nodiscard]] int scrapes() const { return scrapes_; }

 private:
  void run() {
    while (!stop_) {
      if (on_ && !testsupport::portalRequest(port_, "/metrics", "Connection: close\r\n").empty()) ++scrapes_;
      for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(100ms);
    }
  }
  int port_;
  std::atomic<bool> on_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> scrapes_{0};
  std::thread thread_;
};

}  // namespace

int main() {
  ChildGateway childGw = forkGateway();
  Figures fig;
  {
    benchsupport::QuietStdout quiet;
    auto& pg = Postgres::shared();
    testsupport::Mosquitto broker;
    if (!broker.running()) broker.start();
    char dir[] = "/tmp/bench-alert-manager.XXXXXX";
    if (::mkdtemp(dir) == nullptr) return 1;
    const std::string script = std::string(dir) + "/intake.sql";
    std::ofstream(script) << kPgbenchScript;
    smsgateway::Options o;
    o.ca_out = std::string(dir) + "/ca.pem";
    auto gw = smsgateway::Server::start(o);
    if (!gw.ok()) return 1;
    (*gw)->setAccounts({smsgateway::testaccount::account()});

    const std::string db = pg.freshAlertsDb();
    pg.exec(db, kSetup);
    auto h = db::open(pg.config("bench_" + db, db, {{"max_connections", std::to_string(kConnections)}}));
    if (!h.ok()) return 1;
    auto dbi = *h;
    testsupport::HandleRunner runner(dbi);
    logging::Logger storeLog{logging::stderr_sink()};
    store::AlertStore store(runner, storeLog);
    auto logger = std::make_shared<logging::Logger>(logging::stderr_sink());

    loop([&]() -> task::Task<> {
      if (!(co_await dbi->Connect()).ok()) std::abort();
      // As the program runs: the code index and the pagings' kept state, unless
      // BENCH_KEEP_PAGINGS=0 asks for the figures without the state writes.
      co_await store.EnsureCodeIndex();
      const char* keep = std::getenv("BENCH_KEEP_PAGINGS");
      if (keep == nullptr || std::string(keep) != "0") {
        if (!co_await store.EnsurePagingTable()) std::abort();
      }
      mq::ClientConfig cfg{kBroker, "tcp", testsupport::Mosquitto::host(), std::to_string(broker.port()),
                                    "", "bench", "pw",
                                    {{"alerts", kAlertsTopic}, {"sms_reply", "bench/sms/reply"},
                                     {"sms_update", "bench/sms/update"}}};
      auto mq = co_await topics::TopicStreams::Init(logger, cfg);
      if (!mq.ok()) std::abort();
      const alerts::Streams in{
          (*mq)->stream(topics::Stream::alerts).get(),
          [mq = *mq] { return mq->discard(topics::Stream::alerts); },
          {}};
      const sms::Streams smsIn{(*mq)->stream(topics::Stream::sms_reply).get(),
                                      (*mq)->stream(topics::Stream::sms_update).get()};
      long serial = 0;

      // The SMS and alert managers on the gateway at `url`, sending without a pause.
      struct Managers {
        std::shared_ptr<sms::SMSManager> sms;
        std::shared_ptr<alerts::AlertManager> alerts;
      };
      // Arguments by reference, named by the caller: no temporary lives across the await.
      auto startManagers = [&](const alerts::Settings& given, const std::string& url,
                               const std::string& ca) -> task::Task<Managers> {
        alerts::Settings settings = given;
        settings.sms.gateway.base_url = url;
        settings.sms.gateway.ca_file = ca;
        settings.sms.gateway.pause = 0ms;
        auto sms = co_await sms::SMSManager::create(
            logger, smsIn, store, smsgateway::testaccount::client("bench"), settings.sms);
        if (!sms.ok()) std::abort();
        auto made = co_await alerts::AlertManager::create(store, in, *sms, logger, settings);
        if (!made.ok()) std::abort();
        co_return Managers{*sms, *made};
      };

      // Intake and latency against the in-process gateway.
      {
        const alerts::Settings settings;
        const std::string url = (*gw)->baseURL(), ca = (*gw)->caFile();
        Managers made = co_await startManagers(settings, url, ca);
        auto& sms = made.sms;
        auto& manager = made.alerts;

        {
          Poller rows(db, "SELECT count(*) FROM protected.alerts WHERE alert_level = 'info'");
          // One round: a batch paged by nobody published on an empty table, timed until every
          // alert is stored.
          struct Round {
            double published = 0, secs = 0, perSecond = 0;
          };
          auto intakeRound = [&]() -> task::Task<Round> {
            std::vector<std::string> batch;
            batch.reserve(kIntakeAlerts);
            for (int i = 0; i < kIntakeAlerts; ++i, ++serial) {
              batch.push_back(payload(serial, "E300", "intake " + std::to_string(serial)));
            }
            pg.exec(db, "DELETE FROM protected.alerts WHERE alert_level = 'info'");
            co_await rows.until(0, 5s);
            const auto start = task::Clock::now();
            co_await publishAll(std::move(batch));
            Round r;
            r.published = std::chrono::duration<double>(task::Clock::now() - start).count();
            const long stored = co_await rows.until(kIntakeAlerts, 5s);
            r.secs = std::chrono::duration<double>(task::Clock::now() - start).count();
            if (stored < kIntakeAlerts) std::fprintf(stderr, "intake: %ld of %d stored\n", stored, kIntakeAlerts);
            r.perSecond = static_cast<double>(stored) / r.secs;
            co_return r;
          };
          std::vector<double> mine, theirs, ratios;
          for (int pair = 0; pair < kIntakePairs + 1; ++pair) {
            double pv = 0;
            if (pair % 2 == 1) {
              pg.exec(db, "DELETE FROM protected.alerts WHERE alert_level = 'info'");
              pv = throughPgbench(db, script, 2);
            }
            const Round round = co_await intakeRound();
            const double published = round.published, secs = round.secs, mv = round.perSecond;
            if (pair % 2 == 0) {
              pg.exec(db, "DELETE FROM protected.alerts WHERE alert_level = 'info'");
              pv = throughPgbench(db, script, 2);
            }
            if (pair == 0) continue;  // warming: every connection opened, every statement prepared
            std::fprintf(stderr, "intake pair %d: manager %.0f/s (published in %.2f s, stored in %.2f s), pgbench %.0f/s\n",
                         pair, mv, published, secs, pv);
            mine.push_back(mv);
            theirs.push_back(pv);
            if (pv > 0) ratios.push_back(mv / pv);
          }
          fig.intake = median(mine);
          fig.pgbench = median(theirs);
          fig.ratio = median(ratios);

          // metrics_overhead_ratio: the same rounds with the operations listener up and scraped
          // every second, over rounds without it, alternating which goes first.
          operations::addStandardSources();
          std::vector<double> overhead;
          for (int pair = 0; pair < kOverheadPairs + 1; ++pair) {
            double with = 0, without = 0;
            for (int half = 0; half < 2; ++half) {
              const bool listening = (pair + half) % 2 == 0;
              std::shared_ptr<operations::Listener> ops;
              std::unique_ptr<Scraper> scraper;
              if (listening) {
                ops = operations::Listener::Start("127.0.0.1:0", logger);
                scraper = std::make_unique<Scraper>(ops->port());
                scraper->on(true);
              }
              (listening ? with : without) = (co_await intakeRound()).perSecond;
              if (ops) {
                scraper.reset();
                co_await ops->Close();
              }
            }
            if (pair == 0) continue;
            std::fprintf(stderr, "metrics pair %d: scraped %.0f/s, without listener %.0f/s\n", pair, with,
                         without);
            if (without > 0) overhead.push_back(with / without);
          }
          fig.metrics_overhead = median(overhead);
        }

        // Latency: critical alerts at a light, steady rate.
        std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> sent;
        auto mqttBroker = mq::mgrInit(nullptr)->broker(kBroker);
        for (int i = 0; i < kLatencyWarmup + kLatencyAlerts; ++i, ++serial) {
          char msg[32];
          std::snprintf(msg, sizeof msg, i < kLatencyWarmup ? "warm-up %05d" : "latency %05d", i);
          auto text = payload(serial, "E101", msg);
          if (i >= kLatencyWarmup) sent.emplace_back(std::string(msg) + "\n", std::chrono::system_clock::now());
          auto st = co_await mqttBroker->Publish(kAlertsTopic, text);
          if (!st.ok()) std::fprintf(stderr, "publish: %s\n", st.error().message.c_str());
          co_await sleepFor(kLatencyGap);
        }
        co_await sleepFor(2s);
        std::vector<double> lat;
        const auto messages = (*gw)->messages();
        for (const auto& [key, at] : sent) {
          std::optional<std::chrono::system_clock::time_point> first;
          for (const auto& m : messages) {
            if (m.direction != "outbound-api" || m.body.find(key) == std::string::npos) continue;
            if (!first || m.at < *first) first = m.at;
          }
          if (first) {
            lat.push_back(std::chrono::duration<double, std::milli>(*first - at).count());
            std::fprintf(stderr, "latency %s: %.2f ms\n", key.substr(0, key.size() - 1).c_str(), lat.back());
          } else {
            std::fprintf(stderr, "latency: no page for %s", key.c_str());
          }
        }
        fig.p50 = percentile(lat, 0.50);
        fig.p99 = percentile(lat, 0.99);
        co_await manager->Close();
        co_await sms->Close();
      }

      // Memory of pagings waiting for replies, the texts sent to the gateway in the child.
      {
        alerts::Settings settings;
        settings.active_window = 50ms;
        settings.reply_window = 24h;
        Managers made = co_await startManagers(settings, childGw.base_url, childGw.ca_file);
        auto& sms = made.sms;
        auto& manager = made.alerts;
        std::vector<std::string> batch;
        for (int i = 0; i < kPagings; ++i, ++serial) {
          batch.push_back(payload(serial, "E205", "paging " + std::to_string(serial)));
        }
        Poller waiting(db, std::string("SELECT count(*) FROM protected.alerts WHERE alert_level = 'warning' AND "
                                       "comments LIKE '%") + alerts::kActivePhaseOver + "%'");
        co_await sleepFor(200ms);
        const long before = rss();
        const auto heapBefore = ::mallinfo2().uordblks;
        const auto start = task::Clock::now();
        co_await publishAll(std::move(batch));
        const long reached = co_await waiting.until(kPagings, 30s);
        co_await sleepFor(500ms);
        const long after = rss();
        const auto heapAfter = ::mallinfo2().uordblks;
        {
          const auto mi = ::mallinfo2();
          std::fprintf(stderr, "paging: malloc arena %zu free %zu mmap %zu arenas-total %zu\n",
                       mi.arena, mi.fordblks, mi.hblkhd, mi.arena + mi.hblkhd);
        }
        std::fprintf(stderr, "paging: heap in use grew %.0f bytes per paging\n",
                     (static_cast<double>(heapAfter) - static_cast<double>(heapBefore)) / kPagings);
        std::fprintf(stderr, "paging: %ld of %d in their reply window after %.1f s, %zu alert tasks, rss %ld -> %ld\n",
                     reached, kPagings, std::chrono::duration<double>(task::Clock::now() - start).count(),
                     manager->alertTasks(), before, after);
        fig.paging_bytes = static_cast<double>(after - before) / static_cast<double>(std::max<long>(1, reached));
        co_await manager->Close();
        co_await sms->Close();
      }
      co_await (*mq)->Close();
      task::stop();
    }());
    db::closeAll();
    gw->reset();
    ::unlink(script.c_str());
    ::unlink(o.ca_out.c_str());
    ::rmdir(dir);
    Postgres::shutdownShared();
  }
  ::close(childGw.keep);
  ::waitpid(childGw.pid, nullptr, 0);

  std::printf("alert_intake_per_s: %.0f alerts/s\n", fig.intake);
  std::printf("alert_intake_ratio: %.2f manager/pgbench\n", fig.ratio);
  std::printf("alert_intake_pgbench_per_s: %.0f alerts/s\n", fig.pgbench);
  std::printf("alert_page_latency_p50_ms: %.2f ms\n", fig.p50);
  std::printf("alert_page_latency_p99_ms: %.2f ms\n", fig.p99);
  std::printf("paging_bytes: %.0f bytes\n", fig.paging_bytes);
  std::printf("metrics_overhead_ratio: %.3f scraped/unscraped\n", fig.metrics_overhead);
  return 0;
}
