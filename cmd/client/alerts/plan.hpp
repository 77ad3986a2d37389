// The decisions of one paging, without I/O.
//
// A paging is a plan and a driver (paging.hpp). The plan holds the paging's phase and answers
// every event that reaches the paging with the one action to take next; the driver performs it
// (the only code that touches the store, the SMS manager, the registry and timers) and hands
// the outcome back as the next event. Actions whose only outcome is that they were performed
// are answered with `done`; a few have outcomes of their own (`judge`, `begin_batch`,
// `take_reply`, `confirm`). While the plan waits, the events from outside arrive: a reply, a batch or a run of
// confirmations that has gone out, an acknowledgement written elsewhere, the due time,
// cancellation.
//
// The phases:
//   preparing      the code is being drawn; the first event is `start`
//   first_batch    the first batch is going out
//   between_pages  a critical alert: waiting for its next page, or a later batch going out
//   waiting        another level: its active hour
//   reply_window   the active phase ended unacknowledged; the code still acknowledges
//   ending         handled: the texts still going out finish, replies get the answer of an
//                  acknowledged alert
//   ended
// A step after the final page (an escalation, say) is one more phase between the active phase
// and the reply window, entered where the final batch's end enters the reply window today.
//
// Everything here runs on the paging's own turn of the event loop; nothing is shared.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "internal/uuid/uuid.hpp"

namespace alerts {

class PagingPlan {
 public:
  using Clock = std::chrono::steady_clock;
  using time_point = Clock::time_point;
  using ms = std::chrono::milliseconds;

  // The last repeated page that carries a number; the batch after it is the final one.
  static constexpr int kLastNumberedAttempt = 6;

  struct Timing {
    bool critical = false;
    ms page_interval{std::chrono::minutes(10)};  // critical: before each repeated page
    ms active_window{std::chrono::hours(1)};     // other levels: from the end of the first batch
    ms reply_window{std::chrono::hours(24 * 14)};  // from the end of the first batch
    // A batch waits while the site's lock is not confirmed; it looks again this often.
    ms lock_recheck{100};
  };

  enum class Phase : std::uint8_t {
    preparing,
    first_batch,
    between_pages,
    waiting,
    reply_window,
    ending,
    ended,
  };

  enum class EventKind : std::uint8_t {
    start,                // the code is registered: page (or go on from the kept state)
    done,                 // the last action was performed
    started,              // confirm: a run of texts went out beside the paging
    batch_sent,           // the batch under way has gone out
    confirmations_sent,   // a run of confirmations has gone out
    reply,                // a reply carrying the code
    accepted,             // judged: recorded as its sender's acknowledgement
    acknowledged_before,  // judged: someone had acknowledged the alert first
    refused,              // judged: the sender may not acknowledge
    unknown_phone,        // judged: the sender is nobody's phone
    failed,               // judged: the database failed
    due,                  // the wait's time is reached
    acknowledged,         // written elsewhere (portal, escalation, another process); `user`
    not_acknowledged,     // begin_batch: the row says nobody (or could not be read)
    queue_closed,         // the reply queue closed: nobody is left to reply
    cancelled,            // the paging's scope ended (shutdown, a duplicate superseding it)
    handed_over,          // cancelled with its state kept for the next active process
    lock_unconfirmed,     // check_lock: the site's lock was not confirmed lately
  };
  struct Event {
    EventKind kind = EventKind::done;
    time_point now{};
    uuid::UUID user{};  // acknowledged: who (nil: the system)
  };

  enum class ActionKind : std::uint8_t {
    begin_batch,           // keep batch `attempt` as begun, the next due `untilDue` on, and read
                           // the alert's row: acknowledged meanwhile?
    send_batch,            // start batch `attempt` beside the paging (1: the first); one taken
                           // up unfinished sends the texts it has no row of
    note,                  // keep: batch `attempt` gone out, the next due `untilDue` on
    wait,                  // until `until` (time_point::max(): until an event comes)
    take_reply,            // the due time came: a reply handed over in the same moment (reply)
    check_lock,            // a batch is about to begin: is the site's lock confirmed? (done,
                           // or lock_unconfirmed: the batch waits)
    judge,                 // evaluate the reply
    answer_acknowledged,   // answer the reply as one to an acknowledged alert
    answer_refused,        // "not authorized" to the sender, when a recipient
    log_unknown_phone,
    evaluate_beside,       // the reply is asked again beside the paging; its verdict comes later
    confirm,               // thank the sender; `tellOthers`: and tell everyone else paged
    tell_acknowledged_by,  // tell everyone paged that acknowledgedBy() acknowledged
    close_alert,           // the system's acknowledgement with `comment`
    end_active_phase,      // the active phase's comment; `toReplyWindow` or the state ended
    finish,                // let go of key and code; `dropState`: remove the kept state
  };
  struct Action {
    ActionKind kind = ActionKind::wait;
    int attempt = 0;
    ms untilDue{0};
    time_point until{};
    const char* comment = nullptr;
    bool toReplyWindow = false;
    bool tellOthers = false;
    bool dropState = false;
  };

  // A new paging: `start` sends the first batch, which the statement that drew the code noted as
  // begun once it found the alert unacknowledged.
  // `timing` outlives the plan: the manager keeps one per kind of level.
  explicit PagingPlan(const Timing& timing);
  // A paging taken up from its kept state: `attempt` batches begun (0: none), the last of them
  // gone out (`batchSent`) or not, `firstSent` when the first had gone out, `due` when its next
  // page (or the end of its active phase) is due. A batch that had not gone out is finished
  // first. In its reply window it only waits for a reply or the window's end.
  static PagingPlan takenUp(const Timing& timing, int attempt, bool batchSent, time_point firstSent,
                            time_point due, bool replyWindow);

  // The action that answers `e`. Performing it leads to the next event.
  Action next(const Event& e);

  [[nodiscard]] Phase phase() const { return phase_; }
  [[nodiscard]] int attempt() const { return attempt_; }
  // The alert is acknowledged (by a reply, or elsewhere): the batch under way stops.
  [[nodiscard]] bool accepted() const { return accepted_; }
  // Still in its active phase (the registry's view: a duplicate is closed at once).
  [[nodiscard]] bool active() const {
    return phase_ == Phase::preparing || phase_ == Phase::first_batch ||
           phase_ == Phase::between_pages || phase_ == Phase::waiting;
  }
  // The wait after the first batch: until the next page (critical) or the end of the active hour.
  [[nodiscard]] ms phaseWait() const {
    return timing_->critical ? timing_->page_interval : timing_->active_window;
  }
  // Who acknowledged elsewhere (tell_acknowledged_by).
  [[nodiscard]] uuid::UUID acknowledgedBy() const { return acknowledgedBy_; }

 private:
  // What follows the action answered, decided with it; taken one per `done`. A step is made into
  // its action when it is taken, from the plan's state then.
  enum class Step : std::uint8_t { none, begin_batch, send_batch, end_handled, answer_acknowledged };
  void then(Step s);
  Step takeStep();
  Action take() { return act(takeStep()); }
  [[nodiscard]] Action act(Step s) const;
  // What the current phase waits for, or what it does once nothing is left to wait for.
  Action settle();
  Action afterBatch();
  // `confirm`: a reply of this paging was recorded, its sender is thanked; `user`: acknowledged
  // elsewhere by that employee, whom the others are told of.
  Action acknowledge(bool confirm, uuid::UUID user);
  Action cancel(bool keep);
  // A batch begins once the site's lock is confirmed.
  Action gate(Step batch);
  Action notAccepted(const Action& answer);
  // Into the reply window, or the phase after the active one.
  void enterReplyWindow();

  const Timing* timing_;
  Phase phase_ = Phase::preparing;
  int attempt_ = 0;
  time_point now_{};
  time_point firstSent_{};
  time_point due_{};
  uuid::UUID acknowledgedBy_{};
  bool accepted_ = false;
  bool batchOut_ = false;   // a batch is going out
  int confirming_ = 0;      // runs of confirmations going out
  bool atDue_ = false;      // the due time came; a reply taken then is decided first
  bool paged_ = false;      // a batch has started: there are people to tell
  bool takenUp_ = false;    // from kept state: a first batch still to begin is begun here
  // The batch waiting for the site's lock to be confirmed, and when it looks again.
  Step held_ = Step::none;
  time_point recheck_{};
  bool stateEnded_ = false; // end_active_phase removed the kept state
  std::array<Step, 2> queued_{};
  std::uint8_t head_ = 0;
  std::uint8_t tail_ = 0;
};

}  // namespace alerts
