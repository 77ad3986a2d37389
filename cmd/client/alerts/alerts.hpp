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
// A paging registers its code with the SMS manager and its entry in the registry of pagings
// before it sends its first batch, and takes replies while it sends: a reply is evaluated when
// it arrives; once one is accepted the rest of the batch is not sent, the acknowledgement is
// recorded before the confirmations go out, and later replies carrying the code are answered as
// the SMS manager answers codes of acknowledged alerts, until the paging lets go of its code.
// The same alert raised again (same hive, level and message) while its paging is in its active
// phase is closed at once; raised again in the reply window it supersedes that paging.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/client/alerts/roster.hpp"
#include "cmd/client/sms/sms.hpp"
#include "cmd/client/store/employees.hpp"
#include "cmd/client/store/store.hpp"
#include "internal/errors/errors.hpp"
#include "internal/hivealert/alert.hpp"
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
  // How long Close waits for the alert tasks to write their final comments.
  std::chrono::milliseconds close_wait{std::chrono::seconds(10)};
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
  std::function<void(std::string_view reason)> refused;
};

// Texts of the paging.
inline constexpr const char* kNotAuthorizedText = "Sorry, you are not authorized to acknowledge.";
// Comments the manager writes on alerts.
inline constexpr const char* kSystemRestart = "system restart";
inline constexpr const char* kEscalatedAck = "system ack: repeated warnings (escalated)";
inline constexpr const char* kCurrentlyActive = "system: alert currently active";
inline constexpr const char* kCriticalCancelled = "system: ack cancelled";
inline constexpr const char* kOtherCancelled = "system: ack_cancelled";
inline constexpr const char* kActivePhaseOver = "system: ack_timeout_reached";
inline constexpr const char* kReplyWindowOver = "system: ack_timeout";

class AlertManager : public std::enable_shared_from_this<AlertManager> {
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
  [[nodiscard]] const task::Event& closed() const { return closed_; }
  // Alert tasks still running (classifying, storing or paging).
  [[nodiscard]] std::size_t alertTasks() const { return live_; }

  struct activeSMS;  // one paging (paging.cpp)
  struct Recipient;  // what a paging keeps of one recipient (paging.cpp)

 private:
  AlertManager(store::AlertStore& store, Streams mq,
               std::shared_ptr<sms::SMSManager> sms, std::shared_ptr<logging::Logger> logger,
               Settings settings);
  task::Task<> sweepLeftovers();
  // Takes up a paging from its kept state (see Init), or closes its alert when it cannot be.
  task::Task<> resumeKept(store::PagingState kept);
  // A system acknowledgement at start, with `comment`: a leftover of an earlier run.
  task::Task<> closeAtStart(uuid::UUID alert, const char* comment);
  // pageOn for a paging whose code is registered (a new one, or one taken up): a failure ends
  // that paging only; the alert's task ends with it unless it waits on parked.
  static task::Task<> resumeAlert(std::shared_ptr<AlertManager> self, std::shared_ptr<activeSMS> p);
  // The phases from the first batch (or the kept attempt) on; true when the paging goes on waiting
  // in its reply window (parked).
  static task::Task<bool> pageOn(std::shared_ptr<AlertManager> self, std::shared_ptr<activeSMS> p);
  // Notes the batch begun or gone out, and when the next page is due, in the paging's kept
  // state (if kept); a failure is logged, the paging goes on.
  task::Task<> noteBatch(const std::shared_ptr<activeSMS>& p, std::chrono::milliseconds untilDue);
  static task::Task<> exec(std::shared_ptr<AlertManager> self);
  // Once the intake has ended: drops the alerts still waiting in the stream and its buffer, and
  // logs how many as one ERROR record (none when there were none).
  void discardWaiting();
  static task::Task<> handleAlert(std::shared_ptr<AlertManager> self, hivealert::Alert al,
                                  task::Clock::time_point arrived);

  // The stored alert and whom to page, when its level is paged by SMS.
  struct ToPage {
    hivealert::Alert alert;
    std::vector<store::AlertedEmployees> recipients;
    // False when whether the level is paged could not be read: the paging asks again.
    bool bySMSKnown = true;
    // When the intake took the alert from its stream.
    task::Clock::time_point arrived{};
  };
  // The first half of an alert's handling: classification to storage.
  task::Task<std::optional<ToPage>> intake(hivealert::Alert al);
  // Its end: an alert with recipients is stored, and goes on to be paged when its level is paged
  // by SMS (`bySMS`; asked beside the storing when not known yet).
  task::Task<std::optional<ToPage>> storeAlert(
      hivealert::Alert alert, errors::Result<std::vector<store::AlertedEmployees>> recipients,
      std::optional<errors::Result<bool>> bySMS);

  // --- paging (paging.cpp) ------------------------------------------------------------------
  // Runs as a task of its own, so that the intake's frame is freed when the paging starts; ends
  // the alert's task, unless the paging waits on in its reply window.
  static task::Task<> pageAlert(std::shared_ptr<AlertManager> self, ToPage stored);
  // Up to the code: true when the alert is to be paged (pageOn follows).
  task::Task<bool> page(std::shared_ptr<activeSMS> p, ToPage stored);
  // Before the first page: whether the level is paged (when the intake could not read it), the
  // hive's name, the registry entry (an active duplicate closes the alert), the code registered.
  // A database that fails is asked again (Settings::db_retry). False: the alert is not paged.
  // Runs within the intake's limit, so that under a burst the alerts waiting for these round
  // trips wait as payloads in the stream's buffer rather than as pagings; it leaves the intake
  // (leaveIntake) before it waits to ask the database again, and when it ends.
  task::Task<bool> prepare(const std::shared_ptr<activeSMS>& p, bool bySMSKnown);
  // Ends a paging that failed with an exception: logged with its alert, its key and code let go,
  // its scope cancelled (its batches stop). Other pagings go on.
  void abandon(const std::shared_ptr<activeSMS>& p, const std::exception_ptr& failure);
  // leaveIntake for the paging, once.
  void leave(activeSMS& p);
  // A database step of the preparation (`step` returns a task of a result): when it fails, the
  // paging leaves the intake's count and asks again (Settings::db_retry).
  template <class Step>
  auto ask(const std::shared_ptr<activeSMS>& p, Step step) -> decltype(step());
  // The reply window is waited out without a coroutine: the paging's timer, reply queue and scope
  // each wait with a plain handler, and a task starts again once all three have completed.
  // A critical paging waits between its pages the same way (activeSMS::betweenPages).
  void park(const std::shared_ptr<activeSMS>& p);
  void unpark(const std::shared_ptr<activeSMS>& p);
  // Once every wait of a parked paging has completed: it goes on in a task of its own.
  void wakeParked(const std::shared_ptr<activeSMS>& p);
  // Takes what woke a parked paging: a reply is evaluated (a refused one parks it again), the end
  // of the window or a cancellation writes its comment; then the paging ends and so does its task.
  static task::Task<> resumeParked(std::shared_ptr<AlertManager> self, std::shared_ptr<activeSMS> p);
  // resumeParked's work; true when the paging has ended, false when it is parked again.
  task::Task<bool> resume(const std::shared_ptr<activeSMS>& p);
  // Waits for the paging's texts still going out, lets go of its key and code, and ends it.
  task::Task<> endPaging(std::shared_ptr<activeSMS> p);
  enum class Wait;  // what a paging's wait waits for
  enum class Woke;  // what ended it
  // The active phase (first batch, repeated pages or the wait, the cancellation comments);
  // true when it handled the alert, false when the reply window follows.
  task::Task<bool> runPhases(std::shared_ptr<activeSMS> p);
  task::Task<Woke> next(const std::shared_ptr<activeSMS>& p, task::Clock::time_point deadline,
                        Wait until);
  // True when the reply acknowledged the alert (or found it acknowledged). A database failure is
  // no answer: the reply is evaluated again beside the paging (evaluateAgain), which goes on
  // taking replies.
  task::Task<bool> evaluate(const std::shared_ptr<activeSMS>& p, sms::Reply reply);
  // What one evaluation of a reply found.
  struct Verdict {
    enum Kind {
      accepted,             // recorded as this employee's acknowledgement
      acknowledged_before,  // someone had acknowledged the alert first
      refused,              // the employee may not acknowledge
      unknown_phone,        // the sender is nobody's phone
      failed,               // the database failed
    } kind = failed;
    errors::Error error;  // failed only
  };
  task::Task<Verdict> judge(const std::shared_ptr<activeSMS>& p, const sms::Reply& reply);
  // Acts on a verdict other than a failure: the answer, the confirmations; true when accepted.
  bool settle(const std::shared_ptr<activeSMS>& p, sms::Reply reply, Verdict::Kind verdict);
  // Up to Settings::db_retry more evaluations; an acceptance wakes the paging. Still failing, an
  // ERROR names the alert and the phone, and nothing is sent. Counted as an alert task.
  static task::Task<> evaluateAgain(std::shared_ptr<AlertManager> self,
                                    std::shared_ptr<activeSMS> p, sms::Reply reply,
                                    errors::Error error);
  // Sends `text` to the recipient `name` in a task of its own, so that the paging goes on taking
  // replies while it goes out.
  void answerBeside(sms::Reply reply, std::string text, std::string name);
  static task::Task<> answer(std::shared_ptr<AlertManager> self, sms::Reply reply,
                             std::string text, std::string name);
  // Ends the paging's pages after an acknowledgement it did not take itself (see Acknowledged).
  void acknowledgedElsewhere(const std::shared_ptr<activeSMS>& p, uuid::UUID user);
  // Reads the alert's row: true (and the paging told) when someone has acknowledged it.
  task::Task<bool> acknowledgedMeanwhile(const std::shared_ptr<activeSMS>& p);
  void startBatch(const std::shared_ptr<activeSMS>& p, std::string ackText, std::string otherText);
  // A batch of pages or the confirmations, run as a task of their own: however the sends end,
  // `running` is lowered and the paging woken; a failure ends the paging.
  static task::Task<> sendRun(std::shared_ptr<AlertManager> self, std::shared_ptr<activeSMS> p,
                              std::uint8_t activeSMS::*running, task::Task<> sends);
  task::Task<> sendPages(std::shared_ptr<activeSMS> p, std::string ackText, std::string otherText);
  // The thank-you to the sender, and, when `tellOthers`, who acknowledged to everyone else paged.
  task::Task<> sendConfirmations(std::shared_ptr<activeSMS> p, std::string sender, std::string code,
                                 bool tellOthers);
  // "<name> has acknowledged <code> …" to everyone paged but the employee who acknowledged.
  task::Task<> sendAcknowledgedBy(std::shared_ptr<activeSMS> p, uuid::UUID user);
  // Registry: takes `key` for the paging unless an active paging holds it (false); a paging in
  // its reply window that holds it is cancelled and replaced.
  bool claim(const std::string& key, const std::shared_ptr<activeSMS>& p);
  void release(const std::string& key, const std::shared_ptr<activeSMS>& p);
  void endActivePhase(activeSMS& p);

  void alertTaskEnded();
  // An alert leaves the intake's count: stored and not paged, or its paging's code registered,
  // given up or waiting for the database to answer again.
  void leaveIntake();

  task::Scope ctx_;
  // Raised by Close before it cancels: pagings whose state is kept end without a closing write.
  bool handingOver_ = false;
  task::Event closed_;
  std::shared_ptr<logging::Logger> logger_;
  store::AlertStore& store_;
  Streams mq_;
  std::shared_ptr<sms::SMSManager> sms_;
  Settings settings_;
  RosterWatcher roster_;

  // The registry of pagings under way, by "hive;level;message"; the lock also guards every
  // record's `active` flag.
  std::mutex smsMu_;
  std::map<std::string, std::shared_ptr<activeSMS>> smsMap_;

  std::size_t live_ = 0;           // alert tasks running (event loop only)
  std::size_t intaking_ = 0;       // of those, the ones classifying, storing or preparing to page
  task::Queue<char> room_{1};      // rung when an intake ends (the intake loop may wait for room)
  task::asio::steady_timer idle_;  // woken when the last alert task ends
};

}  // namespace alerts
