// The alert store's cost on a private PostgreSQL.
//
// store_alert_latency: the statements one paged alert costs (classification, repeats, recipients,
// insert, SMS level, code assignment, hive name and time, acknowledgement) through the store, the
// SqlRunner and the pooled asynchronous handle, against the same statements sent one after the
// other over one synchronous libpq connection in the same run (store_alert_latency_ratio). The
// store's rate under concurrent alerts beside pgbench is measured by bench_db_alert_mix.
//
// portal_document: GetUnackedAlertsJSON for an employee whose role covers 50 hives holding 1,000
// open alerts; the time spent waiting for queries and the rest (zone checks, building and encoding
// the document, the standard-output traces, here written to /dev/null).
#include <fcntl.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/quiet_stdout.hpp"
#include "cmd/client/store/store.hpp"
#include "internal/db/registry.hpp"
#include "tests/support/postgres/postgres.hpp"
#include "tests/support/sqlrunner/sqlrunner.hpp"

namespace {

using benchsupport::QuietStdout;

using namespace std::chrono;
using Clock = steady_clock;

// Times two ways of doing the same alert work and the building of one portal document, then prints
// the averages. Each of the three workloads has its own fresh database. Store and portal work runs
// first, as one coroutine driven to its end by onLoop; the raw baseline starts after that, so the
// two do not compete for the server. Alerts go one after another, with the warm-up ones left out
// of the clock. Results travel through locals of main that the coroutine captures by reference.
const uuid::UUID kFargo1 = *uuid::parse("3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161");
const uuid::UUID kChidi = *uuid::parse("1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d");

// The prefix fills the first eight hex digits and n the last twelve as zero-padded decimal:
// numbered(0xb0000000, 7) gives b0000000-0000-4000-8000-000000000007. The parse result is
// dereferenced unchecked, so n must not be negative; a minus sign would spoil the text.
uuid::UUID numbered(unsigned prefix, int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012d", prefix, n);
  return *uuid::parse(buf);
}

// Adds up the time callers wait for statements.
class TimedRunner : public store::SqlRunner {
 public:
  // Holds the inner runner by reference, so that runner must outlive this one.
  explicit TimedRunner(store::SqlRunner& inner) : inner_(inner) {}
  task::Task<errors::Result<std::int64_t>> sqlExec(std::string stmt, loose::List args,
                                                   milliseconds timeout) override {
    auto start = Clock::now();
    auto r = co_await inner_.sqlExec(std::move(stmt), std::move(args), timeout);
    // Counts from before the call until this coroutine resumes, so time spent queued behind other
    // work on the loop is included.
    spent += Clock::now() - start;
    co_return r;
  }
  task::Task<errors::Result<db::Rows>> sqlQuery(std::string q, loose::List args, milliseconds timeout) override {
    auto start = Clock::now();
    auto r = co_await inner_.sqlQuery(std::move(q), std::move(args), timeout);
    spent += Clock::now() - start;
    co_return r;
  }
  // A plain sum over statements: two that overlap for 3 ms add 6 ms. Callers reset it to start a
  // new measurement.
  Clock::duration spent{};

 private:
  store::SqlRunner& inner_;
};

// Alerts differ in id and timestamp only; hive, code and message stay the same, so every run takes
// the same route through the store.
hivealert::Alert benchAlert(int n) {
  hivealert::Alert a;
  a.Id = numbered(0xb0000000, n);
  a.Hive = kFargo1;
  a.Level = "E101";
  a.Message = "brood chamber temperature 41.5 C";
  // The length is given because the bytes contain zeros; without it the string would end after the
  // tenth byte.
  a.Data = std::string("\x81\xa4temp\xcb\x40\x44\xc0\x00\x00\x00\x00\x00", 15);
  a.Timestamp = loose::Time(system_clock::now());
  return a;
}

// Awaits each step before the next, so the measured time is a sum of steps. The classified copy,
// not the original, feeds the later calls, and the alert is added before its code is set and it is
// acknowledged, since both refer to it by id.
task::Task<> alertMix(store::AlertStore& store, int n) {
  auto al = benchAlert(n);
  auto classified = co_await store.ReconfigureAlert(al);
  if (!classified) std::abort();
  auto repeats = co_await store.GetRepeatedAlerts(*classified, hours(1));
  auto staff = co_await store.GetAlertedEmployees(*classified);
  // The insert is awaited only if the recipient lookup succeeded, because || stops at the first
  // true operand.
  if (!staff || !(co_await store.AddAlert(*classified)).ok()) std::abort();
  auto sms = co_await store.IsAlertSMS(classified->Level);
  if (!sms.ok() || !*sms) std::abort();
  auto code = co_await store.SetAlertCode(classified->Id);
  auto name = co_await store.GetHiveName(classified->Hive);
  auto when =
      co_await store.GetHiveTime(classified->Timestamp, classified->Offset, classified->Hive);
  std::vector<std::string> comments;
  // The acknowledgement is the last operand, so it runs only once code, name and time have proved
  // good.
  if (!code.ok() || !name.ok() || name->empty() || when.empty() ||
      !(co_await store.AckAlert(comments, kChidi, classified->Id)).ok()) {
    std::abort();
  }
  (void)repeats;
}

// The same statements with the same arguments over one synchronous connection.
void rawMix(PGconn* pg, int n) {
  auto run = [pg](const char* sql, std::vector<std::string> args) {
    std::vector<const char*> values;
    // Stores pointers into args, so the loop must bind by reference; a copied string would die at
    // the end of its iteration and leave a dangling pointer.
    for (const auto& a : args) values.push_back(a.c_str());
    // Parameters go as text with types left to the server, while the final 1 asks for results in
    // binary.
    PGresult* r = PQexecParams(pg, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 1);
    auto st = PQresultStatus(r);
    // Queries and UPDATE ... RETURNING report TUPLES_OK, a plain INSERT COMMAND_OK. A query
    // without rows passes too, as the repeats query does here: its strict "received > $3" never
    // matches rows stored with that same fixed time.
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      std::fprintf(stderr, "raw: %s", PQerrorMessage(pg));
      std::abort();
    }
    PQclear(r);
  };
  auto al = benchAlert(n);
  std::string id = al.Id.str(), hive = al.Hive.str();
  std::string now = "2025-01-01T00:00:00Z";
  run("SELECT level FROM public.error_code_dev WHERE hive_id = $1 AND code = $2 AND active = true", {hive, "E101"});
  run("SELECT level from protected.error_codes WHERE code = $1", {"E101"});
  run("SELECT id, alert_level, message, data, received, hive_id FROM protected.alerts \n\tWHERE hive_id = $1 \n\tAND "
      "message = $2 \n\tAND ack IS NOT TRUE\n\tAND received > $3",
      {hive, "[E101] " + al.Message, now});
  // The level is passed as a constant rather than read from the earlier lookups, whose results are
  // dropped.
  run("SELECT id, last_name, first_name, country_code, phone, sms_delivery, can_ack FROM "
      "protected.getEmpListFromHiveAlert($1, $2)",
      {hive, "critical"});
  run("INSERT INTO protected.alerts (id, hive_id, alert_level, message, data, received)VALUES ($1, $2, $3, $4, $5, $6)",
      {id, hive, "critical", "[E101] " + al.Message, "\\x81", now});
  run("SELECT 1 FROM protected.topics WHERE name = $1 AND sms_delivery = true", {"critical"});
  // Distinct for each n, from 100000 to 100329 in this program, so the unique index on open codes
  // is never violated.
  std::string code = std::to_string(100000 + n);
  run("UPDATE protected.alerts SET sms_code = $1 WHERE id = $2 RETURNING sms_code", {code, id});
  run("SELECT name FROM protected.hives WHERE id = $1 LIMIT 1", {hive});
  run("select timezone from protected.hives where id = $1 LIMIT 1", {hive});
  run("UPDATE protected.alerts SET ack=true, ack_time = $1, ack_user=$2 WHERE id = $3 RETURNING id",
      {now, kChidi.str(), id});
}

template <class F>
void onLoop(F make) {
  auto& ctx = task::context();
  ctx.restart();
  task::spawn("bench", make());
  ctx.run();
}

}  // namespace

int main() {
  auto& pg = testsupport::Postgres::shared();
  const std::string storeDb = pg.freshAlertsDb();
  const std::string rawDb = pg.freshAlertsDb();
  const std::string portalDb = pg.freshAlertsDb();

  // Portal data: 45 more hives in Fargo (50 hives in all for an employee holding a role over
  // every hive), 1,000 open alerts spread over them within the last month.
  pg.exec(portalDb,
          "INSERT INTO protected.hives (id, name, timezone, location) SELECT "
          "('e0000000-0000-4000-8000-' || lpad(g::text, 12, '0'))::uuid, 'Fargo Yard ' || g, "
          "'America/Chicago', 'Fargo' FROM generate_series(1, 45) g;"
          "INSERT INTO protected.alerts (id, hive_id, alert_level, message, data, received) SELECT "
          "('f0000000-0000-4000-8000-' || lpad(g::text, 12, '0'))::uuid, h.id, "
          "(ARRAY['critical','warning','info'])[1 + g % 3], '[E101] brood chamber temperature ' || g, "
          "'\\x81a474656d70'::bytea, now() - (g || ' minutes')::interval "
          "FROM generate_series(1, 1000) g JOIN (SELECT id, row_number() OVER (ORDER BY id) - 1 AS n "
          "FROM protected.hives) h ON h.n = g % 50;");

  db::Settings settings;
  auto store_h = db::open(pg.config("bench_store", storeDb), settings);
  auto portal_h = db::open(pg.config("bench_portal", portalDb), settings);
  if (!store_h || !portal_h) return 1;
  auto sink = logging::stderr_sink();
  logging::Logger log(sink);

  // Warm-up uses alert numbers 0 to 29 and the timed loops 30 to 329, on both sides.
  constexpr int kWarm = 30, kAlerts = 300, kDocs = 20;
  double storeUs = 0, rawUs = 0, docMs = 0, docQueryMs = 0;
  std::size_t docBytes = 0;

  onLoop([&]() -> task::Task<> {
    if (!(co_await (*store_h)->Connect()).ok() || !(co_await (*portal_h)->Connect()).ok()) std::abort();
    testsupport::HandleRunner runner(*store_h);
    store::AlertStore store(runner, log);
    if (!co_await store.EnsureCodeIndex()) std::abort();  // as the table manager does at start
    for (int i = 0; i < kWarm; ++i) co_await alertMix(store, i);
    auto start = Clock::now();
    for (int i = kWarm; i < kWarm + kAlerts; ++i) co_await alertMix(store, i);
    storeUs = duration<double, std::micro>(Clock::now() - start).count() / kAlerts;

    testsupport::HandleRunner portalRunner(*portal_h);
    TimedRunner timed(portalRunner);
    store::AlertStore portal(timed, log);
    {
      QuietStdout quiet;
      auto doc = co_await portal.GetUnackedAlertsJSON(kChidi);  // warm-up
      if (!doc) std::abort();
      docBytes = doc->size();
      // Drops the warm-up's query time so that the sum covers the same documents as the clock
      // started next.
      timed.spent = {};
      start = Clock::now();
      for (int i = 0; i < kDocs; ++i) {
        auto d = co_await portal.GetUnackedAlertsJSON(kChidi);
        if (!d) std::abort();
      }
      docMs = duration<double, std::milli>(Clock::now() - start).count() / kDocs;
      // Shares its divisor with docMs, so the two can be subtracted: 400 ms in all with 300 ms of
      // queries gives 20 and 15, leaving 5 ms of building per document.
      docQueryMs = duration<double, std::milli>(timed.spent).count() / kDocs;
    }
    (void)(*store_h)->Disconnect();
    (void)(*portal_h)->Disconnect();
  });

  {
    std::string conninfo = "host=127.0.0.1 port=" + std::to_string(pg.port()) + " user=" + pg.user() +
                           " password=" + pg.password() + " dbname=" + rawDb + " sslmode=disable";
    PGconn* raw = PQconnectdb(conninfo.c_str());
    if (PQstatus(raw) != CONNECTION_OK) return 1;
    PQclear(PQexec(
        raw,
        "CREATE UNIQUE INDEX IF NOT EXISTS alerts_open_codes_unique ON protected.alerts (sms_code) "
        "WHERE ack IS NULL"));
    for (int i = 0; i < kWarm; ++i) rawMix(raw, i);
    auto start = Clock::now();
    for (int i = kWarm; i < kWarm + kAlerts; ++i) rawMix(raw, i);
    rawUs = duration<double, std::micro>(Clock::now() - start).count() / kAlerts;
    PQfinish(raw);
  }
  // Closes the database handles before the server they connect to is shut down.
  db::closeAll();
  testsupport::Postgres::shutdownShared();

  std::printf("store_alert_latency_us: %.0f us\n", storeUs);
  std::printf("raw_libpq_alert_latency_us: %.0f us\n", rawUs);
  // Above 1 the store is slower: 2400 us against 1200 us prints 2.00.
  std::printf("store_alert_latency_ratio: %.2f store/raw\n", storeUs / rawUs);
  std::printf("portal_document_ms: %.2f ms\n", docMs);
  std::printf("portal_document_queries_ms: %.2f ms\n", docQueryMs);
  std::printf("portal_document_build_ms: %.2f ms\n", docMs - docQueryMs);
  std::printf("portal_document_bytes: %zu bytes\n", docBytes);
  return 0;
}
