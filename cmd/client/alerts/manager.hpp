// The alert manager's inside: the intake (intake.cpp), the pagings' driver (paging.cpp) and what
// they share. Only the alert manager's own files include this; others use alerts.hpp.
//
// The road of one alert, each in a task of its own:
//   - intake: the hive's error code becomes a level, the data is repacked as one MessagePack
//     value, a warning repeated twice within the hour before it is escalated to "error" (the two
//     earlier ones acknowledged), the employees to page are listed (nobody: the alert is dropped),
//     the alert is stored;
//   - paging, when the level is paged by SMS: a six-digit code, the first batch of pages, then
//     for critical alerts up to six more pages ten minutes apart, for other levels one hour of
//     waiting; afterwards the alert stays open for replies until fourteen days after the first
//     batch. Its decisions are the plan's (plan.hpp); its loop performs them (paging.hpp).
//
// A paging registers its code with the SMS manager and its entry in the registry of pagings
// before it sends its first batch, and takes replies while it sends: a reply is evaluated when
// it arrives; once one is accepted the rest of the batch is not sent, the acknowledgement is
// recorded before the confirmations go out, and later replies carrying the code are answered as
// the SMS manager answers codes of acknowledged alerts, until the paging lets go of its code.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/client/alerts/alerts.hpp"
#include "cmd/client/alerts/paging.hpp"
#include "cmd/client/alerts/registry.hpp"
#include "cmd/client/alerts/roster.hpp"
#include "cmd/client/store/employees.hpp"
#include "cmd/client/store/store.hpp"

namespace alerts {

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  using Kind = PagingPlan::EventKind;

  Manager(store::AlertStore& store, Streams mq, std::shared_ptr<sms::SMSManager> sms,
          std::shared_ptr<logging::Logger> logger, Settings settings);

  // Takes up the kept pagings and closes the leftovers, then starts the intake and the roster.
  task::Task<> start();
  task::Task<> Close();
  void Acknowledged(uuid::UUID alert, uuid::UUID user);
  [[nodiscard]] const task::Event& closed() const { return closed_; }
  [[nodiscard]] std::size_t alertTasks() const { return live_; }

 private:
  // --- start (alerts.cpp) ---------------------------------------------------------------------
  task::Task<> sweepLeftovers();
  // Takes up a paging from its kept state, or closes its alert when it cannot be.
  task::Task<> resumeKept(store::PagingState kept);
  // A system acknowledgement at start, with `comment`: a leftover of an earlier run.
  task::Task<> closeAtStart(uuid::UUID alert, const char* comment);

  // --- intake (intake.cpp) --------------------------------------------------------------------
  static task::Task<> exec(std::shared_ptr<Manager> self);
  // Once the intake has ended: drops the alerts still waiting in the stream and its buffer, and
  // logs how many as one ERROR record (none when there were none).
  void discardWaiting();
  static task::Task<> handleAlert(std::shared_ptr<Manager> self, hivealert::Alert al,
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
  // An alert leaves the intake's count: stored and not paged, or its paging's code registered,
  // given up or waiting for the database to answer again.
  void leaveIntake();
  void alertTaskEnded();

  // --- paging (paging.cpp) --------------------------------------------------------------------
  [[nodiscard]] const PagingPlan::Timing& timingOf(const hivealert::Alert& al) const;
  // Runs as a task of its own, so that the intake's frame is freed when the paging starts.
  static task::Task<> pageAlert(std::shared_ptr<Manager> self, ToPage stored);
  // Before the first page: whether the level is paged (when the intake could not read it), the
  // hive's name, the registry entry (an active duplicate closes the alert), the code registered.
  // A database that fails is asked again (Settings::db_retry). False: the alert is not paged.
  // Runs within the intake's limit, so that under a burst the alerts waiting for these round
  // trips wait as payloads in the stream's buffer rather than as pagings; it leaves the intake
  // (leave) before it waits to ask the database again, and when it ends.
  task::Task<bool> prepare(const std::shared_ptr<Paging>& p, bool bySMSKnown);
  // A database step of the preparation (`step` returns a task of a result): when it fails, the
  // paging leaves the intake's count and asks again (Settings::db_retry).
  template <class Step>
  auto ask(const std::shared_ptr<Paging>& p, Step step) -> decltype(step());
  void leave(Paging& p);

  // The paging's loop: the plan's action for `e`, performed, its outcome the next event, until
  // the plan waits (the loop ends and the wait holds no frame) or the paging has ended. A
  // failure ends that paging only.
  static task::Task<> drive(std::shared_ptr<Manager> self, std::shared_ptr<Paging> p,
                            PagingPlan::Event e);
  // Performs one action; the event it leads to, or nothing when the paging now waits.
  task::Task<std::optional<PagingPlan::Event>> perform(const std::shared_ptr<Paging>& p,
                                                       const PagingPlan::Action& a);
  // What the paging's wait would take now, on one reading of the clock: a reply, the queue
  // closed, what came aside, cancellation, the time; nothing while the wait goes on.
  std::optional<PagingPlan::Event> ready(Paging& p);
  // The wait itself: the timer, the reply queue and the scope, each with a plain handler.
  void park(const std::shared_ptr<Paging>& p);
  void unpark(const std::shared_ptr<Paging>& p);
  // Something came beside the loop: queued for the plan, and the wait woken.
  static void aside(Paging& p, Paging::Aside what);
  // Ends a paging that failed with an exception: logged, its key and code let go, its scope
  // cancelled (its batches stop). Other pagings go on.
  void abandon(const std::shared_ptr<Paging>& p, const std::exception_ptr& failure);
  // Lets go of the key and code, ends the kept state (`dropState`), waits for the texts still
  // going out to stop.
  task::Task<> finish(std::shared_ptr<Paging> p, bool dropState);

  struct Verdict {
    PagingPlan::EventKind kind = PagingPlan::EventKind::failed;
    errors::Error error;  // failed only
  };
  task::Task<Verdict> judge(const std::shared_ptr<Paging>& p, const sms::Reply& reply);
  // Up to Settings::db_retry more evaluations beside the paging, which takes replies meanwhile;
  // the verdict goes to the paging. Still failing, an ERROR names the alert and the phone, and
  // nothing is sent. Counted as an alert task.
  // A hand-over does not stop it: a reply that came is decided within Settings::close_wait, or
  // kept with the paging's state for the process that takes it up.
  static task::Task<> evaluateAgain(std::shared_ptr<Manager> self, std::shared_ptr<Paging> p,
                                    sms::Reply reply, errors::Error error);
  // The verdict of a reply evaluated beside a paging that has ended meanwhile: answered here.
  task::Task<> settleAfterEnd(std::shared_ptr<Paging> p, Kind verdict, sms::Reply reply);
  // Whether the site's lock was confirmed lately enough for a batch of `p` to start.
  bool lockConfirmed(Paging& p) const;
  // Sends `text` to the reply's sender `name` in a task of its own.
  void answerBeside(sms::Reply reply, std::string text, std::string name);
  static task::Task<> answer(std::shared_ptr<Manager> self, sms::Reply reply, std::string text,
                             std::string name);

  // Texts going out beside the loop: however the sends end, the paging hears of it (`sent`);
  // a failure ends the paging.
  void beside(const std::shared_ptr<Paging>& p, PagingPlan::EventKind sent, task::Task<> sends);
  static task::Task<> runBeside(std::shared_ptr<Manager> self, std::shared_ptr<Paging> p,
                                PagingPlan::EventKind sent, task::Task<> sends);
  // Batch `attempt`: each text's row is written once the gateway has answered; `reached` are
  // left out (a batch taken up in its middle).
  task::Task<> sendPages(std::shared_ptr<Paging> p, int attempt, std::string ackText,
                         std::string otherText, std::vector<std::string> reached);
  // The thank-you to the sender, and, when `tellOthers`, who acknowledged to everyone else paged.
  // The others are not told once the paging is cancelled, unless `afterEnd`.
  task::Task<> sendConfirmations(std::shared_ptr<Paging> p, std::string sender, std::string code,
                                 bool tellOthers, bool afterEnd = false);
  // "<name> has acknowledged <code> …" to everyone paged but the employee who acknowledged.
  task::Task<> sendAcknowledgedBy(std::shared_ptr<Paging> p, uuid::UUID user);

  task::Scope ctx_;
  // Raised by Close before it cancels: pagings whose state is kept end without a closing write.
  bool handingOver_ = false;
  // Set by Close: when its wait ends.
  task::Clock::time_point closeBy_ = task::Clock::time_point::max();
  task::Event closed_;
  std::shared_ptr<logging::Logger> logger_;
  store::AlertStore& store_;
  Streams mq_;
  SmsLink sms_;
  Settings settings_;
  RosterWatcher roster_;
  Registry registry_;
  // The pagings' timings, one per kind of level: each paging's plan refers to one.
  PagingPlan::Timing criticalTiming_;
  PagingPlan::Timing otherTiming_;

  std::size_t live_ = 0;           // alert tasks running (event loop only)
  std::size_t intaking_ = 0;       // of those, the ones classifying, storing or preparing to page
  task::Queue<char> room_{1};      // rung when an intake ends (the intake loop may wait for room)
  task::asio::steady_timer idle_;  // woken when the last alert task ends
};

}  // namespace alerts
