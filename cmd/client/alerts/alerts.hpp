// The alert manager: takes the alerts hives publish, classifies and stores them, pages the
// employees responsible by SMS and takes their acknowledgement codes back. It also runs the
// roster watcher (roster.hpp).
//
// The road of one alert, each in a task of its own:
//   - intake: the hive's error code becomes a level, the data is repacked as one MessagePack
//     value, a warning repeated twice within the hour before it is escalated to "error" (the two
//     earlier ones acknowledged), the employees to page are listed (nobody: the alert is dropped),
//     the alert is stored;
//   - paging, when the level is paged by SMS: a six-digit code, the first batch of pages, then
//     for critical alerts up to six more pages ten minutes apart, for other levels one hour of
//     waiting; afterwards the alert stays open for replies until fourteen days after the first
//     batch. The first employee who may acknowledge and sends the code back acknowledges it; the
//     others paged are told who did.
//
// The manager's parts: the intake, the registry of pagings, the paging (a plan of its decisions,
// plan.hpp, and a driver that performs them, paging.hpp) and its texts (texts.hpp); manager.hpp
// holds what they share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "cmd/client/alerts/roster.hpp"
#include "cmd/client/sms/sms.hpp"
#include "cmd/client/alerts/texts.hpp"
#include "cmd/client/store/store.hpp"
#include "internal/errors/errors.hpp"
#include "internal/logging/logging.hpp"
#include "internal/task/task.hpp"

namespace alerts {

// Every timing of the road of an alert, in one place: the program uses these values; tests
// shorten them. The SMS manager's own (hand-over limit, the gateway's pause) are kept here too,
// so that the site starts the SMS manager with `sms`.
struct Settings {
  // Critical alerts: the wait before each repeated page, started afresh at every wait.
  std::chrono::milliseconds page_interval{std::chrono::minutes(10)};
  // Other levels: the active phase, counted from the end of the first batch.
  std::chrono::milliseconds active_window{std::chrono::hours(1)};
  // Replies still acknowledge through the paging until this long after the first batch.
  std::chrono::milliseconds reply_window{std::chrono::hours(24 * 14)};
  // How long Close waits for the alert tasks to write their final comments, and for a reply
  // being evaluated to be decided.
  std::chrono::milliseconds close_wait{std::chrono::seconds(10)};
  // No batch of pages starts unless the site's lock was confirmed this recently (its check's
  // period plus the check's deadline); a paging taken up waits for the first confirmation after.
  std::chrono::milliseconds lock_confirmed_within{std::chrono::seconds(3)};
  // Alerts classified and stored at once. Under a burst the rest wait as payloads in the alert
  // stream's buffer, a few hundred bytes each, instead of as tasks queued for a database
  // connection. Twice the database handle's 8 connections keeps them busy; more only lengthens
  // the queue for them (measured: about 15% fewer alerts per second with 64).
  std::size_t intake_limit = 16;
  // A database step of a stored alert before its first page, or of a reply's evaluation, that
  // failed is tried again this way (a reply's beside the paging, which takes replies meanwhile).
  task::Retry db_retry;
  RosterSettings roster;
  sms::Settings sms;
};

// The stream the intake reads: the alerts hives publish, one JSON payload each. It belongs to
// the messaging layer and outlives the manager.
struct Streams {
  task::Queue<std::string>* alerts = nullptr;
  // Drops the payloads still waiting in the buffer in front of `alerts` and says how many; unset
  // when nothing is buffered in front of it.
  std::function<std::size_t()> discard;
  // Adds an alert the intake refused for `reason` (a hive the database does not know) to the
  // record of refusals, which tells them at most once a minute; unset: they are only counted.
  std::function<void(std::string_view reason)> refused{};
  // When the site's lock was last confirmed held by this process. No batch of pages starts
  // unless it was confirmed lately; unset (tests, a process without a site lock), the lock
  // counts as always confirmed.
  std::function<task::Clock::time_point()> lockConfirmedAt{};
};

class Manager;

class AlertManager {
 public:
  // The process-wide manager. The first call takes up the pagings that an earlier run (this
  // process's, or another's that was active before) kept state for: active ones page on from
  // their stored attempt (the next page when it is due, at once when overdue, never a second
  // first batch), those in their reply window register their code again; it acknowledges, with
  // the comment "system restart", the alerts left with a code and no kept state; then it starts
  // the intake and the roster watcher. Later calls return that manager. The error is always empty.
  // `store` must outlive the manager. Runs on the event loop; completes once the sweep is done.
  // `settings` has no default: a defaulted record would be a temporary inside the caller's
  // co_await, which g++ 12 destroys twice.
  static task::Task<errors::Result<std::shared_ptr<AlertManager>>> Init(
      store::AlertStore& store, Streams mq, std::shared_ptr<sms::SMSManager> sms,
      std::shared_ptr<logging::Logger> logger, Settings settings);
  // Init's work without the process-wide guard: a new manager on every call (each time the
  // process becomes its site's active one, and tests).
  static task::Task<errors::Result<std::shared_ptr<AlertManager>>> create(
      store::AlertStore& store, Streams mq, std::shared_ptr<sms::SMSManager> sms,
      std::shared_ptr<logging::Logger> logger, Settings settings);

  // Cancels the manager: the intake and the roster watcher end (the alerts still waiting in the
  // stream are dropped and counted in one ERROR record), no further page goes out. A paging whose
  // state is kept ends without writing anything, so that the next active process pages on; one
  // without kept state writes its cancellation comments. Completes when the intake has ended and
  // the alert tasks have ended, or Settings::close_wait after the intake ended, whichever is
  // first; the databases may close then.
  task::Task<> Close();

  // An acknowledgement written outside the alert's paging (the portal, an escalation): the
  // paging pages no more, lets its registry entry go, answers later replies with its code as
  // replies to an acknowledged alert, and, when `user` is an employee, tells the others it paged
  // who acknowledged. Nothing happens when no paging of this process holds the alert. An
  // acknowledgement written by another process is read by the paging before its next batch.
  // Event loop only.
  void Acknowledged(uuid::UUID alert, uuid::UUID user);

  // Set when the intake loop and the roster watcher have ended.
  [[nodiscard]] const task::Event& closed() const;
  // Alert tasks still running (classifying, storing or paging).
  [[nodiscard]] std::size_t alertTasks() const;

  explicit AlertManager(std::shared_ptr<Manager> m) : m_(std::move(m)) {}

 private:
  std::shared_ptr<Manager> m_;
};

}  // namespace alerts
