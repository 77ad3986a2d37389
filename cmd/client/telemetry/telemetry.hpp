// The program's metrics: what every component counts, under the names dashboards and alerting
// rules use, and the text a scrape of /metrics answers.
//
// Components update the process-wide `metrics()` as their events happen (one relaxed atomic
// operation, no lock, no allocation); what a component keeps anyway (pool sizes, buffered
// payloads, broker connections) is read when a scrape comes, through the sources added with
// addSource. Label values of the fixed sets are the constants below, so that a typo cannot make
// a new series.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/metrics/metrics.hpp"

namespace telemetry {

using metrics::Counter;
using metrics::Family;
using metrics::Gauge;
using metrics::Histogram;

// Why an alert taken from the alerts topic was neither stored nor paged.
namespace refused {
inline constexpr std::string_view undecodable = "undecodable";            // not an alert's JSON
inline constexpr std::string_view unknown_code = "unknown_hive_or_code";  // classification failed
inline constexpr std::string_view nobody = "nobody_to_page";              // no employee receives it
inline constexpr std::string_view failed = "error";                       // a step failed (logged)
inline constexpr std::string_view too_large = "too_large";                // over the payload limit
inline constexpr std::string_view unknown_hive = "unknown_hive";  // no hive the database knows
}  // namespace refused

// Why a payload was ignored before it reached its stream.
namespace ignored {
inline constexpr std::string_view retained = "retained";  // replayed by the broker at subscribing
}  // namespace ignored

// The texts the program sends.
namespace text {
inline constexpr std::string_view page = "page";
inline constexpr std::string_view confirmation = "confirmation";  // "has acknowledged" and thanks
inline constexpr std::string_view refusal = "refusal";            // not authorized, unknown phone
inline constexpr std::string_view welcome = "welcome";
inline constexpr std::string_view login = "login";
}  // namespace text

// How a text's delivery ended: as the gateway told it (delivered, undelivered, failed), still
// not final at its last poll (unknown), or never created (not_sent).
namespace delivery {
inline constexpr std::string_view delivered = "delivered";
inline constexpr std::string_view undelivered = "undelivered";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view unknown = "unknown";
inline constexpr std::string_view not_sent = "not_sent";
}  // namespace delivery

// From a text's request to its delivery, in seconds: from a second to an hour.
inline constexpr std::array<double, 12> kTextDeliveryBounds = {1,   2.5, 5,   10,   30,   60,
                                                               120, 300, 600, 1200, 1800, 3600};

// Where an SMS reply went.
namespace reply {
inline constexpr std::string_view keyword = "keyword";
inline constexpr std::string_view code = "code";            // a paging's code
inline constexpr std::string_view late_code = "late_code";  // a code of an alert no longer paged
inline constexpr std::string_view unknown_code = "unknown_code";
inline constexpr std::string_view portal = "portal";  // an answer to a portal login
}  // namespace reply

// Who or what acknowledged an alert.
namespace ack {
inline constexpr std::string_view sms = "sms";
inline constexpr std::string_view late_sms = "late_sms";
inline constexpr std::string_view portal = "portal";
inline constexpr std::string_view escalation = "escalation";
inline constexpr std::string_view timeout = "processing_timeout";
inline constexpr std::string_view system = "system";
}  // namespace ack

// A paging's phase.
namespace phase {
inline constexpr std::string_view active = "active";
inline constexpr std::string_view reply_window = "reply_window";
}  // namespace phase

// Why a page did not go out.
namespace cause {
inline constexpr std::string_view gateway = "gateway";      // refused, failed or not reached
inline constexpr std::string_view cancelled = "cancelled";  // its paging or the program ended
}  // namespace cause

// Why a gateway request was tried again.
namespace retry {
inline constexpr std::string_view too_many_requests = "too_many_requests";  // answered 429
inline constexpr std::string_view connect = "connect";  // no connection before it was written
}  // namespace retry

// The portal's memory budgets.
namespace budget {
inline constexpr std::string_view bodies = "bodies";    // request bodies in memory
inline constexpr std::string_view answers = "answers";  // answers not yet taken by their clients
}  // namespace budget

// Where a portal connection timed out: waiting for its request, or for its client to take the
// answer.
namespace timeout {
inline constexpr std::string_view read = "read";
inline constexpr std::string_view write = "write";
}  // namespace timeout

// A process's part on its site: the one that holds the site's lock, or one of those standing by.
namespace role {
inline constexpr std::string_view active = "active";
inline constexpr std::string_view standby = "standby";
}  // namespace role

// The routes by which an employee acknowledges: their acknowledgement times by level are shown
// (at zero) from the start, with the levels (knowLevels).
inline constexpr std::array<std::string_view, 3> kEmployeeRoutes = {ack::sms, ack::late_sms,
                                                                    ack::portal};

// Acknowledgement times, in seconds: from a few seconds to a day, finest around half an hour.
inline constexpr std::array<double, 15> kAcknowledgementBounds = {
    10, 30, 60, 120, 300, 600, 900, 1200, 1800, 2700, 3600, 7200, 14400, 43200, 86400};
// The longest label value a text from outside becomes (a UTF-8 sequence that would cross it is
// left out whole).
inline constexpr std::size_t kLabelLimit = 64;
// `text` as a label value: its first kLabelLimit bytes at most.
std::string_view labelValue(std::string_view text);

// The site's topics (its alert levels), as the alerts database lists them: the only levels that
// a hive's own level is counted under. Replaced whole by each call; any thread.
void setTopics(std::vector<std::string> topics);

// Counters by an alert's level, a text from outside. `sent`: the level as a hive sent it, counted
// under its own name only when it is one of the site's topics (setTopics), under "other"
// otherwise; `classified`: the level the site's tables gave it. Either way the label value is cut
// at kLabelLimit, so that neither the number of series nor their size follows what is sent.
class LevelCounters {
 public:
  enum class Source { sent, classified };
  explicit LevelCounters(Source source) : source_(source) {}
  Counter& operator()(std::string_view level);
  [[nodiscard]] const Family<Counter, 1>& family() const { return family_; }

 private:
  Source source_;
  Family<Counter, 1> family_{{"level"}};
};

struct Metrics {
  LevelCounters alerts_received{LevelCounters::Source::sent};
  Family<Counter, 1> alerts_refused{{"reason"},
                                    {{refused::undecodable},
                                     {refused::unknown_code},
                                     {refused::nobody},
                                     {refused::failed},
                                     {refused::too_large},
                                     {refused::unknown_hive}}};
  // By stream key (topics::kStreamKeys) and reason.
  Family<Counter, 2> payloads_ignored{
      {"stream", "reason"}, {{"alerts", ignored::retained}, {"sms_reply", ignored::retained}}};
  LevelCounters alerts_stored{LevelCounters::Source::classified};
  LevelCounters alerts_escalated{LevelCounters::Source::classified};
  LevelCounters alerts_paged{LevelCounters::Source::classified};
  Counter pages_sent;
  Family<Counter, 1> pages_failed{{"cause"}, {{cause::gateway}, {cause::cancelled}}};
  Family<Counter, 1> texts_sent{
      {"kind"},
      {{text::page}, {text::confirmation}, {text::refusal}, {text::welcome}, {text::login}}};
  // The SMS gateway's requests: in flight, waiting in the account's line, and tried again.
  Gauge gateway_in_flight;
  Gauge gateway_waiting;
  Family<Counter, 1> gateway_retries{{"reason"}, {{retry::too_many_requests}, {retry::connect}}};
  // Texts whose delivery ended, by kind and how (delivery::*).
  Family<Counter, 2> texts_final{{"kind", "status"},
                                 {{text::page, delivery::delivered},
                                  {text::page, delivery::undelivered},
                                  {text::page, delivery::failed},
                                  {text::page, delivery::unknown},
                                  {text::page, delivery::not_sent},
                                  {text::confirmation, delivery::delivered},
                                  {text::confirmation, delivery::undelivered},
                                  {text::confirmation, delivery::failed},
                                  {text::confirmation, delivery::unknown},
                                  {text::confirmation, delivery::not_sent},
                                  {text::refusal, delivery::delivered},
                                  {text::refusal, delivery::undelivered},
                                  {text::refusal, delivery::failed},
                                  {text::refusal, delivery::unknown},
                                  {text::refusal, delivery::not_sent},
                                  {text::welcome, delivery::delivered},
                                  {text::welcome, delivery::undelivered},
                                  {text::welcome, delivery::failed},
                                  {text::welcome, delivery::unknown},
                                  {text::welcome, delivery::not_sent},
                                  {text::login, delivery::delivered},
                                  {text::login, delivery::undelivered},
                                  {text::login, delivery::failed},
                                  {text::login, delivery::unknown},
                                  {text::login, delivery::not_sent}}};
  // From a delivered text's request to the gateway's time of its delivery.
  Histogram text_delivery{kTextDeliveryBounds};
  Family<Counter, 1> replies{{"route"},
                             {{reply::keyword},
                              {reply::code},
                              {reply::late_code},
                              {reply::unknown_code},
                              {reply::portal}}};
  Family<Counter, 1> acknowledgements{{"source"},
                                      {{ack::sms},
                                       {ack::late_sms},
                                       {ack::portal},
                                       {ack::escalation},
                                       {ack::timeout},
                                       {ack::system}}};
  // From the alert's received time (as stored) to its acknowledgement, by level and route.
  Family<Histogram, 2> acknowledgement_time{
      {"level", "route"}, {}, std::span<const double>(kAcknowledgementBounds)};
  Family<Gauge, 1> pagings_open{{"phase"}, {{phase::active}, {phase::reply_window}}};
  // From the alert's arrival over MQTT to its first page's request to the gateway.
  Histogram first_page{metrics::kDeliveryBounds};
  // From the hive's timestamp to the same request: includes the hive's clock and the broker.
  Histogram publish_to_first_page{metrics::kDeliveryBounds};
  Family<Counter, 2> portal_requests{{"route", "status"}};
  Family<Histogram, 1> portal_duration{
      {"route"}, {}, std::span<const double>(metrics::kLatencyBounds)};
  Family<Counter, 1> portal_over_budget{{"budget"}, {{budget::bodies}, {budget::answers}}};
  Family<Counter, 1> portal_timeouts{{"phase"}, {{timeout::read}, {timeout::write}}};
  Gauge logins_waiting;
  // 1 for the process's current role, 0 for the other.
  Family<Gauge, 1> role{{"role"}, {{role::active}, {role::standby}}};
  // Role changes after start: the lock taken over from another holder (or again after losing
  // it), and the lock lost.
  Family<Counter, 1> failovers{{"to"}, {{role::active}, {role::standby}}};
  // 1 while the site's lock is found held by a session of another database role.
  Gauge site_lock_foreign;
};

// The process-wide metrics.
Metrics& metrics();

// Counts its holder in one gauge at a time (a paging in its phase): moving it moves the count,
// and it leaves the count when it goes.
class Presence {
 public:
  Presence() = default;
  ~Presence() { in(nullptr); }
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;
  void in(Gauge* g) {
    if (g_ != nullptr) g_->sub(1);
    g_ = g;
    if (g_ != nullptr) g_->add(1);
  }

 private:
  Gauge* g_ = nullptr;
};

// An alert acknowledged by `route` (ack::*): counted, and the time since it was received
// observed under its level. A received time ahead of this machine's clock counts as 0.
void acknowledged(std::string_view route, std::string_view level,
                  std::chrono::sys_time<std::chrono::nanoseconds> received);
// Counted only: for acknowledgements of alerts whose level and received time are not at hand.
void acknowledged(std::string_view route, std::size_t count = 1);

// Makes the label sets of these levels (the levels of protected.topics) in every family by level,
// at zero, so that a rate or a rule over a level is defined before its first event.
void knowLevels(std::span<const std::string> levels);

// The open alerts by level, as the active process last counted them (alert_client_alerts_open).
// Cleared, the metric is not shown at all: a process that does not count has no figure. Event
// loop.
void setOpenAlerts(std::vector<std::pair<std::string, double>> byLevel);
void clearOpenAlerts();

// Adds a writer of figures read at scrape time (called on the event loop, in the order added).
// Sources stay for the life of the process; a source whose component has ended writes nothing.
void addSource(std::function<void(metrics::Exposition&)> source);

// The whole exposition: the metrics above, the open alerts, the log's records by level, the
// sources, the process's own figures (start time, CPU, resident memory, descriptors) and the
// build information. Event loop.
std::string scrape();

// The build's version, shown in alert_client_build_info.
inline constexpr std::string_view kVersion = ALERT_CLIENT_VERSION;

}  // namespace telemetry
