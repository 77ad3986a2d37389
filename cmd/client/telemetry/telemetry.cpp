#include "cmd/client/telemetry/telemetry.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace telemetry {

namespace {

struct Process {
  double start_seconds =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<std::function<void(metrics::Exposition&)>> sources;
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
  return n == 2 ? static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace

Metrics& metrics() {
  static auto* m = new Metrics;
  // The process's start is taken with the first use of the metrics, at start-up.
  (void)process();
  return *m;
}

void addSource(std::function<void(metrics::Exposition&)> source) {
  process().sources.push_back(std::move(source));
}

std::string scrape() {
  const Metrics& m = metrics();
  metrics::Exposition e;
  e.counter("alert_client_alerts_received_total",
            "Alerts taken from the alerts topic, by the level the hive sent.", m.alerts_received);
  e.counter("alert_client_alerts_refused_total",
            "Alerts taken from the alerts topic and neither stored nor paged, by reason.",
            m.alerts_refused);
  e.counter("alert_client_payloads_ignored_total",
            "Payloads ignored before they reached their stream, by stream and reason.",
            m.payloads_ignored);
  e.counter("alert_client_alerts_stored_total", "Alerts stored, by level.", m.alerts_stored);
  e.counter("alert_client_alerts_escalated_total",
            "Repeated warnings escalated to error, by the level they were classified as.",
            m.alerts_escalated);
  e.counter("alert_client_alerts_paged_total", "Alerts whose paging started, by level.",
            m.alerts_paged);
  e.counter("alert_client_pages_sent_total",
            "Pages (alert texts with a code) the SMS gateway accepted.",
            static_cast<double>(m.pages_sent.value()));
  e.counter("alert_client_pages_failed_total", "Pages that did not go out, by cause.",
            m.pages_failed);
  e.counter("alert_client_texts_sent_total", "Texts the SMS gateway accepted, by kind.",
            m.texts_sent);
  e.counter("alert_client_replies_total", "SMS replies received, by where they went.", m.replies);
  e.counter("alert_client_acknowledgements_total", "Alerts acknowledged, by source.",
            m.acknowledgements);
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
  e.gauge("alert_client_portal_logins_waiting", "Portal logins waiting for their SMS answer.",
          m.logins_waiting.value());
  e.gauge("alert_client_role", "The process's role on its site: 1 for the current one.", m.role);
  e.counter("alert_client_failovers_total",
            "Role changes after start: the site's lock taken over, or lost.", m.failovers);
  for (const auto& source : process().sources) source(e);

  e.gauge("process_start_time_seconds",
          "Start time of the process since the Unix epoch in seconds.", process().start_seconds);
  e.counter("process_cpu_seconds_total", "User and system CPU time spent in seconds.",
            cpuSeconds());
  e.gauge("process_resident_memory_bytes", "Resident memory size in bytes.", residentBytes());
  e.head("alert_client_build_info", "The running build; the value is always 1.", "gauge");
  e.sample<1>("alert_client_build_info", {"version"}, {kVersion}, 1);
  return e.take();
}

}  // namespace telemetry
