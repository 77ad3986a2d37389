// The paging's decisions, row by row: each case is a script of events at given minutes and the
// action each one must be answered with. No database, broker or gateway.
#include "cmd/client/alerts/plan.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "cmd/client/alerts/texts.hpp"

namespace alerts {
namespace {

using Plan = PagingPlan;
using E = Plan::EventKind;
using A = Plan::ActionKind;
using std::chrono::minutes;

// Minute 0 lies 1000 hours past the clock's zero, so an empty time point, which some rows pass as
// `{}` to takenUp, can't be mistaken for a minute of a script.
const Plan::time_point t0 = Plan::time_point() + std::chrono::hours(1000);
// A wait with no deadline must return exactly this time point. It means that only another event,
// such as batch_sent, moves the plan on.
constexpr auto kNever = Plan::time_point::max();

// Sets only `critical`, so every other field keeps its default; the minutes in the scripts hold
// for those defaults. The object is static, so the reference outlives any plan built from it.
const Plan::Timing& critical() {
  static const Plan::Timing t{.critical = true};
  return t;
}
// The counterpart for other levels. The rows give such a paging one page, an hour's wait and then
// the reply window, with no repeats.
const Plan::Timing& warning() {
  static const Plan::Timing t{.critical = false};
  return t;
}

// One step: at minute `at`, `event` comes; the plan answers `action`. The optional fields are
// checked when set.
struct Want {
  // Negative means unchecked, so a step can leave it out; 0 or more is compared with the action's
  // attempt.
  int attempt = -1;            // note, send_batch
  // Negative means unchecked. Otherwise it is an absolute minute of the script, not a length of
  // time: a wait begun at 1 for ten minutes is written 11.
  double until = -1;           // wait: minute (kNeverMin: no time)
  // Null means unchecked; otherwise the text is compared by content, not by pointer.
  const char* comment = nullptr;
  // Three states in an int, as in the two fields below: -1 unchecked, 0 must be false, 1 must be
  // true.
  int toReplyWindow = -1;      // end_active_phase
  int tellOthers = -1;         // confirm
  // The scripts expect 1 when a paging ends from its reply window by expiry, acceptance,
  // cancellation or a closed queue. They expect 0 when it ends from the active phase, and for
  // every hand-over, even one in the reply window.
  int dropState = -1;          // finish
  // An input, unlike the fields above: run() passes it in with the event and compares it with
  // nothing. An `acknowledged` event without a user leads straight to end_active_phase. With one,
  // between pages, it leads to tell_acknowledged_by first.
  uuid::UUID user{};           // the event's
};
// The order of the members matters, because the scripts fill them by position; `want` may be left
// out, and then only the kind of action is checked.
struct Step {
  E event;
  double at;
  A action;
  Want want{};
};
// A marker compared as it stands and never passed to at(), where so many minutes would overflow
// the clock's integer ticks.
constexpr double kNeverMin = 1e18;

// Turns a script's minute into a clock time, cutting what is left below one tick. Fractions are
// allowed: 0.5 is 30 seconds after t0, and 11 + 0.1 / 60 is a tenth of a second after minute 11.
Plan::time_point at(double minute) {
  return t0 + std::chrono::duration_cast<Plan::Clock::duration>(
                  std::chrono::duration<double, std::ratio<60>>(minute));
}

// Gives failures a readable action instead of a number. The list is indexed by the enum's value,
// so it must keep the order of ActionKind's declaration, and a new kind needs its entry at the
// same place.
const char* name(A a) {
  static const char* names[] = {"begin_batch", "send_batch", "note", "wait", "take_reply",
                                "check_lock", "judge",
                                "answer_acknowledged", "answer_refused", "log_unknown_phone",
                                "evaluate_beside", "confirm", "tell_acknowledged_by",
                                "close_alert", "end_active_phase", "finish"};
  // There is no bounds check: a kind without an entry would read past the end of the array.
  return names[static_cast<int>(a)];
}

// Feeds the events to one plan in order, so each answer depends on all the steps before it. The
// plan is taken by value: the script advances its own copy and leaves the caller's as it was.
void run(Plan plan, const std::vector<Step>& steps) {
  int i = 0;
  for (const auto& s : steps) {
    // The step number counts from 0, matching the position in the script, including steps added by
    // firstBatch() or repeat().
    SCOPED_TRACE("step " + std::to_string(i++) + " at minute " + std::to_string(s.at));
    const Want& w = s.want;
    const auto a = plan.next({.kind = s.event, .now = at(s.at), .user = w.user});
    // A wrong kind stops the script here, since the plan has left the expected path and later
    // steps would only add noise. The field checks below use EXPECT, so several wrong fields of
    // one action are reported together.
    ASSERT_EQ(std::string(name(a.kind)), name(s.action));
    if (w.attempt >= 0) {
      EXPECT_EQ(a.attempt, w.attempt);
    }
    if (w.until >= 0) {
      // The comparison is exact, with no tolerance. A deadline must be the same tick that at()
      // yields.
      EXPECT_EQ(a.until, w.until == kNeverMin ? kNever : at(w.until));
    }
    if (w.comment) {
      EXPECT_STREQ(a.comment, w.comment);
    }
    if (w.toReplyWindow >= 0) {
      EXPECT_EQ(a.toReplyWindow, w.toReplyWindow == 1);
    }
    if (w.tellOthers >= 0) {
      EXPECT_EQ(a.tellOthers, w.tellOthers == 1);
    }
    if (w.dropState >= 0) {
      EXPECT_EQ(a.dropState, w.dropState == 1);
    }
  }
}

// The first batch of a new paging, sent between minutes 0 and 1.
std::vector<Step> firstBatch() {
  // A new paging goes from the lock check straight to send_batch, without begin_batch. The wait
  // after it has no deadline, since only batch_sent ends it. The script stops at the note, so
  // whatever is appended must start with the `done` that answers it.
  return {
      {E::start, 0, A::check_lock},
      {E::done, 0, A::send_batch, {.attempt = 1}},
      {E::done, 0, A::wait, {.until = kNeverMin}},
      {E::batch_sent, 1, A::note, {.attempt = 1}},
  };
}

// Takes the left script by value and extends that copy. Callers must spell out the
// initializer_list type, because a bare braced list can't be an operand of +.
std::vector<Step> operator+(std::vector<Step> a, std::initializer_list<Step> b) {
  a.insert(a.end(), b);
  return a;
}

// One repeated page of a critical alert due at `due`: nobody answered, nobody acknowledged.
std::vector<Step> repeat(int attempt, double due) {
  // The order is the point: replies already waiting are taken first, then the lock is checked,
  // then the batch is begun, and only not_acknowledged lets it go out. It stops at the open wait,
  // so the caller adds batch_sent and decides what follows it.
  return {
      {E::due, due, A::take_reply},
      {E::done, due, A::check_lock},
      {E::done, due, A::begin_batch, {.attempt = attempt}},
      {E::not_acknowledged, due, A::send_batch, {.attempt = attempt}},
      {E::done, due, A::wait, {.until = kNeverMin}},
  };
}

// Each round takes 11 minutes, one for sending and ten for waiting after the batch ends. Batch 2
// is due at 11, batch 3 at 22, and batch 7 at 66.
TEST(PagingPlan, ACriticalAlertNobodyAnswersGetsSevenBatchesThenItsReplyWindow) {
  auto steps = firstBatch() + std::initializer_list<Step>{{E::done, 1, A::wait, {.until = 11}}};
  double t = 11;
  for (int attempt = 2; attempt <= 7; ++attempt) {
    for (const auto& s : repeat(attempt, t)) steps.push_back(s);
    // The last batch gets no note and no further ten-minute wait. Its batch_sent is answered by
    // end_active_phase, so t stays at 66 for the steps after the loop.
    if (attempt < 7) {
      steps.push_back({E::batch_sent, t + 1, A::note, {.attempt = attempt}});
      steps.push_back({E::done, t + 1, A::wait, {.until = t + 11}});
      t += 11;
    }
  }
  // The FINAL Attempt has gone out: the phase ends unacknowledged, into the reply window
  // counted from the end of the first batch.
  steps.push_back({E::batch_sent, t + 1, A::end_active_phase,
                   {.comment = kActivePhaseOver, .toReplyWindow = 1}});
  // Fourteen days are 20160 minutes. Counted from minute 1, the end of the first batch, the window
  // closes at 20161; the last batch, sent at 67, doesn't extend it.
  steps.push_back({E::done, t + 1, A::wait, {.until = 1 + 14 * 24 * 60}});
  steps.push_back({E::due, 1 + 14 * 24 * 60, A::close_alert, {.comment = kReplyWindowOver}});
  // Closing the alert and finishing are separate steps: finish comes only after the `done` for
  // close_alert.
  steps.push_back({E::done, 1 + 14 * 24 * 60, A::finish, {.dropState = 1}});
  run(Plan(critical()), steps);
}

TEST(PagingPlan, TheTextsOfTheSevenBatches) {
  // The message holds a percent sign, which must reach the text unchanged rather than be read as a
  // format.
  const std::string head = pageHead("H", "critical", "100% down", "t");
  // The first page carries no attempt line; numbering becomes visible from the second.
  EXPECT_EQ(pageText(head, 1, "123456"),
            "Alert for hive H\nLEVEL: critical\nMESSAGE: 100% down\nt\n\nPlease respond with "
            "123456 to ack");
  EXPECT_EQ(ackCodeText(head, "123456"),
            "Alert for hive H\nLEVEL: critical\nMESSAGE: 100% down\nt\n\n(Ack Code 123456)");
  // Attempts 2 to 6 differ only in their number; 7 is checked apart, because its line has the word
  // FINAL in place of a number.
  for (int n = 2; n <= 6; ++n) {
    EXPECT_EQ(pageText(head, n, "1"), head + "Attempt " + std::to_string(n) + "\n\nPlease respond with 1 to ack");
  }
  EXPECT_EQ(pageText(head, 7, "1"), head + "FINAL Attempt\n\nPlease respond with 1 to ack");
}

// The rows: a script each, from a given start.
struct Row {
  // Shown as a trace on failure, so it should say which rule the row holds.
  const char* name;
  // The state before the first event: either a new paging or one taken up part way. The script
  // must begin with `start` in both cases.
  Plan plan;
  std::vector<Step> steps;
};

// A critical paging whose batch `attempt` has been sent and whose next page is at `due`. The
// `true` says that batch is finished; with `false` the plan sends the same attempt again instead
// of the next. at(1) is the end of the first batch, from which the reply window counts, and the
// last `false` says the reply window hasn't begun. So (2, 11) waits until 11 and then begins
// attempt 3.
Plan criticalBetween(int attempt, double due) {
  return Plan::takenUp(critical(), attempt, true, at(1), at(due), false);
}

// For a critical alert, a judged reply between pages that acknowledges nothing puts the next page
// ten minutes after it: a refusal at 5 moves it from 11 to 15, an unknown phone at 7 to 17. A
// reply taken at the due time moves nothing, and one during a batch leaves the count to start at
// batch_sent. Another level's hour stays fixed. An unconfirmed lock is asked again every tenth of
// a second, and a refusal meanwhile doesn't shift that.
std::vector<Row> rows() {
  // The user of an acknowledgement found at begin_batch. In one row three batches have gone out,
  // and the others are told; in the other none has, so the same event leads straight to the end of
  // the phase.
  const auto someone = uuid::parse("0f6b8a4e-0000-4000-8000-000000000001").value();
  return {
      {"a reply accepted during the first batch: thanked, the others told, the phase ends",
       Plan(critical()),
       {
           {E::start, 0, A::check_lock},
           {E::done, 0, A::send_batch, {.attempt = 1}},
           {E::done, 0, A::wait, {.until = kNeverMin}},
           {E::reply, 0.5, A::judge},
           {E::accepted, 0.5, A::confirm, {.tellOthers = 1}},
           {E::started, 0.5, A::end_active_phase, {.comment = kActivePhaseOver, .toReplyWindow = 0}},
           // The rest of the batch is not sent; the paging ends once what went out has.
           {E::done, 0.5, A::wait, {.until = kNeverMin}},
           {E::reply, 0.6, A::answer_acknowledged},
           {E::done, 0.6, A::wait, {.until = kNeverMin}},
           {E::batch_sent, 0.7, A::wait, {.until = kNeverMin}},
           {E::confirmations_sent, 0.8, A::finish, {.dropState = 0}},
       }},
      {"a refusal between pages moves the next page; one at the due time does not",
       criticalBetween(2, 11),
       {
           {E::start, 1, A::wait, {.until = 11}},
           {E::reply, 5, A::judge},
           {E::refused, 5, A::answer_refused},
           {E::done, 5, A::wait, {.until = 15}},
           {E::reply, 7, A::judge},
           {E::unknown_phone, 7, A::log_unknown_phone},
           {E::done, 7, A::wait, {.until = 17}},
           {E::due, 17, A::take_reply},
           {E::reply, 17, A::judge},
           {E::refused, 17, A::answer_refused},
           {E::done, 17, A::check_lock},
           {E::done, 17, A::begin_batch, {.attempt = 3}},
       }},
      {"a refusal during a batch leaves the next page ten minutes after the batch",
       criticalBetween(2, 11),
       {
           {E::start, 1, A::wait, {.until = 11}},
           {E::due, 11, A::take_reply},
           {E::done, 11, A::check_lock},
           {E::done, 11, A::begin_batch, {.attempt = 3}},
           {E::not_acknowledged, 11, A::send_batch, {.attempt = 3}},
           {E::done, 11, A::wait, {.until = kNeverMin}},
           {E::reply, 11.5, A::judge},
           {E::refused, 11.5, A::answer_refused},
           {E::done, 11.5, A::wait, {.until = kNeverMin}},
           {E::batch_sent, 12, A::note, {.attempt = 3}},
           {E::done, 12, A::wait, {.until = 22}},
       }},
      {"a database failure is asked again beside; its verdict comes later",
       criticalBetween(2, 11),
       {
           {E::start, 1, A::wait, {.until = 11}},
           {E::reply, 5, A::judge},
           {E::failed, 5, A::evaluate_beside},
           {E::done, 5, A::wait, {.until = 15}},
           {E::accepted, 6, A::confirm, {.tellOthers = 1}},
           {E::started, 6, A::end_active_phase, {.comment = kActivePhaseOver}},
           {E::done, 6, A::wait, {.until = kNeverMin}},
           {E::confirmations_sent, 6.1, A::finish, {.dropState = 0}},
       }},
      {"an acknowledgement read from the row before the next page ends the phase",
       criticalBetween(3, 21),
       {
           {E::start, 1, A::wait, {.until = 21}},
           {E::due, 21, A::take_reply},
           {E::done, 21, A::check_lock},
           {E::done, 21, A::begin_batch, {.attempt = 4}},
           {E::acknowledged, 21, A::tell_acknowledged_by, {.user = someone}},
           {E::started, 21, A::end_active_phase, {.comment = kActivePhaseOver, .toReplyWindow = 0}},
           {E::done, 21, A::wait, {.until = kNeverMin}},
           {E::confirmations_sent, 21.5, A::finish, {.dropState = 0}},
       }},
      {"a system acknowledgement elsewhere tells nobody",
       criticalBetween(3, 21),
       {
           {E::start, 1, A::wait, {.until = 21}},
           {E::acknowledged, 15, A::end_active_phase, {.comment = kActivePhaseOver}},
           {E::done, 15, A::finish, {.dropState = 0}},
       }},
      {"a reply finding the alert acknowledged first is answered so and ends the phase",
       criticalBetween(3, 21),
       {
           {E::start, 1, A::wait, {.until = 21}},
           {E::reply, 15, A::judge},
           {E::acknowledged_before, 15, A::answer_acknowledged},
           {E::done, 15, A::end_active_phase, {.comment = kActivePhaseOver}},
           {E::done, 15, A::finish, {.dropState = 0}},
       }},
      {"another level: one page, its hour, then the reply window",
       Plan(warning()),
       firstBatch() + std::initializer_list<Step>{
           {E::done, 1, A::wait, {.until = 61}},
           {E::reply, 30, A::judge},
           {E::refused, 30, A::answer_refused},
           {E::done, 30, A::wait, {.until = 61}},
           {E::due, 61, A::end_active_phase, {.comment = kActivePhaseOver, .toReplyWindow = 1}},
           {E::done, 61, A::wait, {.until = 1 + 14 * 24 * 60}},
           {E::reply, 180, A::judge},
           {E::accepted, 180, A::confirm, {.tellOthers = 1}},
           {E::done, 180, A::finish, {.dropState = 1}},
       }},
      {"cancelled in the active phase: the cancellation comment, then the phase's",
       criticalBetween(2, 11),
       {
           {E::start, 1, A::wait, {.until = 11}},
           {E::cancelled, 5, A::close_alert, {.comment = kCriticalCancelled}},
           {E::done, 5, A::end_active_phase, {.comment = kActivePhaseOver, .toReplyWindow = 0}},
           {E::done, 5, A::finish, {.dropState = 0}},
       }},
      {"another level cancelled during its first batch",
       Plan(warning()),
       {
           {E::start, 0, A::check_lock},
           {E::done, 0, A::send_batch},
           {E::done, 0, A::wait},
           {E::cancelled, 0.5, A::close_alert, {.comment = kOtherCancelled}},
           {E::done, 0.5, A::end_active_phase, {.comment = kActivePhaseOver}},
           {E::done, 0.5, A::wait, {.until = kNeverMin}},
           {E::cancelled, 0.5, A::finish, {.dropState = 0}},
       }},
      {"cancelled in the reply window (a duplicate supersedes it)",
       Plan::takenUp(warning(), 1, true, at(1), at(61), true),
       {
           {E::start, 100, A::wait, {.until = 1 + 14 * 24 * 60}},
           {E::cancelled, 200, A::close_alert, {.comment = kReplyWindowOver}},
           {E::done, 200, A::finish, {.dropState = 1}},
       }},
      {"handed over between pages: nothing written, the state kept",
       criticalBetween(4, 31),
       {
           {E::start, 25, A::wait, {.until = 31}},
           {E::handed_over, 26, A::finish, {.dropState = 0}},
       }},
      {"handed over during the first batch",
       Plan(critical()),
       {
           {E::start, 0, A::check_lock},
           {E::done, 0, A::send_batch},
           {E::done, 0, A::wait},
           {E::handed_over, 0.2, A::finish, {.dropState = 0}},
       }},
      {"handed over in the reply window",
       Plan::takenUp(critical(), 7, true, at(1), at(71), true),
       {
           {E::start, 100, A::wait},
           {E::handed_over, 101, A::finish, {.dropState = 0}},
       }},
      {"handed over once acknowledged: it ends as an acknowledged paging",
       criticalBetween(2, 11),
       {
           {E::start, 1, A::wait},
           {E::reply, 2, A::judge},
           {E::accepted, 2, A::confirm},
           {E::started, 2, A::end_active_phase},
           {E::done, 2, A::wait, {.until = kNeverMin}},
           {E::handed_over, 2.1, A::finish, {.dropState = 0}},
       }},
      {"taken up before its first batch: pages as a new paging",
       Plan::takenUp(critical(), 0, true, {}, {}, false),
       {{E::start, 0, A::check_lock},
        {E::done, 0, A::begin_batch, {.attempt = 1}},
        {E::not_acknowledged, 0, A::send_batch, {.attempt = 1}}}},
      {"taken up overdue: the next page at once",
       criticalBetween(5, 41),
       {
           {E::start, 50, A::wait, {.until = 41}},
           {E::due, 50, A::take_reply},
           {E::done, 50, A::check_lock},
           {E::done, 50, A::begin_batch, {.attempt = 6}},
       }},
      {"taken up at its final attempt: the final batch ends the phase",
       criticalBetween(6, 51),
       {
           {E::start, 51, A::wait, {.until = 51}},
           {E::due, 51, A::take_reply},
           {E::done, 51, A::check_lock},
           {E::done, 51, A::begin_batch, {.attempt = 7}},
           {E::not_acknowledged, 51, A::send_batch, {.attempt = 7}},
           {E::done, 51, A::wait},
           {E::batch_sent, 52, A::end_active_phase, {.toReplyWindow = 1}},
       }},
      {"another level taken up in its hour",
       Plan::takenUp(warning(), 1, true, at(1), at(61), false),
       {
           {E::start, 30, A::wait, {.until = 61}},
           {E::due, 61, A::end_active_phase, {.toReplyWindow = 1}},
       }},
      {"the reply queue closed: handled, nobody told",
       criticalBetween(2, 11),
       {
           {E::start, 1, A::wait},
           {E::queue_closed, 3, A::end_active_phase, {.comment = kActivePhaseOver, .toReplyWindow = 0}},
           {E::done, 3, A::finish, {.dropState = 0}},
       }},
      {"the reply queue closed in the reply window",
       Plan::takenUp(warning(), 1, true, at(1), at(61), true),
       {
           {E::start, 100, A::wait},
           {E::queue_closed, 101, A::finish, {.dropState = 1}},
       }},
      {"handed over in the middle of a batch: the next process finishes it, and the next page "
       "counts from its end",
       Plan::takenUp(critical(), 3, false, at(1), at(31), false),
       {
           {E::start, 25, A::check_lock},
           {E::done, 25, A::send_batch, {.attempt = 3}},
           {E::done, 25, A::wait, {.until = kNeverMin}},
           {E::batch_sent, 26, A::note, {.attempt = 3}},
           {E::done, 26, A::wait, {.until = 36}},
       }},
      {"handed over in the middle of the first batch: finished, the reply window counts from its end",
       Plan::takenUp(warning(), 1, false, {}, at(61), false),
       {
           {E::start, 0.5, A::check_lock},
           {E::done, 0.5, A::send_batch, {.attempt = 1}},
           {E::done, 0.5, A::wait},
           {E::batch_sent, 2, A::note, {.attempt = 1}},
           {E::done, 2, A::wait, {.until = 62}},
           {E::due, 62, A::end_active_phase, {.toReplyWindow = 1}},
           {E::done, 62, A::wait, {.until = 2 + 14 * 24 * 60}},
       }},
      {"the FINAL Attempt begun and never sent goes out",
       Plan::takenUp(critical(), 7, false, at(1), at(71), false),
       {
           {E::start, 65, A::check_lock},
           {E::done, 65, A::send_batch, {.attempt = 7}},
           {E::done, 65, A::wait},
           {E::batch_sent, 66, A::end_active_phase, {.toReplyWindow = 1}},
       }},
      {"taken up before its first batch and acknowledged meanwhile: nothing is sent, nobody told",
       Plan::takenUp(critical(), 0, true, {}, {}, false),
       {
           {E::start, 0, A::check_lock},
           {E::done, 0, A::begin_batch, {.attempt = 1}},
           {E::acknowledged, 0, A::end_active_phase, {.comment = kActivePhaseOver, .user = someone}},
           {E::done, 0, A::finish, {.dropState = 0}},
       }},
      {"a batch waits while the site's lock is not confirmed, taking replies meanwhile",
       criticalBetween(2, 11),
       {
           {E::start, 1, A::wait, {.until = 11}},
           {E::due, 11, A::take_reply},
           {E::done, 11, A::check_lock},
           {E::lock_unconfirmed, 11, A::wait, {.until = 11 + 0.1 / 60}},
           {E::reply, 11 + 0.05 / 60, A::judge},
           {E::refused, 11 + 0.05 / 60, A::answer_refused},
           {E::done, 11 + 0.05 / 60, A::wait, {.until = 11 + 0.1 / 60}},
           {E::due, 11 + 0.1 / 60, A::check_lock},
           {E::lock_unconfirmed, 11 + 0.1 / 60, A::wait, {.until = 11 + 0.2 / 60}},
           {E::due, 11 + 0.2 / 60, A::check_lock},
           {E::done, 11 + 0.2 / 60, A::begin_batch, {.attempt = 3}},
       }},
      {"a fenced process ends the batch that waits for the lock, keeping its state",
       Plan::takenUp(critical(), 4, false, at(1), at(31), false),
       {
           {E::start, 30, A::check_lock},
           {E::lock_unconfirmed, 30, A::wait},
           {E::handed_over, 30.01, A::finish, {.dropState = 0}},
       }},
  };
}

TEST(PagingPlan, Rows) {
  // The loop keeps the temporary vector alive until it ends, so the references into it stay valid.
  for (auto& row : rows()) {
    SCOPED_TRACE(row.name);
    // A failed ASSERT returns only from run(), so the remaining rows are still tried.
    run(row.plan, row.steps);
  }
}

// Checks the plan's queries rather than its actions, whose values are thrown away. The reply
// arrives while the lock check is still unanswered.
TEST(PagingPlan, TheRegistrySeesTheActivePhaseAndTheBatchSeesTheAcknowledgement) {
  Plan p(critical());
  EXPECT_TRUE(p.active());
  (void)p.next({.kind = E::start, .now = at(0)});
  (void)p.next({.kind = E::reply, .now = at(0.1)});
  // A reply on its own changes nothing yet; it has only been handed out for judging.
  EXPECT_FALSE(p.accepted());
  (void)p.next({.kind = E::accepted, .now = at(0.1)});
  // Both queries turn with the `accepted` event itself, before `started` has led to
  // end_active_phase. Code that asks in between already sees the paging as acknowledged and no
  // longer active.
  EXPECT_TRUE(p.accepted());
  EXPECT_FALSE(p.active());
  // The phase is `ending`, not finished: the plan still has to end the active phase and wait for
  // the confirmations to go out.
  EXPECT_EQ(p.phase(), Plan::Phase::ending);
}

}  // namespace
}  // namespace alerts
