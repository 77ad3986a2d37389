/*
 * Holds the process's counters, gauges and histograms and writes them out as one text when
 * scraped. The state lives in three objects that are built on first use and never deleted: the
 * metrics, the topic names and the process data. Recording functions update the metrics in place;
 * scrape reads them, lets registered sources append their own and adds figures it takes from the
 * operating system at that moment. The topic names limit the labels: a sent level that is not
 * among them falls under one shared label. They have a mutex, while the process data has none, so
 * its users must not run concurrently.
 */
#include "cmd/client/telemetry/telemetry.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "internal/logging/logging.hpp"

namespace telemetry {

namespace {

// Written by setTopics and read by LevelCounters, both under mu. The transparent std::less<> lets
// a string_view be looked up without building a string.
struct Topics {
  std::mutex mu;
  std::set<std::string, std::less<>> names;
};

Topics& topics() {
  // Never deleted, so code that still counts while static objects are destroyed at exit finds it
  // intact.
  static auto* t = new Topics;
  return *t;
}

struct Process {
  // Taken when this object is built, which is why metrics() touches process() early; a first use
  // at scrape time would report the scrape as the start.
  double start_seconds =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<std::function<void(metrics::Exposition&)>> sources;
  // Set by the active process's count (event loop), unset otherwise.
  std::optional<std::vector<std::pair<std::string, double>>> open_alerts;
};

Process& process() {
  static auto* p = new Process;
  return *p;
}

double cpuSeconds() {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return 0;
  const auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  // User plus system time: 2 s and 500000 µs of user time with 1 s of system time give 3.5.
  return secs(u.ru_utime) + secs(u.ru_stime);
}

double residentBytes() {
  // The second field of statm: resident pages.
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  // The kernel counts in pages, so 1000 resident pages of 4096 bytes give 4096000. An unreadable
  // line gives 0, as does a file that cannot be opened.
  return n == 2 ? static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) : 0;
}

// Descriptors open now: the entries of /proc/self/fd but the one listing them.
double openDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  double n = 0;
  while (const dirent* e = ::readdir(d)) {
    // Leaves out the entries "." and "..", which are not descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  // With descriptors 0, 1 and 2 open, the listing shows a fourth for the directory itself, and 4 -
  // 1 gives 3. The floor keeps an empty listing from giving -1.
  return std::max(0.0, n - 1);
}

double maxDescriptors() {
  rlimit l{};
  // Reports the soft limit, the one that applies to new descriptors. No limit and a failed call
  // both give 0.
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<double>(l.rlim_cur);
}

}  // namespace

std::string_view labelValue(std::string_view text) {
  if (text.size() <= kLabelLimit) return text;
  // Cuts without splitting a UTF-8 character. If the limit were 5, "abcdé" with its 6 bytes would
  // start at keep 5, where the second byte of é stands; one step back reaches its lead byte, and
  // "abcd" is returned. A sequence has at most three continuation bytes, so three steps are
  // enough, and malformed text loses no more than that. The result is a view into the caller's
  // text.
  std::size_t keep = kLabelLimit;
  // The first byte left out continues a sequence (10xxxxxx): that sequence goes whole.
  for (int k = 0; k < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; ++k)
    --keep;
  return text.substr(0, keep);
}

void setTopics(std::vector<std::string> names) {
  // Built before the lock is taken, and the old names are freed after it is released, so counting
  // threads wait only for the swap. Duplicate names merge.
  std::set<std::string, std::less<>> fresh(std::make_move_iterator(names.begin()),
                                           std::make_move_iterator(names.end()));
  auto& t = topics();
  std::lock_guard lock(t.mu);
  t.names.swap(fresh);
}

Counter& LevelCounters::operator()(std::string_view level) {
  if (source_ == Source::sent) {
    auto& t = topics();
    std::lock_guard lock(t.mu);
    // Sent levels come from outside, and without this check each new spelling would add a series.
    // The full level is compared, before it is cut to the label limit. Until setTopics has run the
    // set is empty and all sent levels land here.
    if (!t.names.contains(level)) return family_(metrics::kOverflowLabel);
  }
  return family_(labelValue(level));
}

Metrics& metrics() {
  static auto* m = new Metrics;
  // The process's start is taken with the first use of the metrics, at start-up.
  (void)process();
  return *m;
}

void addSource(std::function<void(metrics::Exposition&)> source) {
  process().sources.push_back(std::move(source));
}

void acknowledged(std::string_view route, std::string_view level,
                  std::chrono::sys_time<std::chrono::nanoseconds> received) {
  acknowledged(route);
  const std::chrono::duration<double> waited = std::chrono::system_clock::now() - received;
  // The wall clock can be set back, or the received time can lie ahead: 2 s in the future gives
  // -2, which is recorded as 0.
  metrics().acknowledgement_time(level, route).observe(std::max(0.0, waited.count()));
}

void acknowledged(std::string_view route, std::size_t count) {
  metrics().acknowledgements(route).inc(count);
}

void knowLevels(std::span<const std::string> levels) {
  Metrics& m = metrics();
  // The lookups are made for their effect alone, so that a level's series are there before its
  // first event. For a counter of source sent the topics must be set first, or the lookup ends at
  // the overflow label.
  for (const auto& level : levels) {
    (void)m.alerts_received(level);
    (void)m.alerts_stored(level);
    (void)m.alerts_escalated(level);
    (void)m.alerts_paged(level);
    for (const auto route : kEmployeeRoutes) (void)m.acknowledgement_time(level, route);
  }
}

void setOpenAlerts(std::vector<std::pair<std::string, double>> byLevel) {
  // An empty list is not the same as clearOpenAlerts: it keeps the metric's head in the scrape
  // without samples, while clearing removes the metric altogether.
  process().open_alerts = std::move(byLevel);
}

void clearOpenAlerts() { process().open_alerts.reset(); }

std::string scrape() {
  const Metrics& m = metrics();
  metrics::Exposition e;
  // A LevelCounters object only picks the label on the way in, so the family beneath it is what
  // gets written.
  e.counter(
      "alert_client_alerts_received_total",
      "Alerts taken from the alerts topic, by the level the hive sent (\"other\" for one that "
      "is not a topic).",
      m.alerts_received.family());
  e.counter("alert_client_alerts_refused_total",
            "Alerts taken from the alerts topic and neither stored nor paged, by reason.",
            m.alerts_refused);
  e.counter("alert_client_payloads_ignored_total",
            "Payloads ignored before they reached their stream, by stream and reason.",
            m.payloads_ignored);
  e.counter("alert_client_alerts_stored_total", "Alerts stored, by level.",
            m.alerts_stored.family());
  e.counter("alert_client_alerts_escalated_total",
            "Repeated warnings escalated to error, by the level they were classified as.",
            m.alerts_escalated.family());
  e.counter("alert_client_alerts_paged_total", "Alerts whose paging started, by level.",
            m.alerts_paged.family());
  e.counter("alert_client_pages_sent_total",
            "Pages (alert texts with a code) the SMS gateway accepted.",
            static_cast<double>(m.pages_sent.value()));
  e.counter("alert_client_pages_failed_total", "Pages that did not go out, by cause.",
            m.pages_failed);
  e.counter("alert_client_texts_sent_total", "Texts the SMS gateway accepted, by kind.",
            m.texts_sent);
  e.gauge("alert_client_gateway_requests_in_flight",
          "Requests to the SMS gateway in flight (at most ALERT_CLIENT_SMS_CONCURRENCY).",
          m.gateway_in_flight.value());
  e.gauge("alert_client_gateway_requests_waiting",
          "Requests to the SMS gateway waiting in the account's line for a slot.",
          m.gateway_waiting.value());
  e.counter("alert_client_gateway_retries_total",
            "Requests to the SMS gateway tried again because it did not process them, by reason.",
            m.gateway_retries);
  e.counter("alert_client_texts_final_total",
            "Texts whose delivery ended, by kind and status (delivered, undelivered, failed, "
            "unknown: not final at the last poll, not_sent: the gateway did not take it).",
            m.texts_final);
  e.histogram("alert_client_text_delivery_seconds",
              "Time from a delivered text's request to the gateway's time of its delivery.",
              m.text_delivery);
  e.counter("alert_client_replies_total", "SMS replies received, by where they went.", m.replies);
  e.counter("alert_client_acknowledgements_total", "Alerts acknowledged, by source.",
            m.acknowledgements);
  e.histogram("alert_client_acknowledgement_seconds",
              "Time from an alert's received time to its acknowledgement, by level and route.",
              m.acknowledgement_time);
  // Left out when unset, so a process that is not the active one shows no stale or zero count.
  if (const auto& open = process().open_alerts) {
    e.head("alert_client_alerts_open",
           "Alerts nobody has acknowledged, by level, as the active process last counted them.",
           "gauge");
    for (const auto& [level, count] : *open) {
      e.sample<1>("alert_client_alerts_open", {"level"}, {level}, count);
    }
  }
  e.gauge("alert_client_pagings_open", "Pagings under way, by phase.", m.pagings_open);
  e.histogram("alert_client_alert_first_page_seconds",
              "Time from an alert's arrival over MQTT to its first page's request to the gateway.",
              m.first_page);
  e.histogram(
      "alert_client_alert_publish_to_first_page_seconds",
      "Time from the hive's timestamp of an alert to its first page's request to the gateway.",
      m.publish_to_first_page);
  e.counter("alert_client_portal_requests_total", "Portal requests answered, by route and status.",
            m.portal_requests);
  e.histogram("alert_client_portal_request_duration_seconds",
              "Time from a portal request's head to its answer, by route.", m.portal_duration);
  e.counter("alert_client_portal_over_budget_total",
            "Portal requests answered 503 because a memory budget was spent, by budget.",
            m.portal_over_budget);
  e.counter("alert_client_portal_timeouts_total",
            "Portal connections closed at a time-out, by what they were waiting for.",
            m.portal_timeouts);
  e.gauge("alert_client_portal_logins_waiting", "Portal logins waiting for their SMS answer.",
          m.logins_waiting.value());
  e.gauge("alert_client_role", "The process's role on its site: 1 for the current one.", m.role);
  e.counter("alert_client_failovers_total",
            "Role changes after start: the site's lock taken over, or lost.", m.failovers);
  e.gauge("alert_client_site_lock_foreign",
          "Whether the site's lock is held by a session of another database role.",
          m.site_lock_foreign.value());
  e.head("alert_client_log_records_total", "Records written to the log, by level.", "counter");
  // These counts are kept by the logging module and not in Metrics, so head and samples are
  // written by hand, one sample per level.
  for (const auto& [name, level] : {std::pair{"INFO", logging::Level::info},
                                    std::pair{"WARN", logging::Level::warn},
                                    std::pair{"ERROR", logging::Level::error}}) {
    e.sample<1>("alert_client_log_records_total", {"level"}, {name},
                static_cast<double>(logging::records_written(level)));
  }
  // Sources run inside the scrape and write straight into its text. A source must not call
  // addSource, because growing the vector would invalidate this loop.
  for (const auto& source : process().sources) source(e);

  e.gauge("process_start_time_seconds",
          "Start time of the process since the Unix epoch in seconds.", process().start_seconds);
  // Read afresh for each scrape, like the memory and descriptor figures below; a reading that
  // fails appears as 0 and does not stop the scrape.
  e.counter("process_cpu_seconds_total", "User and system CPU time spent in seconds.",
            cpuSeconds());
  e.gauge("process_resident_memory_bytes", "Resident memory size in bytes.", residentBytes());
  e.gauge("process_open_fds", "Number of open file descriptors.", openDescriptors());
  e.gauge("process_max_fds", "Maximum number of open file descriptors.", maxDescriptors());
  e.head("alert_client_build_info", "The running build; the value is always 1.", "gauge");
  // The information is in the version label; the constant 1 only gives it a sample to hang on.
  e.sample<1>("alert_client_build_info", {"version"}, {kVersion}, 1);
  return e.take();
}

}  // namespace telemetry
