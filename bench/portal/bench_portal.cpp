// The portal over loopback HTTP, on a private PostgreSQL and the SMS gateway stand-in.
//
// portal_alerts_rps: GET /api/alerts for a logged-in employee who sees 200 open alerts, 16
// kept-alive connections; portal_store_rps: the store calls that request makes
// (GetEmployeeFromPhone, GetIDFromAuthToken, IsAuthValid twice, GetUnackedAlertsJSON) run directly
// by 16 tasks in the same run; portal_alerts_ratio = HTTP / direct (aim: at least 0.5).
// portal_static_rps: GET /static/forms/register.js, 16 connections.
// portal_connections_rss_kb, portal_connections_rss_after_kb: growth of the resident set while
// 1,000 connections each hold 16,000 bytes of a head without its end, and once they have closed.
// waiting_logins: logins waiting at once for their SMS reply (990: the portal serves 1,000
// connections at once), with the process's thread count
// before and while they wait; entries_p99_ms_under_logins: p99 latency of GET /api/entries while
// they wait (aim: below 20 ms).
//
// The load comes from a thread of its own with its own event loop, so the portal's loop serves
// only the portal.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/quiet_stdout.hpp"
#include "cmd/client/portal/portal.hpp"
#include "internal/db/registry.hpp"
#include "tests/support/postgres/postgres.hpp"
#include "tests/support/process/process.hpp"
#include "tests/support/sqlrunner/sqlrunner.hpp"
#include "tools/smsgateway/smsgateway.hpp"

namespace {

using benchsupport::QuietStdout;

using namespace std::chrono;
using Clock = steady_clock;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const uuid::UUID kChidi = *uuid::parse("1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d");
constexpr const char* kChidiQuery = "phone=7015550102&country=US";
constexpr const char* kChidiToken = "BENCHTOKEN000001";
constexpr int kConnections = 16;
constexpr auto kRun = 3s;
// The portal serves at most 1,000 connections at once; the logins leave room for the requests
// measured beside them.
constexpr int kLogins = 990;

struct NullSink final : logging::Sink {
  void write(std::string_view) override {}
};

// A number of this process's /proc status ("Threads:", "VmRSS:" in KiB); -1 when absent.
long statusField(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

int threadCount() { return static_cast<int>(statusField("Threads:")); }

// Growth of this process's resident set (KiB) while `count` connections each hold a head of
// `bytes` without its end, and once they have closed. The sending side keeps one copy of the
// head, so what grows is the portal's.
struct HeldHeads {
  long held_kb = 0;
  long after_kb = 0;
};
HeldHeads holdHeads(unsigned short port, int count, std::size_t bytes) {
  const long before = statusField("VmRSS:");
  asio::io_context io;
  std::vector<tcp::socket> sockets;
  std::string head = "GET /api/entries HTTP/1.1\r\nHost: portal\r\nX-Held: ";
  head.resize(bytes, 'h');
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  for (int i = 0; i < count; ++i) {
    auto& s = sockets.emplace_back(io);
    s.connect(ep);
    asio::write(s, asio::buffer(head));
  }
  long peak = statusField("VmRSS:");
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(200ms);
    peak = std::max(peak, statusField("VmRSS:"));
  }
  for (auto& s : sockets) s.close();
  std::this_thread::sleep_for(2s);
  return {peak - before, statusField("VmRSS:") - before};
}

std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: portal\r\n" + extra + "\r\n";
}

// One kept-alive connection sending `request` until `until`; answers other than 200 are counted
// apart. Latencies in milliseconds when `latencies` is given.
asio::awaitable<void> client(tcp::endpoint ep, std::string request, Clock::time_point until,
                             long& ok, long& failed, std::vector<double>* latencies) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(ep, asio::use_awaitable);
  std::string buf;
  char chunk[65536];
  while (Clock::now() < until) {
    const auto start = Clock::now();
    co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      auto n = co_await s.async_read_some(asio::buffer(chunk), asio::use_awaitable);
      buf.append(chunk, n);
    }
    std::string head = buf.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    std::size_t length = 0;
    if (auto at = head.find("content-length:"); at != std::string::npos) {
      length = std::stoul(head.substr(at + 15));
    }
    while (buf.size() < end + 4 + length) {
      auto n = co_await s.async_read_some(asio::buffer(chunk), asio::use_awaitable);
      buf.append(chunk, n);
    }
    (head.rfind("http/1.1 200", 0) == 0 ? ok : failed) += 1;
    buf.erase(0, end + 4 + length);
    if (latencies) latencies->push_back(duration<double, std::milli>(Clock::now() - start).count());
  }
}

struct Load {
  double rps = 0;
  long failed = 0;
  std::vector<double> latencies;
};

// Runs `connections` clients for `run` on a loop of this thread.
Load load(unsigned short port, const std::string& request, int connections, Clock::duration run,
          bool keepLatencies) {
  asio::io_context io;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  long ok = 0, failed = 0;
  Load out;
  const auto start = Clock::now();
  for (int i = 0; i < connections; ++i) {
    asio::co_spawn(
        io, client(ep, request, start + run, ok, failed, keepLatencies ? &out.latencies : nullptr),
        asio::detached);
  }
  io.run();
  out.rps = ok / duration<double>(Clock::now() - start).count();
  out.failed = failed;
  return out;
}

// Opens `count` connections that each start a login and leave it waiting.
struct Logins {
  asio::io_context io;
  std::vector<tcp::socket> sockets;
  void start(unsigned short port, int count) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    for (int i = 0; i < count; ++i) {
      auto& s = sockets.emplace_back(io);
      s.connect(ep);
      char phone[16];
      std::snprintf(phone, sizeof phone, "555%07d", i + 1);
      asio::write(s, asio::buffer(get(std::string("/api/auth?phone=") + phone)));
    }
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  // Both ends of every waiting login's connection are in this process.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  auto& pg = testsupport::Postgres::shared();
  const std::string db = pg.freshAlertsDb();
  pg.exec(
      db,
      "INSERT INTO protected.alerts (id, hive_id, alert_level, message, received) SELECT "
      "gen_random_uuid(), '3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161', "
      "(ARRAY['critical','warning','info'])[1 + g % 3], 'bench alert ' || g, "
      "now() - (g || ' minutes')::interval FROM generate_series(1, 200) g;"
      "UPDATE public.employees SET auth_token = '" +
          std::string(kChidiToken) + "', last_auth_time = now() WHERE id = '" + kChidi.str() +
          "';"
          "INSERT INTO public.employees (id, last_name, first_name, country_code, phone, active, "
          "can_ack, initialized) SELECT gen_random_uuid(), 'Bench', 'E' || g, '+1', "
          "'555' || lpad(g::text, 7, '0'), true, false, true FROM generate_series(1, " +
          std::to_string(kLogins) + ") g;");

  const std::string dir = testsupport::makeTempDir("bench-portal");
  smsgateway::Options go;
  go.ca_out = dir + "/ca.pem";
  auto gateway = smsgateway::Server::start(go);
  if (!gateway.ok()) return 1;
  (*gateway)->setAccounts(
      {{"ACsite", "SKsite", "site-token", {{"PNsite", "+15550001000", "in-use"}}}});

  auto handle = db::open(pg.config("bench_portal", db, {{"max_connections", "16"}}));
  if (!handle.ok()) return 1;
  auto logger = std::make_shared<logging::Logger>(std::make_shared<NullSink>());

  Load alerts, statics, entries;
  HeldHeads held;
  double storeRps = 0;
  int threadsBefore = 0, threadsWaiting = 0, waiting = 0;
  bool failed = false;

  auto& ctx = task::context();
  auto body = [&]() -> task::Task<> {
    if (!(co_await (*handle)->Connect()).ok()) std::abort();
    testsupport::HandleRunner runner(*handle);
    store::AlertStore store(runner, *logger);
    task::Queue<std::string> replies(0), updates(0);
    sms::Settings smsSettings;
    smsSettings.gateway.base_url = (*gateway)->baseURL();
    smsSettings.gateway.ca_file = (*gateway)->caFile();
    smsSettings.gateway.pause = 0ms;
    smsgw::Client site;
    site.Sid = "ACsite";
    site.Key = "SKsite";
    site.Token = "site-token";
    site.FromNumber = "+15550001000";
    site.Name = "site";
    const sms::Streams streams{&replies, &updates};
    auto sms = co_await sms::SMSManager::create(logger, streams, store, site, smsSettings);
    if (!sms.ok()) std::abort();
    portal::Settings settings;
    settings.login_wait = 10min;
    auto api = portal::Server::create("127.0.0.1:0", store, *sms, logger, settings);
    const auto port = api->port();

    {
      QuietStdout quiet;
      // The store calls of one alert list, run directly with the same concurrency.
      long done = 0;
      const auto until = Clock::now() + kRun;
      task::Event finished;
      int running = kConnections;
      auto worker = [](store::AlertStore& st, Clock::time_point end, long& n, int& left,
                       task::Event fin) -> task::Task<> {
        while (Clock::now() < end) {
          auto found = co_await st.GetEmployeeFromPhone("+17015550102");
          if (!found.ok()) std::abort();
          const auto who = *found;
          auto holder = co_await st.GetIDFromAuthToken(kChidiToken);
          const bool valid = co_await st.IsAuthValid(10min, who);
          const bool validAgain = co_await st.IsAuthValid(10min, holder);
          auto doc = co_await st.GetUnackedAlertsJSON(who);
          if (!valid || !validAgain || !doc) std::abort();
          ++n;
        }
        if (--left == 0) fin.set();
      };
      const auto start = Clock::now();
      for (int i = 0; i < kConnections; ++i)
        task::spawn("bench", worker(store, until, done, running, finished));
      co_await finished.wait();
      storeRps = done / duration<double>(Clock::now() - start).count();

      const std::string alertsRequest =
          get(std::string("/api/alerts?") + kChidiQuery,
              std::string("Authorization: Bearer ") + kChidiToken + "\r\n");
      auto runAlerts = [&] { alerts = load(port, alertsRequest, kConnections, kRun, false); };
      (void)co_await task::offload(runAlerts);
      auto runStatic = [&] {
        statics = load(port, get("/static/forms/register.js"), kConnections, kRun, false);
      };
      (void)co_await task::offload(runStatic);
    }

    auto runHeld = [&] { held = holdHeads(port, 1000, 16000); };
    (void)co_await task::offload(runHeld);

    // Logins waiting for their answers.
    Logins logins;
    threadsBefore = threadCount();
    auto startLogins = [&] { logins.start(port, kLogins); };
    (void)co_await task::offload(startLogins);
    const auto deadline = Clock::now() + 120s;
    while (((*gateway)->messages().size() < static_cast<std::size_t>(kLogins) ||
            api->requestsInProgress() < kLogins) &&
           Clock::now() < deadline) {
      (void)co_await task::sleep(task::Scope::root(), 50ms);
    }
    waiting = api->requestsInProgress();
    threadsWaiting = threadCount();
    auto runEntries = [&] { entries = load(port, get("/api/entries"), 1, 2s, true); };
    (void)co_await task::offload(runEntries);

    co_await api->Close();
    co_await (*sms)->Close();
    failed = alerts.failed > 0 || waiting < kLogins || entries.latencies.empty();
    (void)(*handle)->Disconnect();
    co_await (*handle)->WaitClosed();
  };
  ctx.restart();
  task::spawn("bench", body());
  ctx.run();
  db::closeAll();
  gateway->reset();
  testsupport::removeTree(dir);
  testsupport::Postgres::shutdownShared();

  std::printf("portal_alerts_rps: %.0f req/s\n", alerts.rps);
  std::printf("portal_store_rps: %.0f req/s\n", storeRps);
  std::printf("portal_alerts_ratio: %.2f http/direct\n", storeRps > 0 ? alerts.rps / storeRps : 0);
  std::printf("portal_static_rps: %.0f req/s\n", statics.rps);
  std::printf("portal_connections_rss_kb: %ld KiB\n", held.held_kb);
  std::printf("portal_connections_rss_after_kb: %ld KiB\n", held.after_kb);
  std::printf("waiting_logins: %d logins\n", waiting);
  std::printf("waiting_logins_threads_before: %d threads\n", threadsBefore);
  std::printf("waiting_logins_threads_while_waiting: %d threads\n", threadsWaiting);
  std::printf("entries_p99_ms_under_logins: %.2f ms\n", percentile(entries.latencies, 0.99));
  return failed ? 1 : 0;
}
