// The paging of one stored alert: code, batches of pages, replies, the write of every outcome.
//
// A paging is one coroutine on the event loop. Its batches of pages and its confirmations go out
// in tasks of their own (every send lasts a second or more), so that the paging keeps waiting
// on its reply queue while they are sent; a finished batch wakes the paging through its timer.
// Waiting in its reply window, a paging holds no coroutine: only its record (timer, recipient
// map, alert), its reply queue and the three waits on them (see park()).
#include <boost/asio/bind_cancellation_slot.hpp>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "cmd/client/alerts/alerts.hpp"
#include "cmd/client/telemetry/telemetry.hpp"

namespace alerts {

namespace asio = task::asio;
using task::Clock;

namespace {

// The last repeated page of a critical alert that carries a number; the one after it is final.
constexpr int kLastNumberedAttempt = 6;
// How many codes a paging draws while each is refused because another paging still holds it.
constexpr int kCodeDraws = 5;

bool isCritical(std::string_view level) { return level.find("critical") != std::string_view::npos; }

// The registry key of a paging: one per hive, level and message.
std::string keyOf(const hivealert::Alert& al) { return al.Hive.str() + ";" + al.Level + ";" + al.Message; }

std::string nameOf(const store::AlertedEmployees& e) {
  return e.LastName + ", " + e.FirstName;
}

// Head of every page; plain text, never a format.
std::string head(const std::string& hive, const std::string& level, const std::string& message,
                 const std::string& time) {
  return "Alert for hive " + hive + "\nLEVEL: " + level + "\nMESSAGE: " + message + "\n" + time +
         "\n";
}

std::string respondWith(const std::string& code) {
  return "Please respond with " + code + " to ack";
}

}  // namespace

// What a paging keeps of one recipient.
struct AlertManager::Recipient {
  std::string name;  // "Last, First", as texts and records show it
  bool canAck = false;
};

struct AlertManager::activeSMS {
  activeSMS(task::Scope scope, task::Executor ex) : ctx(std::move(scope)), wake(std::move(ex)) {}

  // Raised at shutdown, when a later duplicate supersedes this paging, and when it ends.
  task::Scope ctx;
  hivealert::Alert al;
  sms::AlertRegistration registration;  // the code's, with the reply queue
  std::string code;
  bool active = true;  // guarded by the manager's smsMu_
  Clock::time_point firstSent{};  // when the first batch had gone out
  // Batches begun (1: the first; kLastNumberedAttempt + 1: the final one).
  int attempt = 0;
  // Taken up from kept state: when the next page (or the end of the active phase) is due.
  std::optional<Clock::time_point> due;
  bool kept = false;        // its state is kept in the database
  bool handedOver = false;  // ended at shutdown or standby with its state kept for the next process

  // By number (country code followed by phone), the form replies carry in From.
  std::map<std::string, Recipient> recipients;
  std::string hiveName;
  // Expires at the deadline of the paging's current wait; cancelled by a batch or confirmation
  // run that has finished.
  asio::steady_timer wake;
  std::uint8_t sending = 0;     // batches going out (one at a time)
  std::uint8_t confirming = 0;  // runs of confirmations going out
  bool stopSending = false;  // the batch under way stops before its next page
  bool accepted = false;     // the alert is acknowledged (by a reply, or elsewhere)
  // Acknowledged outside the paging's own wait: by a reply evaluated again beside it, by the
  // portal, an escalation or another process. The wait reads this when woken.
  bool acceptedAside = false;
  bool listening = true;     // the reply queue is open
  bool inIntake = true;      // counted by the intake's limit (until prepared)
  // When the intake took the alert, until its first page is asked of the gateway.
  std::optional<Clock::time_point> arrived;
  telemetry::Presence open;  // in the count of pagings in its phase

  // Parked in the reply window, or between the pages of a critical alert (`betweenPages`: the
  // next page is `due`): how many of its waits have not completed yet, what they took, and how
  // the other two are stopped once one completes.
  Clock::time_point windowEnd{};
  bool betweenPages = false;
  int parkedWaits = 0;
  std::unique_ptr<sms::Reply> parkedReply;
  bool queueClosed = false;
  asio::cancellation_signal stopReceive;
  asio::cancellation_signal stopScopeWait;
};

enum class AlertManager::Wait {
  reply,     // a reply, the deadline or cancellation
  batch,     // the same, or the batch under way has gone out
  all_sent,  // the same, or nothing of the paging is going out any more
};

enum class AlertManager::Woke { accepted, refused, sent, deadline, cancelled };

bool AlertManager::claim(const std::string& key, const std::shared_ptr<activeSMS>& p) {
  std::lock_guard lock(smsMu_);
  auto [it, inserted] = smsMap_.try_emplace(key, p);
  if (inserted) return true;
  if (it->second->active) return false;
  // The earlier paging is in its reply window: this one takes over. One that was acknowledged
  // and is still sending its confirmations finishes them.
  if (!it->second->accepted) it->second->ctx.cancel();
  it->second = p;
  return true;
}

void AlertManager::release(const std::string& key, const std::shared_ptr<activeSMS>& p) {
  std::lock_guard lock(smsMu_);
  auto it = smsMap_.find(key);
  if (it != smsMap_.end() && it->second == p) smsMap_.erase(it);
}

void AlertManager::endActivePhase(activeSMS& p) {
  std::lock_guard lock(smsMu_);
  p.active = false;
}

task::Task<> AlertManager::pageAlert(std::shared_ptr<AlertManager> self, ToPage stored) {
  auto p = std::make_shared<activeSMS>(self->ctx_.child(), task::executor());
  bool prepared = false;
  std::exception_ptr failure;
  try {
    prepared = co_await self->page(p, std::move(stored));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) self->abandon(p, failure);
  if (!prepared || failure) {
    self->alertTaskEnded();
    co_return;
  }
  co_await resumeAlert(std::move(self), std::move(p));
}

template <class Step>
auto AlertManager::ask(const std::shared_ptr<activeSMS>& p, Step step) -> decltype(step()) {
  auto result = co_await step();
  if (result.ok()) co_return result;
  leave(*p);
  co_return co_await task::tryAgain(settings_.db_retry, p->ctx, std::move(result), std::move(step));
}

void AlertManager::leave(activeSMS& p) {
  if (!p.inIntake) return;
  p.inIntake = false;
  leaveIntake();
}

void AlertManager::abandon(const std::shared_ptr<activeSMS>& p, const std::exception_ptr& failure) {
  leave(*p);
  logger_->error(kLogMsg, {{"paging of alert " + p->al.Id.str() + " failed", task::describe(failure)}});
  endActivePhase(*p);
  release(keyOf(p->al), p);
  if (!p->code.empty()) sms_->UnregisterAlert(p->code, p->registration);
  p->ctx.cancel();
  p->open.in(nullptr);
}

task::Task<bool> AlertManager::page(std::shared_ptr<activeSMS> p, ToPage stored) {
  p->al = std::move(stored.alert);
  // A later recipient with the same number replaces an earlier one.
  for (const auto& r : stored.recipients)
    p->recipients.insert_or_assign(rosterKey(r), Recipient{nameOf(r), r.CanAck});
  // Released now, buffers and all (`= {}` would keep them for the paging's whole life); no text
  // shows the alert's data.
  std::vector<store::AlertedEmployees>().swap(stored.recipients);
  std::string().swap(p->al.Data);
  p->arrived = stored.arrived;
  const bool prepared = co_await prepare(p, stored.bySMSKnown);
  leave(*p);
  if (!prepared) co_return false;
  telemetry::metrics().alerts_paged(p->al.Level).inc();
  co_return true;
}

// Static, its arguments by value: g++ 12 left a member coroutine here reading a reference
// argument its frame never held.
task::Task<bool> AlertManager::pageOn(std::shared_ptr<AlertManager> self,
                                      std::shared_ptr<activeSMS> p) {
  p->open.in(&telemetry::metrics().pagings_open(telemetry::phase::active));
  const bool handled = co_await self->runPhases(p);
  // Parked until its next page: this task and its frames end here too.
  if (p->betweenPages) co_return true;
  if (!handled) {
    // A paging spends nearly all its life in its reply window: it waits there parked, and this
    // task and its frames end here.
    p->windowEnd = p->firstSent + self->settings_.reply_window;
    p->open.in(&telemetry::metrics().pagings_open(telemetry::phase::reply_window));
    self->park(p);
    co_return true;
  }
  co_await self->endPaging(p);
  co_return false;
}

task::Task<bool> AlertManager::prepare(const std::shared_ptr<activeSMS>& p, bool bySMSKnown) {
  const auto& al = p->al;
  // A database that fails here is asked again (Settings::db_retry): a stored alert is paged once
  // it answers.
  const auto notPaged = [&](const errors::Error& e) {
    logger_->error(kLogMsg, {{"Handle Alert", "alert " + al.Id.str() + " not paged: " + e.message}});
  };
  if (!bySMSKnown) {
    auto bySMS = co_await ask(p, [&] { return store_.IsAlertSMS(al.Level); });
    if (!bySMS.ok()) notPaged(bySMS.error());
    if (!bySMS.ok() || !*bySMS) co_return false;
  }
  auto hiveName = co_await ask(p, [&] { return store_.GetHiveName(al.Hive); });
  if (!hiveName.ok()) {
    notPaged(hiveName.error());
    co_return false;
  }
  p->hiveName = std::move(*hiveName);
  if (p->hiveName.empty()) {
    logger_->error(kLogMsg, {{"Handle Alert", "Unable to get hive name from " + al.Hive.str()}});
    co_return false;
  }
  const std::string key = keyOf(al);
  if (!claim(key, p)) {
    std::vector<std::string> comments{kCurrentlyActive};
    if ((co_await store_.AckAlert(std::move(comments), uuid::Nil, al.Id)).ok()) {
      telemetry::acknowledged(telemetry::ack::system, al.Level, al.Timestamp);
    }
    co_return false;
  }
  // Registered before the first page goes out: a reply to it reaches this paging. A code another
  // paging still holds (one in its reply window) is drawn again.
  // The paging's state is stored with its code, so that another process can page on.
  store::PagingStart start;
  start.hiveName = p->hiveName;
  start.offset = al.Offset;
  start.repeated = al.IsRepeated;
  for (const auto& [number, r] : p->recipients) start.recipients.push_back({number, r.name, r.canAck});
  for (int draw = 0; draw < kCodeDraws; ++draw) {
    auto code = co_await ask(p, [&] { return store_.SetAlertCode(al.Id, &start); });
    p->kept = code.ok() && store_.keepsPagings();
    if (!code.ok()) {
      notPaged(code.error());
      break;
    }
    p->code = std::move(*code);
    p->registration = sms_->RegisterAlert(p->code);
    if (p->registration.registered()) break;
    logger_->info(kLogMsg, {{"Handle Alert", "code " + p->code + " of alert " + al.Id.str() +
                                                 " held by another paging"}});
    p->code.clear();
  }
  if (p->code.empty()) {
    logger_->error(kLogMsg, {{"Handle Alert", "unable to generate code for alert " + al.Id.str()}});
    if (p->kept) {
      (void)co_await store_.PagingEnded(al.Id);
      p->kept = false;
    }
    release(key, p);
    p->ctx.cancel();
    co_return false;
  }
  co_return true;
}

void AlertManager::park(const std::shared_ptr<activeSMS>& p) {
  auto self = shared_from_this();
  const auto until = p->betweenPages ? *p->due : p->windowEnd;
  // Acknowledged while it was not parked (a reply evaluated again beside it): nothing to wait for.
  if (p->ctx.cancelled() || Clock::now() >= until || p->acceptedAside) {
    wakeParked(p);
    return;
  }
  p->parkedWaits = p->listening ? 3 : 2;
  p->wake.expires_at(until);
  // The timer also completes early when a batch or a confirmation run finishes (it cancels it).
  p->wake.async_wait([self, p](boost::system::error_code) { self->unpark(p); });
  // The scope's flag is raised on the event loop after this check, so the wait sees it.
  p->ctx.flag().timer.async_wait(asio::bind_cancellation_slot(
      p->stopScopeWait.slot(), [self, p](boost::system::error_code) { self->unpark(p); }));
  if (p->listening) {
    p->registration.queue->async_receive(asio::bind_cancellation_slot(
        p->stopReceive.slot(), [self, p](boost::system::error_code ec, sms::Reply reply) {
          if (!ec) {
            p->parkedReply = std::make_unique<sms::Reply>(std::move(reply));
          } else if (ec == asio::experimental::error::channel_closed) {
            p->queueClosed = true;
          }
          self->unpark(p);
        }));
  }
}

void AlertManager::unpark(const std::shared_ptr<activeSMS>& p) {
  // The first wait to complete stops the others; the paging goes on once none is left, so that
  // no handler of this round runs while it does.
  if (p->parkedWaits-- == (p->listening ? 3 : 2)) {
    p->wake.cancel();
    p->stopScopeWait.emit(asio::cancellation_type::terminal);
    if (p->listening) p->stopReceive.emit(asio::cancellation_type::terminal);
  }
  if (p->parkedWaits == 0) wakeParked(p);
}

void AlertManager::wakeParked(const std::shared_ptr<activeSMS>& p) {
  if (!p->betweenPages) {
    task::spawn("paging", resumeParked(shared_from_this(), p));
    return;
  }
  // Pages on as a paging taken up between its pages does; its wait first takes what woke it.
  p->betweenPages = false;
  task::spawn("paging", resumeAlert(shared_from_this(), p));
}

task::Task<> AlertManager::resumeParked(std::shared_ptr<AlertManager> self,
                                        std::shared_ptr<activeSMS> p) {
  bool ended = true;
  std::exception_ptr failure;
  try {
    ended = co_await self->resume(p);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) self->abandon(p, failure);
  if (ended) self->alertTaskEnded();
}

task::Task<bool> AlertManager::resume(const std::shared_ptr<activeSMS>& p) {
  auto self = shared_from_this();
  bool accepted = false;
  if (p->parkedReply) {
    // A reply the receive took is never dropped, whatever else completed in the same turn.
    auto reply = std::move(*p->parkedReply);
    p->parkedReply.reset();
    if (!co_await self->evaluate(p, std::move(reply))) {
      self->park(p);
      co_return false;
    }
    accepted = true;
  } else if (p->queueClosed) {
    // Only the SMS manager's unregistration closes the queue: nobody is left to reply to.
    p->queueClosed = false;
    p->listening = false;
    self->logger_->error(kLogMsg, {{"reply channel for " + p->code, "closed"}});
    accepted = true;
  } else if (p->acceptedAside) {
    accepted = true;
  } else if (!p->ctx.cancelled() && Clock::now() < p->windowEnd) {
    self->park(p);  // woken by a finished batch or confirmation run
    co_return false;
  }
  if (!accepted && p->ctx.cancelled() && self->handingOver_ && p->kept) {
    // Shutdown or standby: the next active process takes the paging up from its state.
    p->handedOver = true;
  } else if (!accepted) {
    std::vector<std::string> comments{kReplyWindowOver};
    if ((co_await self->store_.AckAlert(std::move(comments), uuid::Nil, p->al.Id)).ok()) {
      telemetry::acknowledged(telemetry::ack::system, p->al.Level, p->al.Timestamp);
    }
  }
  co_await self->endPaging(p);
  co_return true;
}

task::Task<> AlertManager::endPaging(std::shared_ptr<activeSMS> p) {
  // The code stays registered while the paging's texts still go out, and replies carrying it
  // are answered meanwhile.
  while (!p->ctx.cancelled() && (p->sending || p->confirming)) {
    (void)co_await next(p, Clock::time_point::max(), Wait::all_sent);
  }

  release(keyOf(p->al), p);
  sms_->UnregisterAlert(p->code, p->registration);
  p->ctx.cancel();
  p->open.in(nullptr);
  if (p->kept && !p->handedOver) {
    p->kept = false;
    auto st = co_await store_.PagingEnded(p->al.Id);
    if (!st.ok()) logger_->error(kLogMsg, {{"paging state of alert " + p->al.Id.str(), st.error()}});
  }
  // Batches and confirmations stop before their next send once the paging is cancelled.
  while (p->sending || p->confirming) {
    p->wake.expires_at(Clock::time_point::max());
    boost::system::error_code ec;
    co_await p->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

task::Task<bool> AlertManager::runPhases(std::shared_ptr<activeSMS> p) {
  const auto& al = p->al;
  const bool critical = isCritical(al.Level);
  const std::string level = al.IsRepeated ? al.Level + " (escalated)" : al.Level;
  // Critical alerts wait this long before each repeated page; others stay active this long.
  const std::chrono::milliseconds phaseWait =
      critical ? settings_.page_interval : settings_.active_window;

  bool handled = false;
  bool cancelled = false;
  // Waits until the batch under way has gone out, taking replies meanwhile.
  auto whileSending = [&]() -> task::Task<> {
    for (;;) {
      switch (co_await next(p, Clock::time_point::max(), Wait::batch)) {
        case Woke::sent:
          co_return;
        case Woke::accepted:
          handled = true;
          co_return;
        case Woke::cancelled:
          cancelled = true;
          co_return;
        case Woke::refused:
        case Woke::deadline:
          break;
      }
    }
  };
  Clock::time_point due;
  if (p->attempt == 0) {
    p->attempt = 1;
    co_await noteBatch(p, phaseWait);
    const auto time = co_await store_.GetHiveTime(al.Timestamp, al.Offset, al.Hive);
    const auto first = head(p->hiveName, level, al.Message, time);
    startBatch(p, first + "\n" + respondWith(p->code), first + "\n(Ack Code " + p->code + ")");
    co_await whileSending();
    p->firstSent = Clock::now();
    due = p->firstSent + phaseWait;
    if (!handled && !cancelled) co_await noteBatch(p, phaseWait);
  } else {
    // Taken up from kept state: the next page when it was due, at once when overdue.
    due = p->due.value_or(Clock::now());
  }

  if (!handled && !cancelled && critical) {
    while (p->attempt <= kLastNumberedAttempt) {
      // The wait until the next page (minutes) holds no frame: the paging parks, and pages on
      // from here when woken (a reply, the time, an acknowledgement elsewhere, a finished run of
      // texts, the end of its scope).
      if (!p->parkedReply && !p->queueClosed && !p->ctx.cancelled() && !p->acceptedAside &&
          !p->sending && !p->confirming && Clock::now() < due) {
        p->due = due;
        p->betweenPages = true;
        park(p);
        co_return false;
      }
      const auto woke = co_await next(p, due, Wait::reply);
      if (woke == Woke::cancelled) cancelled = true;
      if (woke == Woke::accepted) handled = true;
      if (handled || cancelled) break;
      if (woke == Woke::refused) {
        due = Clock::now() + settings_.page_interval;  // a fresh wait
        continue;
      }
      // A reply handed over in the same moment is still taken before the next page.
      if (p->listening) {
        if (auto waiting = p->registration.queue->try_receive()) {
          if (co_await evaluate(p, std::move(*waiting))) {
            handled = true;
            break;
          }
        }
      }
      // An acknowledgement written elsewhere (another process, the processing time-out) is
      // read before the next page goes out.
      if (co_await acknowledgedMeanwhile(p)) {
        handled = true;
        break;
      }
      ++p->attempt;
      co_await noteBatch(p, settings_.page_interval);
      const std::string line = p->attempt <= kLastNumberedAttempt
                                   ? "Attempt " + std::to_string(p->attempt) + "\n\n"
                                   : std::string("FINAL Attempt\n\n");
      const auto time = co_await store_.GetHiveTime(al.Timestamp, al.Offset, al.Hive);
      startBatch(p, head(p->hiveName, al.Level, al.Message, time) + line + respondWith(p->code),
                 "");
      co_await whileSending();
      if (handled || cancelled) break;
      due = Clock::now() + settings_.page_interval;
      if (p->attempt <= kLastNumberedAttempt) co_await noteBatch(p, settings_.page_interval);
    }
  } else if (!handled && !cancelled) {
    for (;;) {
      const auto woke = co_await next(p, due, Wait::reply);
      if (woke == Woke::cancelled) cancelled = true;
      if (woke == Woke::accepted) handled = true;
      if (woke != Woke::refused) break;
    }
  }

  if (cancelled && handingOver_ && p->kept && !p->accepted) {
    // Shutdown or standby: nothing is written; the next active process pages on from the state.
    p->handedOver = true;
    endActivePhase(*p);
    co_return true;
  }
  if (cancelled) {
    std::vector<std::string> comments{critical ? kCriticalCancelled : kOtherCancelled};
    if ((co_await store_.AckAlert(std::move(comments), uuid::Nil, al.Id)).ok()) {
      telemetry::acknowledged(telemetry::ack::system, al.Level, al.Timestamp);
    }
    handled = true;
  }
  endActivePhase(*p);
  // The comment and the move to the reply window (or the end of the kept state) in one statement.
  (void)co_await store_.EndActivePhase(al.Id, kActivePhaseOver, !handled);
  if (handled) p->kept = false;
  co_return handled;
}

task::Task<> AlertManager::noteBatch(const std::shared_ptr<activeSMS>& p,
                                     std::chrono::milliseconds untilDue) {
  if (!p->kept) co_return;
  auto st = co_await store_.PagingBatch(p->al.Id, p->attempt, untilDue);
  if (!st.ok()) logger_->error(kLogMsg, {{"paging state of alert " + p->al.Id.str(), st.error()}});
}

task::Task<> AlertManager::resumeAlert(std::shared_ptr<AlertManager> self,
                                       std::shared_ptr<activeSMS> p) {
  bool parked = false;
  std::exception_ptr failure;
  try {
    parked = co_await pageOn(self, p);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) self->abandon(p, failure);
  if (!parked) self->alertTaskEnded();
}

task::Task<> AlertManager::resumeKept(store::PagingState kept) {
  const auto id = kept.alert.Id;
  auto close = [&](const char* comment) -> task::Task<> {
    co_await closeAtStart(id, comment);
    (void)co_await store_.PagingEnded(id);
  };
  if (kept.orphaned || kept.acknowledged) {
    // Acknowledged while nobody paged it, or gone: nothing is left to page.
    (void)co_await store_.PagingEnded(id);
    co_return;
  }
  const auto now = Clock::now();
  const auto since = std::chrono::duration_cast<Clock::duration>(
      kept.sinceFirstSent.value_or(std::chrono::milliseconds(0)));
  if (kept.sinceFirstSent && since >= settings_.reply_window) {
    // Its reply window ended while no process was active.
    co_await close(kReplyWindowOver);
    co_return;
  }
  auto p = std::make_shared<activeSMS>(ctx_.child(), task::executor());
  p->al = std::move(kept.alert);
  p->code = std::move(kept.code);
  p->hiveName = std::move(kept.start.hiveName);
  for (auto& r : kept.start.recipients) {
    p->recipients.insert_or_assign(r.number, Recipient{std::move(r.name), r.canAck});
  }
  p->kept = true;
  p->inIntake = false;
  p->attempt = kept.attempt;
  p->firstSent = now - since;
  if (kept.attempt > 0) {
    p->due = now + std::chrono::duration_cast<Clock::duration>(
                       kept.untilDue.value_or(std::chrono::milliseconds(0)));
  }
  if (!claim(keyOf(p->al), p)) {
    // The same alert is paged already (its repeat, taken up first).
    co_await close(kCurrentlyActive);
    co_return;
  }
  p->registration = sms_->RegisterAlert(p->code);
  if (!p->registration.registered()) {
    logger_->error(kLogMsg, {{"Handle Alert", "code " + p->code + " of alert " + id.str() +
                                                  " held by another paging"}});
    release(keyOf(p->al), p);
    p->ctx.cancel();
    co_await close(kSystemRestart);
    co_return;
  }
  const std::string where =
      kept.replyWindow ? " in its reply window" : " at attempt " + std::to_string(kept.attempt);
  logger_->info(kLogMsg, {{"paging resumed", "alert " + id.str() + where}});
  ++live_;
  if (kept.replyWindow) {
    endActivePhase(*p);
    p->windowEnd = p->firstSent + settings_.reply_window;
    p->open.in(&telemetry::metrics().pagings_open(telemetry::phase::reply_window));
    park(p);
    co_return;
  }
  task::spawn("paging", resumeAlert(shared_from_this(), std::move(p)));
}

task::Task<AlertManager::Woke> AlertManager::next(const std::shared_ptr<activeSMS>& p,
                                                  Clock::time_point deadline, Wait until) {
  for (;;) {
    // A reply taken, or the reply queue found closed: what woke a paging parked between its pages
    // comes first, taken as this wait takes its own.
    std::optional<sms::Reply> reply;
    if (p->parkedReply) {
      reply.emplace(std::move(*p->parkedReply));
      p->parkedReply.reset();
    } else if (p->queueClosed) {
      p->queueClosed = false;
    } else {
      if (p->ctx.cancelled()) co_return Woke::cancelled;
      if (p->acceptedAside && until != Wait::all_sent) co_return Woke::accepted;
      if (until == Wait::batch && !p->sending) co_return Woke::sent;
      if (until == Wait::all_sent && !p->sending && !p->confirming) co_return Woke::sent;
      if (Clock::now() >= deadline) co_return Woke::deadline;
      p->wake.expires_at(deadline);

      if (!p->listening) {
        auto [order, timer_ec, scope_ec] =
            co_await asio::experimental::make_parallel_group(
                p->wake.async_wait(asio::deferred), p->ctx.flag().timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)timer_ec;
        (void)scope_ec;
        if (order[0] == 1) co_return Woke::cancelled;
        continue;
      }

      auto [order, recv_ec, received, timer_ec, scope_ec] =
          co_await asio::experimental::make_parallel_group(
              p->registration.queue->async_receive(asio::deferred),
              p->wake.async_wait(asio::deferred), p->ctx.flag().timer.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)timer_ec;
      (void)scope_ec;
      // A reply the receive took is never dropped, whatever else happened in the same turn.
      if (!recv_ec) {
        reply.emplace(std::move(received));
      } else if (order[0] == 2) {
        co_return Woke::cancelled;
      } else if (order[0] == 1) {
        continue;
      }
    }
    if (reply) {
      if (co_await evaluate(p, std::move(*reply))) co_return Woke::accepted;
      if (!p->accepted) co_return Woke::refused;
      continue;
    }
    // The queue was found closed. Only the SMS manager's unregistration closes it: nobody is left
    // to reply to.
    p->listening = false;
    logger_->error(kLogMsg, {{"reply channel for " + p->code, "closed"}});
    if (!p->accepted) co_return Woke::accepted;
  }
}

task::Task<bool> AlertManager::evaluate(const std::shared_ptr<activeSMS>& p,
                                        sms::Reply reply) {
  if (p->accepted) {
    // Answered as the SMS manager answers a code of an acknowledged alert.
    sms_->AnswerBeside(std::move(reply));
    co_return false;
  }
  auto verdict = co_await judge(p, reply);
  if (verdict.kind == Verdict::failed) {
    // Asked again beside the paging, which goes on taking replies meanwhile.
    ++live_;
    task::spawn("paging reply", evaluateAgain(shared_from_this(), p, std::move(reply),
                                              std::move(verdict.error)));
    co_return false;
  }
  co_return settle(p, std::move(reply), verdict.kind);
}

task::Task<AlertManager::Verdict> AlertManager::judge(const std::shared_ptr<activeSMS>& p,
                                                      const sms::Reply& reply) {
  Verdict v;
  auto employee = co_await store_.GetEmployeeFromPhone(reply.From);
  if (!employee.ok()) {
    v.error = employee.error();
    co_return v;
  }
  if (employee->is_nil()) {
    v.kind = Verdict::unknown_phone;
    co_return v;
  }
  auto may = co_await store_.EmployeeCanAck(*employee);
  if (!may.ok()) {
    v.error = may.error();
    co_return v;
  }
  if (!*may) {
    v.kind = Verdict::refused;
    co_return v;
  }
  std::vector<std::string> unchanged;
  auto recorded = co_await store_.AckOpenAlert(std::move(unchanged), *employee, p->al.Id);
  if (!recorded.ok()) {
    v.error = recorded.error();
    co_return v;
  }
  v.kind = *recorded ? Verdict::accepted : Verdict::acknowledged_before;
  if (*recorded) telemetry::acknowledged(telemetry::ack::sms, p->al.Level, p->al.Timestamp);
  co_return v;
}

bool AlertManager::settle(const std::shared_ptr<activeSMS>& p, sms::Reply reply,
                          Verdict::Kind verdict) {
  switch (verdict) {
    case Verdict::unknown_phone:
      logger_->error(kLogMsg, {{"Ack originated from unknown phone", reply.From}});
      return false;
    case Verdict::refused:
      if (auto found = p->recipients.find(reply.From); found != p->recipients.end()) {
        answerBeside(std::move(reply), kNotAuthorizedText, found->second.name);
      }
      return false;
    case Verdict::acknowledged_before:
      // The portal or another process acknowledged it first: this reply is answered as one to an
      // acknowledged alert, and the paging ends as after any acknowledgement.
      if (!p->accepted) {
        p->accepted = true;
        p->acceptedAside = true;
        p->stopSending = true;
      }
      sms_->AnswerBeside(std::move(reply));
      return true;
    case Verdict::accepted:
    case Verdict::failed:
      break;
  }
  // Recorded: only now is the employee thanked. The others were told already when the paging read
  // this acknowledgement from the row before its own answer came back.
  const bool othersTold = p->accepted;
  p->accepted = true;
  p->stopSending = true;
  if (p->recipients.contains(reply.From)) {
    ++p->confirming;
    task::spawn("paging confirmations",
                sendRun(shared_from_this(), p, &activeSMS::confirming,
                        sendConfirmations(p, reply.From, reply.Body, !othersTold)));
  } else {
    logger_->error(kLogMsg, {{"Send SMS reply to " + reply.From + ")", "employee does not exist"}});
  }
  return true;
}

task::Task<> AlertManager::evaluateAgain(std::shared_ptr<AlertManager> self,
                                         std::shared_ptr<activeSMS> p, sms::Reply reply,
                                         errors::Error error) {
  for (int attempt = 0; attempt < self->settings_.db_retry.times && !p->accepted; ++attempt) {
    if (co_await task::sleep(p->ctx, self->settings_.db_retry.pause) != task::Wake::timed_out) break;
    if (p->accepted) break;
    auto verdict = co_await self->judge(p, reply);
    if (verdict.kind == Verdict::failed) {
      error = std::move(verdict.error);
      continue;
    }
    if (self->settle(p, std::move(reply), verdict.kind)) {
      // Wakes the paging where it waits, or, parked (between pages, in its reply window), makes
      // it resume.
      p->acceptedAside = true;
      p->wake.cancel();
    }
    self->alertTaskEnded();
    co_return;
  }
  if (p->accepted) {
    self->sms_->AnswerBeside(std::move(reply));
  } else {
    self->logger_->error(kLogMsg, {{"reply from " + reply.From + " to alert " + p->al.Id.str() +
                                        " not evaluated",
                                    error.message}});
  }
  self->alertTaskEnded();
}

void AlertManager::answerBeside(sms::Reply reply, std::string text, std::string name) {
  task::spawn("paging answer",
              answer(shared_from_this(), std::move(reply), std::move(text), std::move(name)));
}

task::Task<> AlertManager::answer(std::shared_ptr<AlertManager> self, sms::Reply reply,
                                  std::string text, std::string name) {
  auto st = co_await self->sms_->SendMessage(reply.From, std::move(text), telemetry::text::refusal);
  if (!st.ok()) {
    self->logger_->error(kLogMsg, {{"Send SMS reply to " + reply.From + " (" + name + ")", st.error()}});
  }
}

void AlertManager::Acknowledged(uuid::UUID alert, uuid::UUID user) {
  std::shared_ptr<activeSMS> p;
  {
    std::lock_guard lock(smsMu_);
    for (const auto& [key, held] : smsMap_) {
      if (held->al.Id == alert) {
        p = held;
        break;
      }
    }
  }
  // A paging still drawing its code has sent nothing yet; it reads the row before its next batch.
  if (p && !p->accepted && !p->code.empty()) acknowledgedElsewhere(p, user);
}

void AlertManager::acknowledgedElsewhere(const std::shared_ptr<activeSMS>& p, uuid::UUID user) {
  p->accepted = true;
  p->acceptedAside = true;
  p->stopSending = true;
  // Wakes the paging where it waits, or, parked (between pages, in its reply window), makes it
  // resume.
  p->wake.cancel();
  if (user.is_nil()) return;
  ++p->confirming;
  task::spawn("paging confirmations", sendRun(shared_from_this(), p, &activeSMS::confirming,
                                              sendAcknowledgedBy(p, user)));
}

task::Task<bool> AlertManager::acknowledgedMeanwhile(const std::shared_ptr<activeSMS>& p) {
  auto state = co_await store_.GetAcknowledgement(p->al.Id);
  // Accepted while the row was read (a reply evaluated again beside the paging): told already.
  if (p->accepted) co_return true;
  if (!state.ok()) {
    // Unknown: paging on is a page too many, stopping could be one too few.
    logger_->error(kLogMsg, {{"ack state of alert " + p->al.Id.str(), state.error()}});
    co_return false;
  }
  if (!state->acknowledged) co_return false;
  acknowledgedElsewhere(p, state->user);
  co_return true;
}

void AlertManager::startBatch(const std::shared_ptr<activeSMS>& p, std::string ackText,
                              std::string otherText) {
  ++p->sending;
  // An acknowledgement taken while the batch was being prepared keeps it from going out.
  p->stopSending = p->accepted;
  task::spawn("paging batch", sendRun(shared_from_this(), p, &activeSMS::sending,
                                     sendPages(p, std::move(ackText), std::move(otherText))));
}

task::Task<> AlertManager::sendRun(std::shared_ptr<AlertManager> self, std::shared_ptr<activeSMS> p,
                                   std::uint8_t activeSMS::*running, task::Task<> sends) {
  std::exception_ptr failure;
  try {
    co_await std::move(sends);
  } catch (...) {
    failure = std::current_exception();
  }
  --((*p).*running);
  p->wake.cancel();
  if (failure) self->abandon(p, failure);
}

task::Task<> AlertManager::sendPages(std::shared_ptr<activeSMS> p, std::string ackText,
                                     std::string otherText) {
  auto self = shared_from_this();
  for (const auto& [number, employee] : p->recipients) {
    if (p->stopSending || p->ctx.cancelled()) break;
    // Without a text for them, those who may not acknowledge are left out.
    if (!employee.canAck && otherText.empty()) continue;
    if (p->arrived) {
      // The first page's request: how long the alert took to reach the gateway.
      auto& m = telemetry::metrics();
      m.first_page.observe(std::chrono::duration<double>(Clock::now() - *p->arrived).count());
      m.publish_to_first_page.observe(
          std::chrono::duration<double>(std::chrono::system_clock::now() - p->al.Timestamp).count());
      p->arrived.reset();
    }
    auto st = co_await self->sms_->SendMessage(number, employee.canAck ? ackText : otherText,
                                               telemetry::text::page);
    if (!st.ok()) {
      self->logger_->error(
          kLogMsg, {{"Send SMS alert to " + number + " (" + employee.name + ")", st.error()}});
    }
  }
}

task::Task<> AlertManager::sendAcknowledgedBy(std::shared_ptr<activeSMS> p, uuid::UUID user) {
  auto self = shared_from_this();
  const auto found = co_await store_.GetEmployeeInfo(user);
  if (!found.ok() || found->Name.empty()) {
    logger_->error(kLogMsg, {{"acknowledged alert " + p->al.Id.str(),
                              found.ok() ? "no employee " + user.str() : found.error().message}});
    co_return;
  }
  const auto& by = *found;
  const std::string text = by.Name + " has acknowledged " + p->code + " and is responding to this issue.";
  for (const auto& [number, employee] : p->recipients) {
    if (p->ctx.cancelled()) break;
    if (number == by.Phone) continue;
    auto st = co_await sms_->SendMessage(number, text, telemetry::text::confirmation);
    if (!st.ok()) {
      logger_->error(kLogMsg, {{"Send SMS reply to " + number + " (" + employee.name + ")", st.error()}});
    }
  }
}

task::Task<> AlertManager::sendConfirmations(std::shared_ptr<activeSMS> p, std::string sender,
                                             std::string code, bool tellOthers) {
  auto self = shared_from_this();
  auto send = [&](const std::string& number, const Recipient& to, std::string text) -> task::Task<> {
    auto st = co_await self->sms_->SendMessage(number, std::move(text), telemetry::text::confirmation);
    if (!st.ok()) {
      self->logger_->error(kLogMsg,
                           {{"Send SMS reply to " + number + " (" + to.name + ")", st.error()}});
    }
  };
  const auto& by = p->recipients.at(sender);
  co_await send(sender, by,
                "Thank you for acknowledging " + code + " and responding to this issue.");
  if (!tellOthers) co_return;
  const std::string ackedBy =
      by.name + " has acknowledged " + code + " and is responding to this issue.";
  for (const auto& [number, employee] : p->recipients) {
    if (p->ctx.cancelled()) break;
    if (number == sender) continue;
    co_await send(number, employee, ackedBy);
  }
}

}  // namespace alerts
