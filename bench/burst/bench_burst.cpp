// A burst of alerts as a user sees it, from outside the process: the installed program (a copy of
// the built binary started as a process) beside the benchmark's PostgreSQL and mosquitto and the
// stand-ins of the central server and the SMS gateway, the alerts published by a client in a
// process of its own (burst_publish.py beside this file: Paho at QoS 0, psycopg2 counting the rows
// stored). The publisher keeps at most 200 alerts published and not yet stored, reading the count
// every 20 ms over one kept connection.
//
// burst_intake_per_s: 3,000 alerts of a level that is stored but paged by nobody and whose name
// holds "warning" ("warning_low", made by the set-up below with an error code and one recipient),
// so that the intake also asks for each alert's earlier repeats; each alert has its own message,
// so none escalates. From the first publish to the reading that counted the last row.
// burst_intake_pgbench_per_s: pgbench running the statements the program runs for one such
// alert, as the server logged them for a probe alert at the start (the trace lists them), with 8
// clients on 2 threads and prepared statements, 3,000 script runs a round, on a second database
// made from the same scripts and set-up so that its rows do not touch the program's. Program and
// pgbench rounds alternate; the first pair warms up (connections opened, statements prepared).
// burst_intake_ratio: the median over the pairs of program / pgbench.
//
// burst_paging_rss_bytes: the growth of the program's resident set (VmRSS) per paging, over a
// burst of 3,000 critical alerts (each its own id and message, one recipient each) published the
// same way: read before the first publish, and 1 s after every first page has been recorded by
// the gateway's stand-in and counted sent by the program. Every paging is then still in its active
// phase, waiting for its next page.
//
// The whole benchmark runs on two CPUs (BENCH_CPUS, default "0,1"; "all" leaves the affinity as
// it is): the driver pins itself before any server starts, and every child inherits the mask.
// BENCH_PRELOAD is put in the program's LD_PRELOAD (another allocator, without relinking);
// BENCH_PROGRAM installs another build of the program instead of this tree's (to compare trees).
// BENCH_PERF=1 adds an intake round, not counted, with `perf record -g` on the program, and
// BENCH_STRACE=1 one with `strace -c -f`; their files are named on standard error.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/pgbench.hpp"
#include "bench/stats.hpp"
#include "tests/support/installed/installed.hpp"
#include "tests/support/installed/rawhttp.hpp"
#include "tests/support/postgres/postgres.hpp"
#include "tests/support/process/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using benchsupport::median;
using testsupport::Postgres;

constexpr int kAlerts = 3000;
constexpr int kWindow = 200;
constexpr int kPollMs = 20;
// Program and pgbench rounds; the first pair warms up.
constexpr int kPairs = 10;
constexpr int kPgbenchClients = 8;
constexpr int kPgbenchThreads = 2;

const char* const kTopic = "site/alerts";
const char* const kFargoNorth = "3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161";
// A hive of its own for the critical burst: its alerts page Chidi Okafor (Site Manager over every
// hive) and nobody else.
const char* const kRig = "b0b0b0b0-7a1e-4c2d-9e3f-000000000001";
const char* const kChidi = "+17015550102";
const char* const kIntakeCode = "W310";
const char* const kIntakeLevel = "warning_low";
const char* const kPageCode = "E101";
const char* const kIntakeMessage = "burst intake";
const char* const kPageMessage = "burst page";

// On both databases: a level stored but paged by nobody whose name holds "warning", its error
// code, and one recipient for it at Fargo North 1 (Maja Lindqvist, by a role of its own);
// the critical burst's hive; every employee welcomed, so that the roster sends nothing.
const char* const kSetup =
    "UPDATE public.employees SET initialized = true;"
    "INSERT INTO protected.topics (name, sms_delivery) VALUES ('warning_low', false);"
    "INSERT INTO protected.error_codes (code, level) VALUES ('W310', 'warning_low');"
    "INSERT INTO protected.roles (title, topics, active, can_ack) VALUES ('Warden', '{warning_low}', true, true);"
    "INSERT INTO protected.employee_map (employee_id, role, scope, target) VALUES "
    "('0e5f2c1a-8b3d-4f6e-9a7b-1c2d3e4f5a6b', 'Warden', 'hive', 'Fargo North 1');"
    "INSERT INTO protected.hives (id, name, timezone, location) VALUES "
    "('b0b0b0b0-7a1e-4c2d-9e3f-000000000001', 'Burst Rig', 'UTC', 'Burst Yard');";
// What the program adds to the alerts table at start (the store's index over open codes), for
// pgbench's copy.
const char* const kCodeIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS alerts_open_codes_unique ON protected.alerts (sms_code) WHERE ack IS NULL";

// The statements of one warning_low alert, in the order the program sends them (the server's log
// of the probe alert shows them; the program sends some of them together, pgbench one at a time).
// The message is drawn per run and the id made by the server; the hive's time is the publisher's,
// the data the program's packing of an alert without data.
const char* const kPgbenchScript = R"(\set m random(1, 2000000000)
SELECT level FROM public.error_code_dev WHERE hive_id = :hive AND code = :code AND active = true;
SELECT level from protected.error_codes WHERE code = :code;
SELECT id, last_name, first_name, country_code, phone, sms_delivery, can_ack FROM protected.getEmpListFromHiveAlert(:hive, :level);
SELECT id, alert_level, message, data, received, hive_id FROM protected.alerts WHERE hive_id = :hive AND message = :m AND ack IS NOT TRUE AND received > :since;
INSERT INTO protected.alerts (id, hive_id, alert_level, message, data, received)VALUES (gen_random_uuid(), :hive, :level, :m, :data, :received);
SELECT 1 FROM protected.topics WHERE name = :level AND sms_delivery = true;
)";
constexpr int kPgbenchStatements = 6;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string loadAverage() { return trimmed(testsupport::readFile("/proc/loadavg")); }

// "0,1", "0-3" or "0-1,4": the CPUs named.
std::vector<int> parseCpus(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string range; std::getline(in, range, ',');) {
    if (range.empty()) continue;
    const auto dash = range.find('-');
    const int from = std::atoi(range.c_str());
    const int to = dash == std::string::npos ? from : std::atoi(range.c_str() + dash + 1);
    for (int c = from; c <= to; ++c) out.push_back(c);
  }
  return out;
}

bool pinTo(const std::string& cpus) {
  if (cpus == "all") return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  const auto list = parseCpus(cpus);
  for (int c : list) CPU_SET(c, &set);
  if (list.empty() || ::sched_setaffinity(0, sizeof set, &set) != 0) {
    std::fprintf(stderr, "bench_burst: cannot pin to CPUs \"%s\"\n", cpus.c_str());
    return false;
  }
  return true;
}

// VmRSS of a process, in bytes; 0 when it cannot be read.
long residentBytes(pid_t pid) { return testsupport::residentKiB(pid) * 1024; }

// User and system CPU time of a process, in seconds.
double cpuSeconds(pid_t pid) {
  const auto stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  std::stringstream in(stat.substr(end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state (3) ... utime (14), stime (15).
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string env(const char* name, const std::string& otherwise = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? v : otherwise;
}

// What the publisher reports of one burst.
struct Burst {
  bool ok = false;
  long stored = 0;
  double seconds = 0;
  double publishSeconds = 0;
  long polls = 0;
  long maxInFlight = 0;
  [[nodiscard]] double perSecond() const { return seconds > 0 ? static_cast<double>(stored) / seconds : 0; }
};

// The installed program on the benchmark's site.
class Site : public testsupport::Installed {
 public:
  void TestBody() override {}

  ~Site() override {
    program_.reset();
    if (started_) TearDown();
  }

  bool start() {
    SetUp();
    started_ = true;
    if (const auto other = env("BENCH_PROGRAM"); !other.empty()) {
      // Another build of the program in the installed copy's place (an earlier tree, to compare).
      std::error_code ec;
      fs::copy_file(other, dir_ + "/alert-client", fs::copy_options::overwrite_existing, ec);
      if (ec) return fail("cannot install " + other + ": " + ec.message());
      std::fprintf(stderr, "program %s\n", other.c_str());
    }
    auto& pg = Postgres::shared();
    const auto document = testsupport::siteDocument(&db_);
    pg.exec(db_, kSetup);
    pgbenchDb_ = pg.freshAlertsDb();
    pg.exec(pgbenchDb_, kSetup);
    pg.exec(pgbenchDb_, kCodeIndex);
    for (const auto& db : {db_, pgbenchDb_}) {
      const auto intakeTo = pg.scalar(db, std::string("SELECT count(*) FROM protected.getEmpListFromHiveAlert('") +
                                              kFargoNorth + "', 'warning_low')");
      const auto pageTo = pg.scalar(
          db, std::string("SELECT count(*) FROM protected.getEmpListFromHiveAlert('") + kRig + "', 'critical')");
      if (intakeTo != "1" || pageTo != "1") return fail("the set-up does not give one recipient per alert");
    }
    server_ = startAuthServer(document);
    if (!server_) return fail("the central server's stand-in did not start");
    auto o = siteOptions(*server_);
    o.env["ALERT_CLIENT_PORTAL_ADDR"] = "127.0.0.1:" + std::to_string(testsupport::free_loopback_port());
    metricsPort_ = testsupport::free_loopback_port();
    o.env["ALERT_CLIENT_METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metricsPort_);
    if (const auto preload = env("BENCH_PRELOAD"); !preload.empty()) {
      o.env["LD_PRELOAD"] = preload;
      std::fprintf(stderr, "program LD_PRELOAD=%s\n", preload.c_str());
    }
    program_ = std::make_unique<testsupport::Process>(o);
    if (!testsupport::waitForLog(logPath(), "role=active", 90s)) return fail("the program did not become active");
    if (!testsupport::hearsAlerts([&] { return log(); })) return fail("the program does not take alerts");
    // The index the program makes at start, on both databases alike.
    const std::string indexes =
        "SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE schemaname = 'protected' "
        "AND tablename = 'alerts'";
    const auto mine = pg.scalar(db_, indexes), theirs = pg.scalar(pgbenchDb_, indexes);
    if (mine != theirs) {
      std::fprintf(stderr, "bench_burst: the alerts table's indexes differ: program %s, pgbench %s\n",
                   mine.value_or("-").c_str(), theirs.value_or("-").c_str());
    }
    scriptPath_ = dir_ + "/intake.sql";
    std::ofstream(scriptPath_) << kPgbenchScript;
    return true;
  }

  [[nodiscard]] pid_t pid() const { return program_->pid(); }

  // One alert of the intake's kind with the server logging every statement; the statements it
  // ran, as the log shows them (text and parameters). Checks that it was stored.
  bool probeStatements() {
    auto& pg = Postgres::shared();
    const auto dataDir = pg.scalar("postgres", "SHOW data_directory");
    if (!dataDir) return fail("no data directory");
    const auto serverLog = fs::path(*dataDir).parent_path() / "server.log";
    const auto from = testsupport::readFile(serverLog).size();
    pg.execAsSuperuser("postgres", "ALTER SYSTEM SET log_min_duration_statement = 0");
    pg.query("postgres", "SELECT pg_reload_conf()");
    std::this_thread::sleep_for(300ms);
    const std::string id = "b0000000-0000-4000-8000-000000000000";
    testsupport::publishOn(kTopic, testsupport::alertPayload(id, kIntakeCode, "burst probe", kFargoNorth));
    bool stored = false;
    for (const auto limit = Steady::now() + 30s; !stored && Steady::now() < limit;) {
      stored = pg.scalar(db_, "SELECT count(*) FROM protected.alerts WHERE id = '" + id + "'") == "1";
      if (!stored) std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(500ms);
    pg.execAsSuperuser("postgres", "ALTER SYSTEM RESET log_min_duration_statement");
    pg.query("postgres", "SELECT pg_reload_conf()");
    if (!stored) return fail("the probe alert was not stored");
    const auto level = pg.scalar(db_, "SELECT alert_level FROM protected.alerts WHERE id = '" + id + "'");
    if (level != kIntakeLevel) return fail("the probe alert was stored as " + level.value_or("-"));

    // Entries begin with the time stamp; continuation lines with a tab.
    const auto text = testsupport::readFile(serverLog).substr(from);
    std::vector<std::string> entries;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] != '\t' && line.rfind("20", 0) == 0) {
        entries.push_back(line);
      } else if (!entries.empty()) {
        entries.back() += "\n" + line;
      }
    }
    int executes = 0;
    bool shown = false;
    std::fprintf(stderr, "statements of one %s alert, as the server logged them:\n", kIntakeLevel);
    for (const auto& e : entries) {
      const bool extended = e.find(" execute ") != std::string::npos || e.find(" parse ") != std::string::npos ||
                            e.find(" bind ") != std::string::npos;
      // Simple statements are the probe's own, unless they are something else.
      const bool simple = e.find(" statement: ") != std::string::npos && e.find("count(*)") == std::string::npos &&
                          e.find("alert_level FROM") == std::string::npos &&
                          e.find("pg_reload_conf") == std::string::npos && e.find("ALTER SYSTEM") == std::string::npos;
      // A step's parameters follow it.
      const bool detail = shown && e.find(" DETAIL: ") != std::string::npos;
      shown = extended || simple || detail;
      if (!shown) continue;
      if (e.find(" execute ") != std::string::npos) ++executes;
      std::fprintf(stderr, "  %s\n", e.c_str());
    }
    std::fprintf(stderr, "%d statements executed for the probe alert; the pgbench script has %d\n", executes,
                 kPgbenchStatements);
    return true;
  }

  void clearIntake(const std::string& db) {
    auto& pg = Postgres::shared();
    pg.exec(db, std::string("DELETE FROM protected.alerts WHERE alert_level = '") + kIntakeLevel + "'");
    pg.exec(db, "VACUUM protected.alerts");
  }

  // One burst published by the publisher process; serials from `first`.
  Burst publish(const std::string& code, const std::string& hive, const std::string& level,
                const std::string& message, const std::string& idPrefix, long first) {
    auto& pg = Postgres::shared();
    testsupport::ProcessOptions o;
    o.program = "/usr/bin/python3";
    o.args = {BURST_PUBLISHER,
              "--broker-port", std::to_string(testsupport::broker().port()),
              "--topic", kTopic,
              "--code", code,
              "--hive", hive,
              "--message", message,
              "--id-prefix", idPrefix,
              "--first", std::to_string(first),
              "--count", std::to_string(kAlerts),
              "--level", level,
              "--window", std::to_string(kWindow),
              "--poll-ms", std::to_string(kPollMs),
              "--pg-port", std::to_string(pg.port()),
              "--pg-user", pg.user(),
              "--pg-db", db_};
    o.env["PGPASSWORD"] = pg.password();
    o.stdout_path = dir_ + "/publisher.out";
    o.stderr_path = dir_ + "/publisher.err";
    Burst b;
    const auto rc = testsupport::runToEnd(o, 300s);
    const auto err = testsupport::readFile(o.stderr_path);
    if (!err.empty()) std::fprintf(stderr, "publisher: %s", err.c_str());
    try {
      const auto j = nlohmann::json::parse(testsupport::readFile(o.stdout_path));
      b.stored = j.at("stored").get<long>();
      b.seconds = j.at("seconds").get<double>();
      b.publishSeconds = j.at("publish_seconds").get<double>();
      b.polls = j.at("polls").get<long>();
      b.maxInFlight = j.at("max_in_flight").get<long>();
      b.ok = rc == 0 && b.stored >= kAlerts;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "publisher ended with %d and no report (%s)\n", rc.value_or(-1), e.what());
    }
    return b;
  }

  // One intake round of the program: 3,000 warning_low alerts on an empty table.
  Burst intakeRound() {
    clearIntake(db_);
    const long first = serial_;
    serial_ += kAlerts;
    return publish(kIntakeCode, kFargoNorth, kIntakeLevel, kIntakeMessage, "b1000000-0000-4000-8000-", first);
  }

  // One pgbench round: 3,000 runs of the script over 8 clients; runs per second, 0 on a failure.
  double pgbenchRound() {
    clearIntake(pgbenchDb_);
    auto& pg = Postgres::shared();
    testsupport::ProcessOptions o;
    o.program = benchsupport::pgbenchPath();
    o.args = {"-h", pg.host(), "-p", std::to_string(pg.port()), "-U", pg.user(), "-n", "-M", "prepared",
              "-c", std::to_string(kPgbenchClients), "-j", std::to_string(kPgbenchThreads),
              "-t", std::to_string(kAlerts / kPgbenchClients),
              "-D", std::string("hive=") + kFargoNorth, "-D", std::string("code=") + kIntakeCode,
              "-D", std::string("level=") + kIntakeLevel, "-D", "data=\\xa0",
              "-D", "received=2024-03-07 20:30:00+00", "-D", "since=2024-03-07 19:30:00+00",
              "-f", scriptPath_, pgbenchDb_};
    o.env["PGPASSWORD"] = pg.password();
    o.stdout_path = dir_ + "/pgbench.out";
    o.stderr_path = dir_ + "/pgbench.err";
    const auto rc = testsupport::runToEnd(o, 300s);
    const auto out = testsupport::readFile(o.stdout_path);
    double tps = 0;
    if (const auto at = out.find("\ntps = "); at != std::string::npos) tps = std::strtod(out.c_str() + at + 7, nullptr);
    if (rc != 0 || tps == 0) {
      std::fprintf(stderr, "pgbench ended with %d:\n%s%s", rc.value_or(-1), out.c_str(),
                   testsupport::readFile(o.stderr_path).c_str());
      return 0;
    }
    const auto stored = pg.scalar(pgbenchDb_, std::string("SELECT count(*) FROM protected.alerts WHERE alert_level = '") +
                                                  kIntakeLevel + "'");
    if (stored != std::to_string(kAlerts)) {
      std::fprintf(stderr, "pgbench stored %s rows, not %d\n", stored.value_or("-").c_str(), kAlerts);
    }
    return tps;
  }

  // A tool attached to the program for one intake round, stopped with SIGINT after it.
  void attachedRound(const std::string& what, std::vector<std::string> args, const std::string& output) {
    testsupport::ProcessOptions o;
    o.program = args.front();
    o.args.assign(args.begin() + 1, args.end());
    o.stdout_path = dir_ + "/" + what + ".out";
    o.stderr_path = dir_ + "/" + what + ".err";
    testsupport::Process tool(o);
    std::this_thread::sleep_for(1s);  // attached
    const double cpu = cpuSeconds(pid());
    const auto b = intakeRound();
    const double used = cpuSeconds(pid()) - cpu;
    tool.signal(SIGINT);
    const auto rc = tool.wait(120s);
    // Stopped by the signal, or ended by it after writing its output.
    const bool stopped = rc == 0 || rc == -1000 - SIGINT;
    std::fprintf(stderr, "%s round (not counted): %ld stored, %.0f alerts/s, program CPU %.3f s (%.1f us per alert)%s\n",
                 what.c_str(), b.stored, b.perSecond(), used, used * 1e6 / static_cast<double>(std::max(1L, b.stored)),
                 stopped ? "" : ("; " + what + " ended with " + std::to_string(rc.value_or(-1))).c_str());
    const auto err = testsupport::readFile(o.stderr_path);
    if (!err.empty()) std::fprintf(stderr, "%s: %s", what.c_str(), err.substr(0, 2000).c_str());
    std::fprintf(stderr, "%s output: %s\n", what.c_str(), output.c_str());
  }

  void perfRound() {
    const std::string data = env("BENCH_PERF_OUT", "/tmp/bench-burst-perf.data");
    attachedRound("perf", {"/usr/bin/perf", "record", "-g", "-p", std::to_string(pid()), "-o", data}, data);
    testsupport::ProcessOptions report;
    report.program = "/usr/bin/perf";
    report.args = {"report", "--no-children", "--stdio", "-i", data};
    report.stdout_path = data + ".txt";
    report.stderr_path = data + ".report.err";
    const auto rc = testsupport::runToEnd(report, 600s);
    std::fprintf(stderr, "perf report (ended with %d): %s\n", rc.value_or(-1), report.stdout_path.c_str());
  }

  void straceRound() {
    const std::string out = env("BENCH_STRACE_OUT", "/tmp/bench-burst-strace.txt");
    attachedRound("strace", {"/usr/bin/strace", "-c", "-f", "-p", std::to_string(pid()), "-o", out}, out);
    const auto text = testsupport::readFile(out);
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.find(" total") == std::string::npos) continue;
      // "100.00  seconds  usecs/call  calls  [errors]  total": the calls are the fourth column.
      std::stringstream cols(line);
      std::vector<std::string> c;
      for (std::string w; cols >> w;) c.push_back(w);
      if (c.size() < 5 || c.back() != "total") continue;
      const double calls = std::strtod(c[3].c_str(), nullptr);
      std::fprintf(stderr, "strace: %.0f system calls, %.1f per alert\n", calls, calls / kAlerts);
    }
  }

  // Texts the gateway recorded so far: none is expected before the critical burst.
  std::size_t textsSent() const { return gateway_->messages().size(); }

  // Alerts of the critical burst whose first page the gateway has recorded, and how many of them
  // it recorded more than once.
  std::size_t pagedAlerts(std::size_t* doubled = nullptr) const {
    std::set<std::string> alerts;
    std::size_t again = 0;
    const std::string key = std::string("MESSAGE: [") + kPageCode + "] " + kPageMessage + " ";
    for (const auto& m : gateway_->messages()) {
      if (m.direction != "outbound-api" || m.to != kChidi) continue;
      const auto at = m.body.find(key);
      if (at == std::string::npos || m.body.find("Please respond with ") == std::string::npos) continue;
      if (!alerts.insert(m.body.substr(at + key.size(), m.body.find('\n', at) - at - key.size())).second)
        ++again;
    }
    if (doubled != nullptr) *doubled = again;
    return alerts.size();
  }

  // One value of the program's metrics (the first sample of `name`), or nothing.
  std::optional<double> metric(const std::string& name) const {
    const auto answer = testsupport::portalRequest(metricsPort_, "/metrics", "Connection: close\r\n");
    std::stringstream in(answer);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(name + " ", 0) == 0 || line.rfind(name + "{", 0) == 0) {
        return std::strtod(line.c_str() + line.rfind(' ') + 1, nullptr);
      }
    }
    return std::nullopt;
  }

  // The program's connections to the gateway's stand-in: TCP connections of this host whose far
  // end is the stand-in's port (only the program connects to it).
  [[nodiscard]] int gatewayConnections() const {
    const auto table = testsupport::readFile("/proc/net/tcp");
    char port[8];
    std::snprintf(port, sizeof port, ":%04X", static_cast<unsigned>(gateway_->port()));
    std::stringstream in(table);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      std::stringstream cols(line);
      std::string slot, local, remote, state;
      cols >> slot >> local >> remote >> state;
      if (remote.size() > 5 && remote.compare(remote.size() - 5, 5, port) == 0 && state == "01") ++n;
    }
    return n;
  }

  // What the critical burst showed beside its resident set.
  struct Paged {
    double seconds = 0;  // to the last first page
    std::size_t lost = 0, doubled = 0;
    int gatewayPeak = 0;
    std::size_t refused = 0;  // answered 429 by the stand-in
  };
  Paged paged;

  // The critical burst's growth of the resident set per paging; nothing on a failure.
  std::optional<double> pagingRound() {
    clearIntake(db_);
    if (const auto limit = env("BENCH_GATEWAY_LIMIT"); !limit.empty()) {
      auto limits = gateway_->limits();
      limits.concurrency = std::atoi(limit.c_str());
      gateway_->setLimits(limits);
    }
    if (const auto delay = env("BENCH_GATEWAY_DELAY_MS"); !delay.empty()) {
      smsgateway::Faults faults;
      faults.delay = std::chrono::milliseconds(std::atoi(delay.c_str()));
      gateway_->setFaults(faults);
    }
    const auto load = gateway_->load("ACsite");
    std::this_thread::sleep_for(1s);
    const long before = residentBytes(pid());
    const auto start = Steady::now();
    const auto b = publish(kPageCode, kRig, "critical", kPageMessage, "b2000000-0000-4000-8000-", 0);
    std::fprintf(stderr, "paging burst: %ld stored in %.2f s (%.0f/s, published in %.2f s, %ld readings, at most %ld in flight)\n",
                 b.stored, b.seconds, b.perSecond(), b.publishSeconds, b.polls, b.maxInFlight);
    if (!b.ok) {
      fail("the critical burst was not stored");
      return std::nullopt;
    }
    std::size_t paged = 0;
    for (const auto limit = Steady::now() + 300s; (paged = pagedAlerts()) < kAlerts && Steady::now() < limit;) {
      std::this_thread::sleep_for(100ms);
    }
    const double pagedAfter = std::chrono::duration<double>(Steady::now() - start).count();
    this->paged.seconds = pagedAfter;
    this->paged.lost = static_cast<std::size_t>(kAlerts) - paged;
    pagedAlerts(&this->paged.doubled);
    const auto loaded = gateway_->load("ACsite");
    this->paged.gatewayPeak = loaded.peak;
    this->paged.refused = loaded.refused - load.refused;
    std::fprintf(stderr, "paging: %zu doubled, the stand-in's peak %d in flight, %zu refused with 429\n",
                 this->paged.doubled, loaded.peak, this->paged.refused);
    if (paged < static_cast<std::size_t>(kAlerts)) {
      fail("only " + std::to_string(paged) + " of the critical alerts were paged");
      return std::nullopt;
    }
    // The program counts a page sent once it has fetched it back from the gateway.
    std::optional<double> sent;
    for (const auto limit = Steady::now() + 60s; Steady::now() < limit;) {
      sent = metric("alert_client_pages_sent_total");
      if (sent && *sent >= kAlerts) break;
      std::this_thread::sleep_for(100ms);
    }
    if (!sent || *sent < kAlerts) {
      fail("the program counted " + std::to_string(sent.value_or(0)) + " pages sent");
      return std::nullopt;
    }
    std::this_thread::sleep_for(1s);
    const long after = residentBytes(pid());
    const auto open = metric("alert_client_pagings_open");
    std::fprintf(stderr,
                 "paging: every first page recorded after %.2f s, %.0f pages counted sent, %.0f pagings open; "
                 "VmRSS %ld -> %ld bytes; %zu texts recorded; %d connections to the gateway, %s threads\n",
                 pagedAfter, *sent, open.value_or(-1), before, after, textsSent(), gatewayConnections(),
                 threads().c_str());
    return static_cast<double>(after - before) / kAlerts;
  }

  // The program's thread count, as /proc shows it.
  [[nodiscard]] std::string threads() const {
    std::stringstream in(testsupport::readFile("/proc/" + std::to_string(pid()) + "/status"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Threads:", 0) == 0) return trimmed(line.substr(line.find_first_not_of(" \t", 8)));
    }
    return "?";
  }

  void stop() {
    if (!program_) return;
    program_->signal(SIGTERM);
    const auto rc = program_->wait(60s);
    if (rc != 0) std::fprintf(stderr, "bench_burst: the program ended with %d\n", rc.value_or(-1));
  }

  void dumpLog() const {
    const auto text = log();
    std::fprintf(stderr, "---- %s (last 4000 bytes)\n%s\n", logPath().c_str(),
                 text.substr(text.size() > 4000 ? text.size() - 4000 : 0).c_str());
  }

  bool fail(const std::string& why) {
    std::fprintf(stderr, "bench_burst: %s\n", why.c_str());
    return false;
  }

 private:
  bool started_ = false;
  std::unique_ptr<authserver::Server> server_;
  std::unique_ptr<testsupport::Process> program_;
  std::string db_, pgbenchDb_, scriptPath_;
  int metricsPort_ = 0;
  long serial_ = 1;
};

}  // namespace

int main() {
  const auto cpus = env("BENCH_CPUS", "0,1");
  if (!pinTo(cpus)) return 1;
  std::fprintf(stderr, "load average before: %s (CPUs %s)\n", loadAverage().c_str(), cpus.c_str());
  std::vector<double> mine, theirs, ratios;
  std::optional<double> rss;
  const int pairs = std::atoi(env("BENCH_PAIRS", std::to_string(kPairs)).c_str());
  Site::Paged paged;
  bool ok = true;
  {
    Site site;
    ok = site.start() && site.probeStatements();
    for (int pair = 0; ok && pair < pairs; ++pair) {
      const double cpu = cpuSeconds(site.pid());
      const auto b = site.intakeRound();
      const double used = cpuSeconds(site.pid()) - cpu;
      const double pv = site.pgbenchRound();
      if (!b.ok || pv == 0) {
        ok = site.fail("intake pair " + std::to_string(pair) + " failed (" + std::to_string(b.stored) + " stored)");
        break;
      }
      std::fprintf(stderr,
                   "intake pair %d%s: program %.0f/s (%ld stored in %.3f s, published in %.3f s, %ld readings, at "
                   "most %ld in flight, CPU %.1f us per alert), pgbench %.0f/s\n",
                   pair, pair == 0 ? " (warm-up)" : "", b.perSecond(), b.stored, b.seconds, b.publishSeconds, b.polls,
                   b.maxInFlight, used * 1e6 / kAlerts, pv);
      if (pair == 0) continue;
      mine.push_back(b.perSecond());
      theirs.push_back(pv);
      ratios.push_back(b.perSecond() / pv);
    }
    if (ok && env("BENCH_PERF") == "1") site.perfRound();
    if (ok && env("BENCH_STRACE") == "1") site.straceRound();
    if (ok && site.textsSent() != 0) {
      ok = site.fail("the intake's alerts sent " + std::to_string(site.textsSent()) + " texts");
    }
    if (ok) {
      rss = site.pagingRound();
      paged = site.paged;
      ok = rss.has_value();
    }
    if (!ok) site.dumpLog();
    site.stop();
  }
  Postgres::shutdownShared();
  std::fprintf(stderr, "load average after: %s\n", loadAverage().c_str());
  if (!ok) return 1;
  if (!mine.empty()) {
    std::printf("burst_intake_per_s: %.0f alerts/s\n", median(mine));
    std::printf("burst_intake_pgbench_per_s: %.0f alerts/s\n", median(theirs));
    std::printf("burst_intake_ratio: %.2f program/pgbench\n", median(ratios));
  }
  std::printf("burst_paging_rss_bytes: %.0f bytes\n", *rss);
  std::printf("burst_first_pages_s: %.2f s\n", paged.seconds);
  std::printf("burst_pages_lost: %zu\n", paged.lost);
  std::printf("burst_pages_doubled: %zu\n", paged.doubled);
  return 0;
}
