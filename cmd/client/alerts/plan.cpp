/*
 * Answers every event of a paging with one action, worked out from the phase, a few flags and the
 * time the event carries; no clock is read here. A decision that needs several actions queues the
 * later steps in `queued_`, and the next `done` or `started` takes one of them. With nothing
 * queued, `settle` turns the phase into a wait, the next batch or the finish. Batches go through
 * `gate`, which puts a check of the site's lock before them.
 */
#include "cmd/client/alerts/plan.hpp"

#include "cmd/client/alerts/texts.hpp"

namespace alerts {

using Kind = PagingPlan::EventKind;
using Do = PagingPlan::ActionKind;

PagingPlan::PagingPlan(const Timing& timing) : timing_(&timing) {}

// Attempt 0 leaves the phase at `preparing`, so `start` begins batch 1. Attempt 3 with its batch
// unsent becomes `between_pages` with `batchOut_` set, and `start` sends batch 3 under the same
// number. `replyWindow` is tested first and wins over an unsent batch.
PagingPlan PagingPlan::takenUp(const Timing& timing, int attempt, bool batchSent, time_point firstSent,
                               time_point due, bool replyWindow) {
  PagingPlan p(timing);
  p.takenUp_ = true;
  p.attempt_ = attempt;
  p.firstSent_ = firstSent;
  p.due_ = due;
  p.paged_ = attempt > 0;
  if (replyWindow) {
    p.enterReplyWindow();
  } else if (attempt > 0 && !batchSent) {
    // Handed over while a batch went out: `start` finishes it.
    p.phase_ = attempt == 1 ? Phase::first_batch : Phase::between_pages;
    p.batchOut_ = true;
  } else if (attempt > 0) {
    p.phase_ = timing.critical ? Phase::between_pages : Phase::waiting;
  }
  return p;
}

// `head_` and `tail_` only count up and are reduced to a slot on use; equal counts mean an empty
// queue. Their wrap from 255 to 0 keeps the slots alternating, because 256 is a multiple of 2: 255
// gives slot 1, 0 gives slot 0. A third step queued before one is taken would overwrite the
// oldest.
void PagingPlan::then(Step s) { queued_[tail_++ % queued_.size()] = s; }

// Callers compare `head_` with `tail_` first: taking from an empty queue would move `head_` past
// `tail_`, and old slots would look queued.
PagingPlan::Step PagingPlan::takeStep() { return queued_[head_++ % queued_.size()]; }

PagingPlan::Action PagingPlan::act(Step s) const {
  switch (s) {
    case Step::begin_batch:
      return {.kind = Do::begin_batch,
              .attempt = attempt_,
              .untilDue = attempt_ <= 1 ? phaseWait() : timing_->page_interval};
    case Step::send_batch:
      return {.kind = Do::send_batch, .attempt = attempt_};
    case Step::end_handled:
      return {.kind = Do::end_active_phase, .comment = kActivePhaseOver};
    case Step::answer_acknowledged:
      return {.kind = Do::answer_acknowledged};
    case Step::none:
      break;
  }
  return {.kind = Do::wait, .until = time_point::max()};
}

void PagingPlan::enterReplyWindow() { phase_ = Phase::reply_window; }

PagingPlan::Action PagingPlan::next(const Event& e) {
  now_ = e.now;
  switch (e.kind) {
    case Kind::start:
      // Set at `start` only for a kept batch that was begun and not finished. It goes to sending
      // without `begin_batch`, so it is not noted as begun a second time.
      if (batchOut_) {
        paged_ = true;
        return gate(Step::send_batch);
      }
      if (phase_ != Phase::preparing) return settle();
      phase_ = Phase::first_batch;
      attempt_ = 1;
      // A paging taken up before its first batch begins it as any later one, reading the row.
      if (takenUp_) return gate(Step::begin_batch);
      batchOut_ = true;
      paged_ = true;
      return gate(Step::send_batch);
    case Kind::lock_unconfirmed:
      // The batch waits for the next confirmation; the rest of the paging goes on meanwhile.
      if (head_ != tail_) held_ = takeStep();
      // With the default of 100 ms, the `due` that ends this wait puts the held batch through
      // `gate` again, and so on until the lock is confirmed.
      recheck_ = now_ + timing_->lock_recheck;
      return settle();
    case Kind::done:
      if (head_ != tail_) return take();
      return settle();
    case Kind::started:
      ++confirming_;
      if (head_ != tail_) return take();
      return settle();
    case Kind::batch_sent:
      batchOut_ = false;
      return afterBatch();
    case Kind::confirmations_sent:
      if (confirming_ > 0) --confirming_;
      return settle();
    case Kind::reply:
      if (accepted_ || phase_ == Phase::ending) return {.kind = Do::answer_acknowledged};
      return {.kind = Do::judge};
    case Kind::accepted:
      return acknowledge(true, {});
    case Kind::acknowledged_before:
      // Queued before `acknowledge` may add `end_handled`, so the sender is answered first and the
      // active phase ended after that.
      then(Step::answer_acknowledged);
      return acknowledge(false, {});
    case Kind::refused:
      return notAccepted({.kind = Do::answer_refused});
    case Kind::unknown_phone:
      return notAccepted({.kind = Do::log_unknown_phone});
    case Kind::failed:
      return notAccepted({.kind = Do::evaluate_beside});
    case Kind::acknowledged:
      if (accepted_ || phase_ == Phase::ending) return settle();
      return acknowledge(false, e.user);
    case Kind::not_acknowledged:
      // The batch goes out.
      batchOut_ = true;
      paged_ = true;
      return {.kind = Do::send_batch, .attempt = attempt_};
    case Kind::due:
      if (held_ != Step::none) {
        if (now_ < recheck_) return settle();
        const auto batch = held_;
        held_ = Step::none;
        return gate(batch);
      }
      switch (phase_) {
        case Phase::between_pages:
          if (batchOut_) return settle();
          // The attempt is not raised yet: a reply that came in the same moment is judged first,
          // and accepting it clears `atDue_`, so the page is not begun. Otherwise the flag
          // survives until `settle`, which begins the page.
          atDue_ = true;
          return {.kind = Do::take_reply};
        case Phase::waiting:
          // The active hour is over, unacknowledged.
          enterReplyWindow();
          return {.kind = Do::end_active_phase, .comment = kActivePhaseOver, .toReplyWindow = true};
        case Phase::reply_window:
          phase_ = Phase::ending;
          return {.kind = Do::close_alert, .comment = kReplyWindowOver};
        default:
          return settle();
      }
    case Kind::queue_closed:
      // Nobody is left to reply: the paging is handled.
      if (phase_ == Phase::ending) return settle();
      if (phase_ == Phase::reply_window) {
        phase_ = Phase::ending;
        return settle();
      }
      phase_ = Phase::ending;
      stateEnded_ = true;
      return {.kind = Do::end_active_phase, .comment = kActivePhaseOver};
    case Kind::cancelled:
      return cancel(false);
    case Kind::handed_over:
      return cancel(true);
  }
  return settle();
}

PagingPlan::Action PagingPlan::gate(Step batch) {
  then(batch);
  return {.kind = Do::check_lock};
}

PagingPlan::Action PagingPlan::settle() {
  if (held_ != Step::none && phase_ != Phase::ending && phase_ != Phase::ended) {
    return {.kind = Do::wait, .until = recheck_};
  }
  switch (phase_) {
    case Phase::preparing:
    case Phase::ended:
      return {.kind = Do::wait, .until = time_point::max()};
    case Phase::first_batch:
      return {.kind = Do::wait, .until = time_point::max()};
    case Phase::between_pages:
      if (batchOut_) return {.kind = Do::wait, .until = time_point::max()};
      if (atDue_) {
        // The next page: begun, unless someone acknowledged the alert meanwhile.
        atDue_ = false;
        // After batch 6 this gives 7, which is above `kLastNumberedAttempt`, so `afterBatch` opens
        // the reply window once batch 7 is out instead of setting another due time.
        ++attempt_;
        return gate(Step::begin_batch);
      }
      return {.kind = Do::wait, .until = due_};
    case Phase::waiting:
      return {.kind = Do::wait, .until = due_};
    case Phase::reply_window:
      return {.kind = Do::wait, .until = firstSent_ + timing_->reply_window};
    case Phase::ending:
      // `batch_sent` and `confirmations_sent` both lead back here, and the last one outstanding
      // lets the finish through.
      if (batchOut_ || confirming_ > 0) return {.kind = Do::wait, .until = time_point::max()};
      phase_ = Phase::ended;
      return {.kind = Do::finish, .dropState = !stateEnded_};
  }
  return {.kind = Do::wait, .until = time_point::max()};
}

PagingPlan::Action PagingPlan::afterBatch() {
  if (phase_ == Phase::first_batch) {
    // The reply window and the active hour count from here.
    firstSent_ = now_;
    // Counted from the end of the batch: if sending took 2 minutes, a critical paging's second
    // page is due 12 minutes after the first batch started, by default.
    due_ = now_ + phaseWait();
    phase_ = timing_->critical ? Phase::between_pages : Phase::waiting;
    return {.kind = Do::note, .attempt = 1, .untilDue = phaseWait()};
  }
  // An acknowledgement or a cancellation during the send has already moved the phase on, so no new
  // due time is set.
  if (phase_ != Phase::between_pages) return settle();
  if (attempt_ > kLastNumberedAttempt) {
    // The final batch has gone out: the active phase ends unacknowledged.
    enterReplyWindow();
    return {.kind = Do::end_active_phase, .comment = kActivePhaseOver, .toReplyWindow = true};
  }
  due_ = now_ + timing_->page_interval;
  return {.kind = Do::note, .attempt = attempt_, .untilDue = timing_->page_interval};
}

PagingPlan::Action PagingPlan::acknowledge(bool confirm, uuid::UUID user) {
  held_ = Step::none;
  const bool toldBefore = accepted_;
  accepted_ = true;
  atDue_ = false;
  // Must be read before the phase changes, since `active()` is derived from it. Acknowledged in
  // the reply window, a paging has no active phase left to end; `stateEnded_` stays false and the
  // finish removes the kept state.
  const bool wasActive = active();
  if (phase_ != Phase::ended) phase_ = Phase::ending;
  if (wasActive) {
    stateEnded_ = true;
    then(Step::end_handled);
  }
  // A reply evaluated beside the paging can be accepted after an earlier acknowledgement; its
  // sender is still thanked, with `tellOthers` false.
  if (confirm) return {.kind = Do::confirm, .tellOthers = !toldBefore};
  // Those paged are told who acknowledged; before any page, nobody is.
  if (!user.is_nil() && paged_) {
    acknowledgedBy_ = user;
    return {.kind = Do::tell_acknowledged_by};
  }
  if (head_ != tail_) return take();
  return settle();
}

PagingPlan::Action PagingPlan::cancel(bool keep) {
  atDue_ = false;
  held_ = Step::none;
  // Tested before `keep`: a handled paging has nothing to pass on, so even a hand-over removes
  // state that is still kept.
  if (phase_ == Phase::ending || phase_ == Phase::ended || accepted_) {
    // Acknowledged: its texts stop before their next send.
    phase_ = Phase::ended;
    return {.kind = Do::finish, .dropState = !stateEnded_};
  }
  if (keep) {
    // The next active process pages on from the kept state; nothing is written.
    phase_ = Phase::ended;
    return {.kind = Do::finish, .dropState = false};
  }
  if (phase_ == Phase::reply_window) {
    phase_ = Phase::ending;
    return {.kind = Do::close_alert, .comment = kReplyWindowOver};
  }
  phase_ = Phase::ending;
  stateEnded_ = true;
  // Taken once `close_alert` is done; the finish that follows has `dropState` false, because
  // ending the active phase covers the state.
  then(Step::end_handled);
  return {.kind = Do::close_alert,
          .comment = timing_->critical ? kCriticalCancelled : kOtherCancelled};
}

PagingPlan::Action PagingPlan::notAccepted(const Action& answer) {
  // A critical paging's wait starts afresh after a reply that did not acknowledge, unless the
  // reply was taken as the next page came due.
  if (phase_ == Phase::between_pages && !batchOut_ && !atDue_) {
    // By default, a refused reply 7 minutes into the wait moves the next page from minute 10 to
    // minute 17.
    due_ = now_ + timing_->page_interval;
  }
  return answer;
}

}  // namespace alerts
