// The statements the alert store runs for one incoming alert (classification lookups, repeat
// search, recipients, insert, topic check, hive name, code assignment), through the database
// handle with 8 and 16 concurrent tasks, and the same statements through `pgbench -M prepared`
// against the same private server in the same run. The alerts table carries the unique index over
// open codes that the table manager creates, for every contestant.
//
// The same alert also runs through the alert store's own operations (classification, repeats,
// recipients, insert, SMS level, hive name, code assignment) over the handle.
//
// Figures: db_alert_mix_per_s (handle, 8 tasks), db_alert_mix_ratio (handle / pgbench, 8), the
// same at 16 tasks, store_alert_mix_per_s and store_alert_mix_ratio (store / pgbench, 8 tasks),
// plus the pgbench figures themselves.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/pgbench.hpp"
#include "cmd/client/store/store.hpp"
#include "internal/db/pg_handle.hpp"
#include "tests/support/postgres/postgres.hpp"
#include "tests/support/sqlrunner/sqlrunner.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Postgres;

constexpr std::chrono::seconds kSlice{2};
constexpr int kPairs = 7;

const char* const kHive = "3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161";
const char* const kCode = "E101";
const char* const kLevel = "critical";

// The texts the alert store sends.
const char* const kDevLevel =
    "SELECT level FROM public.error_code_dev WHERE hive_id = $1 AND code = $2 AND active = true";
const char* const kCodeLevel = "SELECT level from protected.error_codes WHERE code = $1";
const char* const kRepeats =
    "SELECT id, alert_level, message, data, received, hive_id FROM protected.alerts \n\tWHERE hive_id = $1 "
    "\n\tAND message = $2 \n\tAND ack IS NOT TRUE\n\tAND received > $3";
const char* const kEmployees =
    "SELECT id, last_name, first_name, country_code, phone, sms_delivery, can_ack FROM "
    "protected.getEmpListFromHiveAlert($1, $2)";
const char* const kAddAlert =
    "INSERT INTO protected.alerts (id, hive_id, alert_level, message, data, received)VALUES ($1, $2, $3, $4, $5, "
    "$6)";
const char* const kIsSms = "SELECT 1 FROM protected.topics WHERE name = $1 AND sms_delivery = true";
const char* const kHiveName = "SELECT name FROM protected.hives WHERE id = $1 LIMIT 1";
const char* const kSetCode =
    "UPDATE protected.alerts SET sms_code = $1 WHERE id = $2 RETURNING sms_code";

// The same mix as a pgbench script: the alert's id comes back from the insert. pgbench ends a
// client at its first error, so its codes come from a space where two open alerts practically
// never draw the same one; the store draws six digits and pays for a rare collision with another
// round trip.
const char* const kPgbenchScript = R"(\set m random(1, 2000000000)
\set c random(100000000000, 999999999999)
SELECT level FROM public.error_code_dev WHERE hive_id = :hive AND code = :code AND active = true;
SELECT level from protected.error_codes WHERE code = :code;
SELECT id, alert_level, message, data, received, hive_id FROM protected.alerts WHERE hive_id = :hive AND message = :m AND ack IS NOT TRUE AND received > now() - interval '1 hour';
SELECT id, last_name, first_name, country_code, phone, sms_delivery, can_ack FROM protected.getEmpListFromHiveAlert(:hive, :level);
INSERT INTO protected.alerts (id, hive_id, alert_level, message, data, received)VALUES (gen_random_uuid(), :hive, :level, :m, 'sensor payload', now()) RETURNING id AS alert_id \gset
SELECT 1 FROM protected.topics WHERE name = :level AND sms_delivery = true;
SELECT name FROM protected.hives WHERE id = :hive LIMIT 1;
UPDATE protected.alerts SET sms_code = :c WHERE id = :alert_id RETURNING sms_code;
)";

// One alert's statements, as the alert store runs them: queries through Query, statements through
// Exec (first item, then cancel to give the connection back).
task::Task<bool> oneAlert(db::Handle& db, std::uint64_t n) {
  const auto hive = *uuid::parse(kHive);
  const auto id = uuid::random();
  const std::string message = std::to_string(n);
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const std::string code = std::to_string(100000 + n % 900000);
  auto query = [&db](const char* text, loose::List args) -> task::Task<bool> {
    auto r = co_await db.Query(task::Scope::root(), text, std::move(args));
    co_return r.ok();
  };
  auto exec = [&db](const char* text, loose::List args) -> task::Task<bool> {
    auto caller = task::Scope::root();
    auto stream = db.Exec(caller, text, std::move(args));
    auto first = co_await task::receive(*stream, task::Scope::root(), 10s);
    caller.cancel();
    co_return first.wake == task::Wake::done && !first.value->Err;
  };
  loose::List dev{hive.str(), std::string(kCode)};
  loose::List code_level{std::string(kCode)};
  loose::List repeats{hive.str(), message, loose::Time(now - std::chrono::hours(1))};
  loose::List employees{hive.str(), std::string(kLevel)};
  loose::List add{id, hive, std::string(kLevel), message, loose::Bytes{"sensor payload"}, loose::Time(now)};
  loose::List sms{std::string(kLevel)};
  loose::List name{hive};
  loose::List set{code, id.str()};
  bool ok = true;
  bool r = co_await query(kDevLevel, std::move(dev));
  ok = ok && r;
  r = co_await query(kCodeLevel, std::move(code_level));
  ok = ok && r;
  r = co_await query(kRepeats, std::move(repeats));
  ok = ok && r;
  r = co_await query(kEmployees, std::move(employees));
  ok = ok && r;
  r = co_await exec(kAddAlert, std::move(add));
  ok = ok && r;
  r = co_await query(kIsSms, std::move(sms));
  ok = ok && r;
  r = co_await query(kHiveName, std::move(name));
  ok = ok && r;
  r = co_await query(kSetCode, std::move(set));
  ok = ok && r;
  co_return ok;
}

// One alert through the alert store's operations, grouped as the alert manager groups them for
// an alert that may escalate (recipients with repeats, the insert with the question of its level).
task::Task<bool> oneStoreAlert(store::AlertStore& store, std::uint64_t n) {
  hivealert::Alert al;
  al.Id = uuid::random();
  al.Hive = *uuid::parse(kHive);
  al.Level = kCode;
  al.Message = std::to_string(n);
  al.Data = "sensor payload";
  al.Timestamp = loose::Time(std::chrono::system_clock::now());
  auto classified = co_await store.ReconfigureAlert(al);
  if (!classified.ok()) co_return false;
  auto [staff, repeats] = co_await store.GetAlertedEmployeesAndRepeats(*classified, std::chrono::hours(1));
  if (!staff.ok()) co_return false;
  auto [added, sms] = co_await store.AddAlertAndSMS(*classified);
  if (!added.ok()) co_return false;
  auto name = co_await store.GetHiveName(classified->Hive);
  auto code = co_await store.SetAlertCode(classified->Id);
  (void)repeats;
  co_return sms.ok() && *sms && name.ok() && !name->empty() && code.ok();
}

double cpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}


struct Tally {
  std::uint64_t alerts = 0;
  std::uint64_t failed = 0;
  int running = 0;
  task::Event finished;  // set by the last worker to end
};

// Runs alerts until `until`, through the store when one is given, else statement by statement.
task::Task<> worker(db::Handle& db, store::AlertStore* store, task::Clock::time_point until,
                    Tally& tally, std::uint64_t& next) {
  while (task::Clock::now() < until) {
    const std::uint64_t n = next++;
    const bool ok = store != nullptr ? co_await oneStoreAlert(*store, n) : co_await oneAlert(db, n);
    if (ok) {
      ++tally.alerts;
    } else {
      ++tally.failed;
    }
  }
  if (--tally.running == 0) tally.finished.set();
}

// A handle kept open across the slices of one configuration, its pool warm.
class HandleRunner {
 public:
  HandleRunner(const std::string& db_name, int tasks, bool via_store = false) : tasks_(tasks) {
    auto& pg = Postgres::shared();
    auto cfg = pg.config("bench", db_name, {{"max_connections", std::to_string(tasks)}});
    if (!db_->Config(cfg).ok()) std::abort();
    auto connect = [this]() -> task::Task<> {
      auto connected = co_await db_->Connect();
      if (!connected.ok()) {
        std::fprintf(stderr, "connect: %s\n", connected.error().message.c_str());
        std::abort();
      }
      // As the table manager does at start: the statements of every contestant run against it.
      if (!co_await store_->EnsureCodeIndex()) std::abort();
      task::stop();
    };
    loop(connect());
    if (!via_store) store_.reset();
    (void)slice(1s);  // every connection opened and every statement prepared
  }
  ~HandleRunner() { (void)db_->Disconnect(); }

  // Alerts per second during `length`.
  double slice(task::Clock::duration length) {
    Tally tally;
    double elapsed = 0;
    double cpu = 0;
    auto body = [&]() -> task::Task<> {
      auto start = task::Clock::now();
      double cpu0 = cpuSeconds(RUSAGE_SELF);
      tally.running = tasks_;
      for (int i = 0; i < tasks_; ++i) task::spawn("bench", worker(*db_, store_.get(), start + length, tally, next_));
      // Woken once by the last worker: a polling wait would cost the client side CPU of its own.
      co_await tally.finished.wait();
      elapsed = std::chrono::duration<double>(task::Clock::now() - start).count();
      cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
      task::stop();
    };
    loop(body());
    if (tally.failed > 0) {
      std::fprintf(stderr, "handle: %llu alerts failed\n", static_cast<unsigned long long>(tally.failed));
    }
    cpu_us_ += cpu * 1e6;
    alerts_ += tally.alerts;
    return static_cast<double>(tally.alerts) / elapsed;
  }
  [[nodiscard]] double cpuPerAlert() const { return cpu_us_ / static_cast<double>(std::max<std::uint64_t>(1, alerts_)); }

 private:
  static void loop(task::Task<> t) {
    task::spawn("bench", std::move(t));
    task::context().restart();
    task::run();
  }

  int tasks_;
  std::shared_ptr<db::PgHandle> db_ = std::make_shared<db::PgHandle>();
  testsupport::HandleRunner runner_{db_};
  logging::Logger log_{logging::stderr_sink()};
  std::unique_ptr<store::AlertStore> store_ =
      std::make_unique<store::AlertStore>(runner_, log_);
  std::uint64_t next_ = 1;
  double cpu_us_ = 0;
  std::uint64_t alerts_ = 0;
};

// Alerts per second through pgbench -M prepared with `clients` connections.
double pgbench_cpu_us_total = 0;
double pgbench_alerts_total = 0;

double throughPgbench(const std::string& db_name, int clients, const std::string& script,
                      std::chrono::seconds length) {
  double cpu = cpuSeconds(RUSAGE_CHILDREN);
  const double tps = benchsupport::runPgbench(
      {db_name, script, clients, length, {{"hive", kHive}, {"code", kCode}, {"level", kLevel}}});
  pgbench_cpu_us_total += (cpuSeconds(RUSAGE_CHILDREN) - cpu) * 1e6;
  pgbench_alerts_total += tps * static_cast<double>(length.count());
  return tps;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Figures {
  double handle = 0;   // alerts/s, median of the handle's slices
  double pgbench = 0;  // alerts/s, median of pgbench's slices
  double ratio = 0;    // median of the ratios of adjacent slices
};

// Adjacent slices of the handle and of pgbench, in alternating order, so that the load of the
// machine weighs on both alike.
Figures measure(const std::string& db, int tasks, const std::string& script, bool via_store = false) {
  // No open codes left by the last runner.
  Postgres::shared().exec(db, "TRUNCATE protected.alerts");
  HandleRunner handle(db, tasks, via_store);
  std::vector<double> h, p, r;
  for (int i = 0; i < kPairs; ++i) {
    double hv = 0, pv = 0;
    Postgres::shared().exec(db, "TRUNCATE protected.alerts");
    if (i % 2 == 0) {
      hv = handle.slice(kSlice);
      pv = throughPgbench(db, tasks, script, kSlice);
    } else {
      pv = throughPgbench(db, tasks, script, kSlice);
      hv = handle.slice(kSlice);
    }
    h.push_back(hv);
    p.push_back(pv);
    if (pv > 0) r.push_back(hv / pv);
  }
  std::fprintf(stderr, "%d tasks: client cpu per alert: handle %.0f us, pgbench %.0f us\n", tasks,
               handle.cpuPerAlert(), pgbench_cpu_us_total / std::max(1.0, pgbench_alerts_total));
  pgbench_cpu_us_total = pgbench_alerts_total = 0;
  return Figures{median(h), median(p), median(r)};
}

}  // namespace

// With arguments, only the named configurations run ("db8", "db16", "store"): for profiling one.
int main(int argc, char** argv) {
  auto wanted = [&](std::string_view name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
      if (name == argv[i]) return true;
    }
    return false;
  };
  // The handle's own trace lines are not figures: keep standard output for the figures alone.
  std::fflush(stdout);
  int figures = ::dup(1);
  int quiet = ::open("/dev/null", O_WRONLY);
  ::dup2(quiet, 1);
  auto& pg = Postgres::shared();
  auto db = pg.freshAlertsDb();
  char path[] = "/tmp/alert-bench-mix.XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return 1;
  ::close(fd);
  std::ofstream(path) << kPgbenchScript;

  Figures at8, at16, store8;
  if (wanted("db8")) at8 = measure(db, 8, path);
  if (wanted("db16")) at16 = measure(db, 16, path);
  if (wanted("store")) store8 = measure(db, 8, path, true);
  ::unlink(path);
  Postgres::shutdownShared();

  std::fflush(stdout);
  ::dup2(figures, 1);
  std::printf("db_alert_mix_per_s: %.0f alerts/s\n", at8.handle);
  std::printf("db_alert_mix_ratio: %.2f handle/pgbench\n", at8.ratio);
  std::printf("db_alert_mix_pgbench_per_s: %.0f alerts/s\n", at8.pgbench);
  std::printf("db_alert_mix_per_s_16: %.0f alerts/s\n", at16.handle);
  std::printf("db_alert_mix_ratio_16: %.2f handle/pgbench\n", at16.ratio);
  std::printf("db_alert_mix_pgbench_per_s_16: %.0f alerts/s\n", at16.pgbench);
  std::printf("store_alert_mix_per_s: %.0f alerts/s\n", store8.handle);
  std::printf("store_alert_mix_ratio: %.2f store/pgbench\n", store8.ratio);
  return 0;
}
