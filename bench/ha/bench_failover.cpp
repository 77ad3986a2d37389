// Failover of a site's paging from its active client to the standby, on the installed program:
// two copies of the built binary, each in a folder of its own with the same key, started against
// the same site (the benchmark's PostgreSQL and mosquitto, the central server's stand-in handing
// both the same document, the SMS gateway's stand-in recording every text with its time). The
// wait between critical pages is shortened to 2 s (ALERT_CLIENT_PAGE_INTERVAL).
//
// One run: a critical alert of Fargo North 1 (it pages Maja Lindqvist and Chidi Okafor) is raised
// and paged by the active process. Once the batch of pages after which the holder is to die has
// gone out to both (the first batch in odd runs, the second attempt in even ones), the benchmark
// reads from the paging's state row when the next page is due and kills the active process with
// SIGKILL 0.15 s before then, so that the page is due while nobody holds the site. The standby
// takes over and pages on. failover_seconds is the time from the kill to the first page of the
// next attempt that the gateway records; the page is checked to be that attempt (its "Attempt n"
// line, the alert's code), none of the next attempt may have gone out before the kill (such a run
// is done again), and pages of an attempt already sent that go out after the kill are counted
// (failover_repeated_pages: a repeated first batch or attempt). The alert is then acknowledged by
// SMS, and the killed copy started again as the new standby.
//
// A standby tries the lock once a second, counted from its start, and everything else of a run
// takes nearly whole seconds (the gateway client's pause, the page interval), so the kill would
// fall at the same point of the standby's second in every run. Each run therefore waits a tenth
// of a second more than the one before it (0 to 0.9 s) before raising its alert: the ten kills
// are spread over the standby's second, as kills at any moment are.
//
// failover_takeover_seconds_p50: from the kill until the standby's log shows "role=active" (read
// every 5 ms).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/stats.hpp"
#include "tests/support/installed/installed.hpp"
#include "tests/support/postgres/postgres.hpp"
#include "tests/support/process/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;
using benchsupport::median;
using testsupport::Postgres;

constexpr int kRuns = 10;
// Runs done again at most when the kill came after the page was due.
constexpr int kRedoLimit = 5;
constexpr const char* kPageInterval = "2s";
constexpr auto kInterval = 2s;
// The gateway client's pause between creating a message and fetching it: a batch has gone out
// about this long after its last page was created.
constexpr auto kSendPause = 1s;
// How long before the next page is due the active process is killed.
constexpr auto kBeforeDue = 150ms;
// A critical paging's repeated pages: "Attempt 2" to "Attempt 6", then "FINAL Attempt".
constexpr int kFinalAttempt = 7;

const char* const kFargoNorth = "3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161";
const char* const kMaja = "+17015550101";
// Those Fargo North 1's critical alerts page (the seed): Maja Lindqvist and Chidi Okafor.
const std::vector<std::string> kRecipients{"+17015550101", "+17015550102"};

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

double seconds(SysClock::duration d) { return std::chrono::duration<double>(d).count(); }

// One page of a paging as the gateway recorded it.
struct Page {
  std::string to;
  int attempt = 1;  // 1: the first batch
  std::string code;
  SysClock::time_point at;
};

// The pages whose text holds `marker` (the alert's message and the line's end), oldest first.
std::vector<Page> pagesOf(const std::vector<smsgateway::Message>& all, const std::string& marker) {
  const std::string ask = "Please respond with ";
  std::vector<Page> out;
  for (const auto& m : all) {
    if (m.direction != "outbound-api" || m.body.find(marker) == std::string::npos) continue;
    const auto asked = m.body.find(ask);
    if (asked == std::string::npos) continue;
    Page p;
    p.to = m.to;
    p.at = m.at;
    p.code = m.body.substr(asked + ask.size(), 6);
    if (m.body.find("FINAL Attempt\n") != std::string::npos) {
      p.attempt = kFinalAttempt;
    } else if (const auto n = m.body.find("\nAttempt "); n != std::string::npos) {
      p.attempt = std::atoi(m.body.c_str() + n + 9);
    }
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), [](const Page& a, const Page& b) { return a.at < b.at; });
  return out;
}

struct Outcome {
  bool redo = false;  // the page was due before the kill
  double failover = 0;
  double takeover = 0;
  int repeated = 0;
};

// Two installed copies of the program on one site.
class Site : public testsupport::Installed {
 public:
  void TestBody() override {}

  ~Site() override {
    for (auto& p : procs_) p.reset();
    if (started_) TearDown();
    if (!second_.empty()) testsupport::removeTree(second_);
  }

  bool start() {
    SetUp();
    started_ = true;
    server_ = startAuthServer(testsupport::siteDocument(&db_));
    if (!server_) return fail("the central server's stand-in did not start");
    // The second copy: the same program and key in a folder of its own.
    second_ = testsupport::makeTempDir("alert-client-standby");
    fs::copy_file(dir_ + "/alert-client", second_ + "/alert-client");
    fs::create_directories(second_ + "/keys");
    fs::copy_file(dir_ + "/keys/client", second_ + "/keys/client");
    fs::permissions(second_ + "/keys/client", fs::perms::owner_read | fs::perms::owner_write);
    const std::string folders[2] = {dir_, second_};
    const auto site = siteOptions(*server_);
    for (int i = 0; i < 2; ++i) {
      auto o = site;
      o.program = folders[i] + "/alert-client";
      o.stdout_path = folders[i] + "/stdout.txt";
      o.stderr_path = folders[i] + "/stderr.txt";
      o.env["ALERT_CLIENT_PORTAL_ADDR"] = "127.0.0.1:" + std::to_string(testsupport::free_loopback_port());
      o.env["ALERT_CLIENT_PAGE_INTERVAL"] = kPageInterval;
      opts_[i] = o;
      logs_[i] = folders[i] + "/log/alertClient.log";
    }
    session_ = Postgres::shared().session(db_);
    // The first copy takes the site, then the second stands by.
    if (!launch(0, "role=active")) return fail("the first copy did not become active");
    if (!launch(1, "role=standby")) return fail("the second copy did not stand by");
    active_ = 0;
    return true;
  }

  void stop() {
    for (auto& p : procs_) {
      if (p) p->signal(SIGTERM);
    }
    for (auto& p : procs_) {
      if (p) p->wait(60s);
    }
  }

  // One kill of the active copy after the batch of attempt `after`; the alert is raised `phase`
  // after the active copy was found taking alerts.
  std::optional<Outcome> run(int serial, int after, std::chrono::milliseconds phase) {
    const int holder = active_;
    const int standby = 1 - active_;
    if (!hearsAlerts(holder)) {
      fail("the active copy does not take alerts");
      return std::nullopt;
    }
    std::this_thread::sleep_for(phase);
    char id[40];
    std::snprintf(id, sizeof id, "f0000000-0000-4000-8000-%012d", serial);
    const std::string message = "failover probe " + std::to_string(::getpid()) + "-" + std::to_string(serial);
    const std::string marker = message + "\n";
    testsupport::publishOn("site/alerts", testsupport::alertPayload(id, "E101", message, kFargoNorth));

    // The batch of attempt `after` has gone to everyone.
    std::string code;
    SysClock::time_point lastOfBatch;
    for (const auto limit = Steady::now() + 90s;;) {
      std::size_t reached = 0;
      for (const auto& p : pagesOf(gateway_->messages(), marker)) {
        if (p.attempt != after) continue;
        ++reached;
        code = p.code;
        lastOfBatch = std::max(lastOfBatch, p.at);
      }
      if (reached >= kRecipients.size()) break;
      if (Steady::now() > limit) {
        fail("attempt " + std::to_string(after) + " of " + message + " was not paged");
        return std::nullopt;
      }
      std::this_thread::sleep_for(20ms);
    }

    // The batch ends with its last send; the paging then stores when its next page is due.
    std::this_thread::sleep_until(lastOfBatch + kSendPause + 500ms);
    const auto due = session_->scalar(
        std::string("SELECT (EXTRACT(EPOCH FROM (next_due - now())) * 1000)::bigint FROM protected.alert_pagings "
                    "WHERE alert_id = '") +
        id + "' AND attempt = " + std::to_string(after));
    if (due) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(due->c_str())) - kBeforeDue);
    } else {
      // No state row to read: the due time as the paging counts it.
      std::fprintf(stderr, "run %d: no due time stored for alert %s; killing by the gateway's times\n", serial, id);
      std::this_thread::sleep_until(lastOfBatch + kSendPause + kInterval - kBeforeDue);
    }

    Outcome out;
    const auto nextAttempt = [&](const std::vector<Page>& pages) -> const Page* {
      for (const auto& p : pages) {
        if (p.attempt > after) return &p;
      }
      return nullptr;
    };
    const auto activeBefore = occurrences(logOf(standby), "role=active");
    const auto killedAt = SysClock::now();
    if (nextAttempt(pagesOf(gateway_->messages(), marker)) != nullptr) {
      // Paged on already: no failover to measure here.
      out.redo = true;
    } else {
      procs_[holder]->signal(SIGKILL);
    }
    if (out.redo) {
      std::fprintf(stderr, "run %d: attempt %d went out before the kill; done again\n", serial, after + 1);
      acknowledge(code);
      return out;
    }

    std::optional<SysClock::time_point> tookOver;
    const Page* first = nullptr;
    std::vector<Page> pages;
    for (const auto limit = Steady::now() + 60s;;) {
      if (!tookOver && occurrences(logOf(standby), "role=active") > activeBefore) tookOver = SysClock::now();
      pages = pagesOf(gateway_->messages(), marker);
      first = nextAttempt(pages);
      if (first != nullptr && tookOver) break;
      if (Steady::now() > limit) {
        fail(std::string(tookOver ? "the standby took over but did not page on " : "the standby did not take over ") +
             message);
        return std::nullopt;
      }
      std::this_thread::sleep_for(5ms);
    }
    procs_[holder]->wait(10s);
    if (first->at < killedAt) {
      // Sent by the holder in the moment of its kill.
      std::fprintf(stderr, "run %d: attempt %d went out before the kill; done again\n", serial, first->attempt);
      out.redo = true;
      acknowledge(code);
      restart(holder);
      active_ = standby;
      return out;
    }
    const int expected = after + 1;
    if (first->attempt != expected || first->code != code) {
      fail("the first page after the kill was attempt " + std::to_string(first->attempt) + " with code " +
           first->code + ", not attempt " + std::to_string(expected) + " with " + code);
      return std::nullopt;
    }
    for (const auto& p : pages) {
      if (p.at >= killedAt && p.attempt <= after) ++out.repeated;
    }
    out.failover = seconds(first->at - killedAt);
    out.takeover = seconds(*tookOver - killedAt);
    std::fprintf(stderr,
                 "run %d (phase %ld ms): killed pid %d %ld ms before attempt %d was due; taken over after %.3f s, "
                 "paged after %.3f s\n",
                 serial, static_cast<long>(phase.count()), procs_[holder]->pid(),
                 static_cast<long>(kBeforeDue.count()), expected, out.takeover, out.failover);
    acknowledge(code);
    // Pages of an attempt already sent that went out while the alert was being acknowledged.
    for (const auto& p : pagesOf(gateway_->messages(), marker)) {
      if (p.at >= killedAt && p.attempt <= after && p.at > pages.back().at) ++out.repeated;
    }
    if (!restart(holder)) return std::nullopt;
    active_ = standby;
    return out;
  }

  void dumpLogs() {
    const std::string folders[2] = {dir_, second_};
    for (int i = 0; i < 2; ++i) {
      if (procs_[i]) {
        const auto ended = procs_[i]->wait(0ms);
        std::fprintf(stderr, "---- copy %d (pid %d): %s\n", i, procs_[i]->pid(),
                     ended ? ("ended with " + std::to_string(*ended)).c_str() : "running");
      }
      for (const auto& path : {logs_[i], folders[i] + "/stdout.txt", folders[i] + "/stderr.txt"}) {
        const auto text = testsupport::readFile(path);
        std::fprintf(stderr, "---- %s (last 4000 bytes)\n%s\n", path.c_str(),
                     text.substr(text.size() > 4000 ? text.size() - 4000 : 0).c_str());
      }
    }
  }

 private:
  bool fail(const std::string& why) {
    std::fprintf(stderr, "bench_failover: %s\n", why.c_str());
    return false;
  }

  std::string logOf(int i) const { return testsupport::readFile(logs_[i]); }

  // Starts copy i and waits until its log shows `role` once more.
  bool launch(int i, const std::string& role) {
    const auto before = occurrences(logOf(i), role);
    procs_[i] = std::make_unique<testsupport::Process>(opts_[i]);
    for (const auto limit = Steady::now() + 90s; Steady::now() < limit;) {
      if (occurrences(logOf(i), role) > before) return true;
      if (procs_[i]->wait(0ms).has_value()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  bool restart(int i) {
    procs_[i].reset();
    if (!launch(i, "role=standby")) return fail("the killed copy did not come back as the standby");
    return true;
  }

  // Maja answers with the code; the paging ends once she is thanked. A copy that has just taken
  // over may page before it has subscribed the reply topic again, and with a clean session a
  // reply published before that reaches nobody: she answers again every 2 s until thanked.
  void acknowledge(const std::string& code) {
    const std::string thanks = "Thank you for acknowledging " + code;
    for (int answers = 1; answers <= 15; ++answers) {
      testsupport::publishOn("site/sms/reply",
                             nlohmann::json{{"From", kMaja}, {"To", kSiteNumber}, {"Body", code}}.dump());
      for (const auto limit = Steady::now() + 2s; Steady::now() < limit;) {
        for (const auto& m : gateway_->messages()) {
          if (m.to == kMaja && m.body.rfind(thanks, 0) == 0) {
            if (answers > 1) std::fprintf(stderr, "%s: acknowledged at the answer %d\n", code.c_str(), answers);
            return;
          }
        }
        std::this_thread::sleep_for(50ms);
      }
    }
    std::fprintf(stderr, "bench_failover: %s was not acknowledged\n", code.c_str());
  }

  // Alerts of an unknown error code are dropped with a record of their own: the copy's log shows
  // one once it takes the alerts topic.
  bool hearsAlerts(int i) {
    return testsupport::hearsAlerts([&] { return logOf(i); });
  }

  bool started_ = false;
  std::unique_ptr<authserver::Server> server_;
  std::unique_ptr<testsupport::Session> session_;
  std::string db_;
  std::string second_;
  testsupport::ProcessOptions opts_[2];
  std::string logs_[2];
  std::unique_ptr<testsupport::Process> procs_[2];
  int active_ = 0;
};

}  // namespace

int main() {
  std::vector<double> failover, takeover;
  int repeated = 0;
  bool ok = true;
  {
    Site site;
    ok = site.start();
    int serial = 0;
    for (int redone = 0; ok && static_cast<int>(failover.size()) < kRuns;) {
      const int after = 1 + static_cast<int>(failover.size()) % 2;
      const auto phase = std::chrono::milliseconds(100 * static_cast<int>(failover.size() % 10));
      auto out = site.run(++serial, after, phase);
      if (!out) {
        ok = false;
        break;
      }
      if (out->redo) {
        if (++redone > kRedoLimit) {
          std::fprintf(stderr, "bench_failover: the kill came too late %d times\n", redone);
          ok = false;
        }
        continue;
      }
      failover.push_back(out->failover);
      takeover.push_back(out->takeover);
      repeated += out->repeated;
    }
    if (!ok) site.dumpLogs();
    site.stop();
  }
  Postgres::shutdownShared();
  if (!ok) return 1;
  std::printf("failover_seconds_p50: %.2f s\n", median(failover));
  std::printf("failover_seconds_max: %.2f s\n", *std::max_element(failover.begin(), failover.end()));
  std::printf("failover_runs: %zu\n", failover.size());
  std::printf("failover_takeover_seconds_p50: %.2f s\n", median(takeover));
  std::printf("failover_repeated_pages: %d pages\n", repeated);
  return 0;
}
