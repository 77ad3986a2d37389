// The paging's driver: the one loop that performs a paging's plan (plan.hpp), and the texts it
// sends beside that loop.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "cmd/client/alerts/manager.hpp"
#include "cmd/client/telemetry/telemetry.hpp"

namespace alerts {

namespace asio = task::asio;
using task::Clock;
using Kind = PagingPlan::EventKind;
using Do = PagingPlan::ActionKind;

namespace {

// How many codes a paging draws while each is refused because another paging still holds it.
constexpr int kCodeDraws = 5;

bool isCritical(std::string_view level) { return level.find("critical") != std::string_view::npos; }

std::string nameOf(const store::AlertedEmployees& e) { return e.LastName + ", " + e.FirstName; }

}  // namespace

// --- the road to the SMS manager ------------------------------------------------------------

task::Task<errors::Result<std::string>> SmsLink::send(std::string to, std::string text,
                                                      std::string_view kind, sms::TextFor about) {
  co_return co_await sms_->SendText(std::move(to), std::move(text), kind, about);
}

void SmsLink::answerAcknowledged(sms::Reply reply) { sms_->AnswerBeside(std::move(reply)); }

sms::AlertRegistration SmsLink::hold(const std::string& code) { return sms_->RegisterAlert(code); }

void SmsLink::letGo(const std::string& code, const sms::AlertRegistration& registration) {
  sms_->UnregisterAlert(code, registration);
}

// --- preparing ------------------------------------------------------------------------------

const PagingPlan::Timing& Manager::timingOf(const hivealert::Alert& al) const {
  return isCritical(al.Level) ? criticalTiming_ : otherTiming_;
}

task::Task<> Manager::pageAlert(std::shared_ptr<Manager> self, ToPage stored) {
  auto p = std::make_shared<Paging>(self->ctx_.child(), task::executor(),
                                    PagingPlan(self->timingOf(stored.alert)));
  p->al = std::move(stored.alert);
  // A later recipient with the same number replaces an earlier one.
  for (const auto& r : stored.recipients)
    p->recipients.insert_or_assign(rosterKey(r), Recipient{nameOf(r), r.CanAck, r.Id});
  // Released now, buffers and all (`= {}` would keep them for the paging's whole life); no text
  // shows the alert's data.
  std::vector<store::AlertedEmployees>().swap(stored.recipients);
  std::string().swap(p->al.Data);
  p->arrived = stored.arrived;
  bool prepared = false;
  std::exception_ptr failure;
  try {
    prepared = co_await self->prepare(p, stored.bySMSKnown);
  } catch (...) {
    failure = std::current_exception();
  }
  self->leave(*p);
  if (failure) self->abandon(p, failure);
  if (!prepared || failure) {
    self->alertTaskEnded();
    co_return;
  }
  telemetry::metrics().alerts_paged(p->al.Level).inc();
  co_await drive(std::move(self), std::move(p), {.kind = Kind::start, .now = Clock::now()});
}

template <class Step>
auto Manager::ask(const std::shared_ptr<Paging>& p, Step step) -> decltype(step()) {
  auto result = co_await step();
  if (result.ok()) co_return result;
  leave(*p);
  co_return co_await task::tryAgain(settings_.db_retry, p->ctx, std::move(result), std::move(step));
}

void Manager::leave(Paging& p) {
  if (!p.inIntake) return;
  p.inIntake = false;
  leaveIntake();
}

task::Task<bool> Manager::prepare(const std::shared_ptr<Paging>& p, bool bySMSKnown) {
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
  const std::string key = Registry::keyOf(al);
  if (!registry_.claim(key, p)) {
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
  // The first batch is noted as begun by the code's own statement, which finds the alert
  // unacknowledged: one round trip less before the first page.
  start.firstBatch = p->plan.phaseWait();
  for (const auto& [number, r] : p->recipients) {
    start.recipients.push_back({number, r.name, r.canAck, r.employee});
  }
  for (int draw = 0; draw < kCodeDraws; ++draw) {
    auto code = co_await ask(p, [&] { return store_.SetAlertCode(al.Id, &start); });
    p->kept = code.ok() && store_.keepsPagings();
    if (!code.ok()) {
      notPaged(code.error());
      break;
    }
    if (code->empty()) {
      // Acknowledged before its code was drawn (the portal, an escalation): nothing is paged.
      logger_->info(kLogMsg, {{"Handle Alert", "alert " + al.Id.str() + " acknowledged before it was paged"}});
      registry_.release(key, p);
      p->ctx.cancel();
      co_return false;
    }
    p->code = std::move(*code);
    p->registration = sms_.hold(p->code);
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
    registry_.release(key, p);
    p->ctx.cancel();
    co_return false;
  }
  co_return true;
}

void Manager::abandon(const std::shared_ptr<Paging>& p, const std::exception_ptr& failure) {
  leave(*p);
  logger_->error(kLogMsg, {{"paging of alert " + p->al.Id.str() + " failed", task::describe(failure)}});
  registry_.endActivePhase(*p);
  registry_.release(Registry::keyOf(p->al), p);
  if (!p->code.empty()) sms_.letGo(p->code, p->registration);
  p->ended = true;
  p->ctx.cancel();
  p->open.in(nullptr);
}

// --- the loop -------------------------------------------------------------------------------

// Static, its arguments by value: g++ 12 left a member coroutine reading a reference argument
// its frame never held.
task::Task<> Manager::drive(std::shared_ptr<Manager> self, std::shared_ptr<Paging> p,
                            PagingPlan::Event e) {
  std::exception_ptr failure;
  try {
    for (;;) {
      // Ended beside the loop (a run of texts failed): nothing more is done.
      if (p->ended) break;
      const auto action = p->plan.next(e);
      // The count of pagings by phase follows the plan.
      if (p->plan.active()) {
        p->open.in(&telemetry::metrics().pagings_open(telemetry::phase::active));
      } else if (p->plan.phase() == PagingPlan::Phase::reply_window) {
        p->open.in(&telemetry::metrics().pagings_open(telemetry::phase::reply_window));
      }
      auto outcome = co_await self->perform(p, action);
      if (p->ended) break;
      if (!outcome) co_return;  // waiting, parked
      e = *outcome;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) self->abandon(p, failure);
  self->alertTaskEnded();
}

task::Task<std::optional<PagingPlan::Event>> Manager::perform(const std::shared_ptr<Paging>& p,
                                                              const PagingPlan::Action& a) {
  const auto done = [] { return PagingPlan::Event{.kind = Kind::done, .now = Clock::now()}; };
  const auto& al = p->al;
  // A paging cancelled meanwhile neither begins a batch nor notes one as gone out (one cut short
  // has not): the plan hears of the cancellation instead.
  const bool batchStep = a.kind == Do::check_lock || a.kind == Do::begin_batch ||
                         a.kind == Do::send_batch || a.kind == Do::note;
  if (batchStep && p->ctx.cancelled()) {
    const bool handOver = handingOver_ && p->kept;
    co_return PagingPlan::Event{.kind = handOver ? Kind::handed_over : Kind::cancelled,
                                .now = Clock::now()};
  }
  switch (a.kind) {
    case Do::wait: {
      p->until = a.until;
      if (auto now = ready(*p)) co_return now;
      park(p);
      co_return std::nullopt;
    }
    case Do::begin_batch: {
      auto state = co_await store_.BatchBegins(al.Id, a.attempt, a.untilDue);
      const auto now = Clock::now();
      if (!state.ok()) {
        // Unknown: paging on is a page too many, stopping could be one too few.
        logger_->error(kLogMsg, {{"ack state of alert " + al.Id.str(), state.error()}});
      } else if (state->acknowledged) {
        // Acknowledged elsewhere (another process, the processing time-out, the portal before
        // the code was known): nothing more is paged.
        co_return PagingPlan::Event{.kind = Kind::acknowledged, .now = now, .user = state->user};
      }
      co_return PagingPlan::Event{.kind = Kind::not_acknowledged, .now = now};
    }
    case Do::note:
      if (p->kept) {
        auto st = co_await store_.PagingBatch(al.Id, a.attempt, a.untilDue);
        if (!st.ok()) logger_->error(kLogMsg, {{"paging state of alert " + al.Id.str(), st.error()}});
      }
      co_return done();
    case Do::send_batch: {
      const auto time = co_await store_.GetHiveTime(al.Timestamp, al.Offset, al.Hive);
      // The first batch shows an escalated level as such; later ones show the level alone.
      const bool first = a.attempt <= 1;
      const auto head = pageHead(p->hiveName, first && al.IsRepeated ? al.Level + " (escalated)" : al.Level,
                                 al.Message, time);
      beside(p, Kind::batch_sent,
             sendPages(p, a.attempt, pageText(head, a.attempt, p->code),
                       first ? ackCodeText(head, p->code) : "", p->pending ? std::exchange(p->pending->reached, {}) : std::vector<std::string>{}));
      co_return done();
    }
    case Do::check_lock:
      if (lockConfirmed(*p)) co_return done();
      co_return PagingPlan::Event{.kind = Kind::lock_unconfirmed, .now = Clock::now()};
    case Do::take_reply:
      // A reply handed over in the same moment as the due time is still taken first.
      if (p->listening) {
        if (auto waiting = p->registration.queue->try_receive()) {
          p->reply = std::make_unique<sms::Reply>(std::move(*waiting));
          co_return PagingPlan::Event{.kind = Kind::reply, .now = Clock::now()};
        }
      }
      co_return done();
    case Do::judge: {
      auto verdict = co_await judge(p, *p->reply);
      if (verdict.kind == Kind::failed) p->judgeError = std::make_unique<errors::Error>(std::move(verdict.error));
      co_return PagingPlan::Event{.kind = verdict.kind, .now = Clock::now()};
    }
    case Do::answer_acknowledged:
      sms_.answerAcknowledged(std::move(*p->reply));
      p->reply.reset();
      co_return done();
    case Do::answer_refused:
      if (auto found = p->recipients.find(p->reply->From); found != p->recipients.end()) {
        answerBeside(std::move(*p->reply), kNotAuthorizedText, found->second.name);
      }
      p->reply.reset();
      co_return done();
    case Do::log_unknown_phone:
      logger_->error(kLogMsg, {{"Ack originated from unknown phone", p->reply->From}});
      p->reply.reset();
      co_return done();
    case Do::evaluate_beside:
      // Asked again beside the paging, which goes on taking replies meanwhile.
      ++live_;
      task::spawn("paging reply",
                  evaluateAgain(shared_from_this(), p, std::move(*p->reply),
                                p->judgeError ? std::move(*p->judgeError) : errors::Error{}));
      p->reply.reset();
      p->judgeError.reset();
      co_return done();
    case Do::confirm: {
      // Recorded: only now is the employee thanked.
      auto reply = std::move(*p->reply);
      p->reply.reset();
      if (!p->recipients.contains(reply.From)) {
        logger_->error(kLogMsg, {{"Send SMS reply to " + reply.From + ")", "employee does not exist"}});
        co_return done();
      }
      beside(p, Kind::confirmations_sent,
             sendConfirmations(p, reply.From, reply.Body, a.tellOthers));
      co_return PagingPlan::Event{.kind = Kind::started, .now = Clock::now()};
    }
    case Do::tell_acknowledged_by:
      beside(p, Kind::confirmations_sent, sendAcknowledgedBy(p, p->plan.acknowledgedBy()));
      co_return PagingPlan::Event{.kind = Kind::started, .now = Clock::now()};
    case Do::close_alert: {
      std::vector<std::string> comments{a.comment};
      if ((co_await store_.AckAlert(std::move(comments), uuid::Nil, al.Id)).ok()) {
        telemetry::acknowledged(telemetry::ack::system, al.Level, al.Timestamp);
      }
      co_return done();
    }
    case Do::end_active_phase:
      registry_.endActivePhase(*p);
      // The comment and the move to the reply window (or the end of the kept state) in one
      // statement.
      (void)co_await store_.EndActivePhase(al.Id, a.comment, a.toReplyWindow);
      if (!a.toReplyWindow) p->kept = false;
      co_return done();
    case Do::finish:
      co_await finish(p, a.dropState);
      co_return std::nullopt;
  }
  co_return done();
}

std::optional<PagingPlan::Event> Manager::ready(Paging& p) {
  const auto now = Clock::now();  // one reading decides
  if (p.parkedReply) {
    // A reply the receive took is never dropped, whatever else completed in the same turn.
    p.reply = std::move(p.parkedReply);
    return PagingPlan::Event{.kind = Kind::reply, .now = now};
  }
  if (p.pending && !p.pending->aside.empty()) {
    auto& aside = p.pending->aside;
    auto what = std::move(aside.front());
    aside.erase(aside.begin());
    if (aside.empty()) std::vector<Paging::Aside>().swap(aside);
    p.dropPending();
    if (what.reply) p.reply = std::move(what.reply);
    return PagingPlan::Event{.kind = what.kind, .now = now, .user = what.user};
  }
  if (p.ctx.cancelled()) {
    // Shutdown or standby: a kept paging is taken up by the next active process. Its queue may
    // have been closed by then (Close lets go of the codes of pagings it stops waiting for).
    const bool handOver = handingOver_ && p.kept;
    return PagingPlan::Event{.kind = handOver ? Kind::handed_over : Kind::cancelled, .now = now};
  }
  if (p.queueClosed) {
    // Only the SMS manager's unregistration closes the queue: nobody is left to reply to.
    p.queueClosed = false;
    p.listening = false;
    logger_->error(kLogMsg, {{"reply channel for " + p.code, "closed"}});
    return PagingPlan::Event{.kind = Kind::queue_closed, .now = now};
  }
  if (now >= p.until) return PagingPlan::Event{.kind = Kind::due, .now = now};
  return std::nullopt;
}

void Manager::park(const std::shared_ptr<Paging>& p) {
  auto self = shared_from_this();
  p->parkedWaits = p->listening ? 3 : 2;
  p->wake.expires_at(p->until);
  // The timer also completes early when something comes aside (it is cancelled then).
  p->wake.async_wait([self, p](boost::system::error_code) { self->unpark(p); });
  // The scope's flag is raised on the event loop after ready() looked, so the wait sees it.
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

void Manager::unpark(const std::shared_ptr<Paging>& p) {
  // The first wait to complete stops the others; the paging goes on once none is left, so that
  // no handler of this round runs while it does.
  if (p->parkedWaits-- == (p->listening ? 3 : 2)) {
    p->wake.cancel();
    p->stopScopeWait.emit(asio::cancellation_type::terminal);
    if (p->listening) p->stopReceive.emit(asio::cancellation_type::terminal);
  }
  if (p->parkedWaits != 0) return;
  if (auto e = ready(*p)) {
    task::spawn("paging", drive(shared_from_this(), p, *e));
  } else {
    park(p);  // the timer was cancelled for nothing that is still there
  }
}

void Manager::aside(Paging& p, Paging::Aside what) {
  p.pend().aside.push_back(std::move(what));
  p.wake.cancel();
}

task::Task<> Manager::finish(std::shared_ptr<Paging> p, bool dropState) {
  registry_.endActivePhase(*p);
  registry_.release(Registry::keyOf(p->al), p);
  sms_.letGo(p->code, p->registration);
  p->ended = true;
  p->ctx.cancel();
  p->open.in(nullptr);
  if (p->kept && dropState) {
    p->kept = false;
    auto st = co_await store_.PagingEnded(p->al.Id);
    if (!st.ok()) logger_->error(kLogMsg, {{"paging state of alert " + p->al.Id.str(), st.error()}});
  }
  // Batches and confirmations stop before their next send once the paging is cancelled.
  while (p->running > 0) {
    p->wake.expires_at(Clock::time_point::max());
    boost::system::error_code ec;
    co_await p->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// --- replies --------------------------------------------------------------------------------

task::Task<Manager::Verdict> Manager::judge(const std::shared_ptr<Paging>& p,
                                            const sms::Reply& reply) {
  using Ack = store::AlertStore::PhoneAck;
  Verdict v;
  auto outcome = co_await store_.AckFromPhone(reply.From, p->al.Id, {});
  if (!outcome.ok()) {
    v.error = outcome.error();
    co_return v;
  }
  switch (*outcome) {
    case Ack::recorded:
      telemetry::acknowledged(telemetry::ack::sms, p->al.Level, p->al.Timestamp);
      v.kind = Kind::accepted;
      break;
    case Ack::acknowledged_before:
      v.kind = Kind::acknowledged_before;
      break;
    case Ack::may_not:
      v.kind = Kind::refused;
      break;
    case Ack::unknown_phone:
      v.kind = Kind::unknown_phone;
      break;
  }
  co_return v;
}

task::Task<> Manager::evaluateAgain(std::shared_ptr<Manager> self, std::shared_ptr<Paging> p,
                                    sms::Reply reply, errors::Error error) {
  const auto& retry = self->settings_.db_retry;
  // Closing, the tries go on at a shorter pause until a fifth of the close's wait is left for
  // keeping the reply with the paging's state.
  const auto closingPause = std::min<std::chrono::milliseconds>(retry.pause, std::chrono::milliseconds(200));
  const auto decideBy = [&] { return self->closeBy_ - self->settings_.close_wait / 5; };
  for (int tries = 0; !p->plan.accepted(); ++tries) {
    const bool closing = self->handingOver_;
    if (!closing && tries >= retry.times) break;
    if (closing && Clock::now() + closingPause >= decideBy()) break;
    if (!closing) {
      // The manager's scope: a close cuts the pause short, and the tries go on as closing.
      (void)co_await task::sleep(self->ctx_, retry.pause);
    } else {
      (void)co_await task::sleep(task::Scope::root(), closingPause);
    }
    if (p->plan.accepted()) break;
    // A paging that ended otherwise (its reply window over, superseded) takes no more replies.
    if (p->ended && !self->handingOver_) break;
    auto verdict = co_await self->judge(p, reply);
    if (verdict.kind == Kind::failed) {
      error = std::move(verdict.error);
      continue;
    }
    if (p->ended) {
      co_await self->settleAfterEnd(p, verdict.kind, std::move(reply));
    } else {
      aside(*p, {.kind = verdict.kind, .reply = std::make_unique<sms::Reply>(std::move(reply))});
    }
    self->alertTaskEnded();
    co_return;
  }
  if (p->plan.accepted()) {
    self->sms_.answerAcknowledged(std::move(reply));
  } else if (self->handingOver_ && p->kept) {
    // Still undecided: the process that takes the paging up decides it first.
    store::KeptReply keep{reply.From, reply.Body};
    auto kept = co_await self->store_.KeepReply(p->al.Id, keep);
    while (!kept.ok() && Clock::now() + closingPause < self->closeBy_) {
      (void)co_await task::sleep(task::Scope::root(), closingPause);
      kept = co_await self->store_.KeepReply(p->al.Id, keep);
    }
    if (!kept.ok()) {
      self->logger_->error(kLogMsg, {{"reply from " + reply.From + " to alert " + p->al.Id.str() +
                                          " not evaluated",
                                      kept.error().message}});
    }
  } else {
    self->logger_->error(kLogMsg, {{"reply from " + reply.From + " to alert " + p->al.Id.str() +
                                        " not evaluated",
                                    error.message}});
  }
  self->alertTaskEnded();
}

task::Task<> Manager::settleAfterEnd(std::shared_ptr<Paging> p, Kind verdict, sms::Reply reply) {
  switch (verdict) {
    case Kind::accepted:
      // Recorded: thanked, and the others told, as the paging would have.
      if (p->recipients.contains(reply.From)) {
        co_await sendConfirmations(p, reply.From, reply.Body, true, true);
      } else {
        logger_->error(kLogMsg, {{"Send SMS reply to " + reply.From + ")", "employee does not exist"}});
      }
      break;
    case Kind::acknowledged_before:
      sms_.answerAcknowledged(std::move(reply));
      break;
    case Kind::refused:
      if (auto found = p->recipients.find(reply.From); found != p->recipients.end()) {
        answerBeside(std::move(reply), kNotAuthorizedText, found->second.name);
      }
      break;
    case Kind::unknown_phone:
      logger_->error(kLogMsg, {{"Ack originated from unknown phone", reply.From}});
      break;
    default:
      break;
  }
}

bool Manager::lockConfirmed(Paging& p) const {
  const auto takenUp = p.pending ? p.pending->takenUp : Clock::time_point{};
  if (mq_.lockConfirmedAt) {
    const auto at = mq_.lockConfirmedAt();
    if (Clock::now() - at > settings_.lock_confirmed_within || at < takenUp) return false;
  }
  if (takenUp != Clock::time_point{}) {
    p.pending->takenUp = {};  // confirmed since it was taken up
    p.dropPending();
  }
  return true;
}

void Manager::answerBeside(sms::Reply reply, std::string text, std::string name) {
  task::spawn("paging answer",
              answer(shared_from_this(), std::move(reply), std::move(text), std::move(name)));
}

task::Task<> Manager::answer(std::shared_ptr<Manager> self, sms::Reply reply, std::string text,
                             std::string name) {
  auto sent = co_await self->sms_.send(reply.From, std::move(text), telemetry::text::refusal);
  if (!sent.ok()) {
    self->logger_->error(kLogMsg, {{"Send SMS reply to " + reply.From + " (" + name + ")", sent.error()}});
  }
}

void Manager::Acknowledged(uuid::UUID alert, uuid::UUID user) {
  auto p = registry_.find(alert);
  // A paging still drawing its code has sent nothing yet; it reads the row before its next batch.
  if (p && !p->plan.accepted() && !p->code.empty() && !p->ended) {
    aside(*p, {.kind = Kind::acknowledged, .user = user});
  }
}

// --- texts beside the loop ------------------------------------------------------------------

void Manager::beside(const std::shared_ptr<Paging>& p, PagingPlan::EventKind sent,
                     task::Task<> sends) {
  ++p->running;
  task::spawn("paging texts", runBeside(shared_from_this(), p, sent, std::move(sends)));
}

task::Task<> Manager::runBeside(std::shared_ptr<Manager> self, std::shared_ptr<Paging> p,
                                PagingPlan::EventKind sent, task::Task<> sends) {
  std::exception_ptr failure;
  try {
    co_await std::move(sends);
  } catch (...) {
    failure = std::current_exception();
  }
  --p->running;
  if (failure) {
    self->abandon(p, failure);
    p->wake.cancel();
    co_return;
  }
  if (p->ended) {
    p->wake.cancel();  // finish() waits for the last run
  } else {
    aside(*p, {.kind = sent});
  }
}

task::Task<> Manager::sendPages(std::shared_ptr<Paging> p, int attempt, std::string ackText,
                                std::string otherText, std::vector<std::string> reached) {
  auto self = shared_from_this();
  for (const auto& [number, employee] : p->recipients) {
    if (p->plan.accepted() || p->ctx.cancelled()) break;
    // Without a text for them, those who may not acknowledge are left out.
    if (!employee.canAck && otherText.empty()) continue;
    // Reached before the batch was handed over.
    if (std::find(reached.begin(), reached.end(), number) != reached.end()) continue;
    if (p->arrived != Clock::time_point{}) {
      // The first page's request: how long the alert took to reach the gateway.
      auto& m = telemetry::metrics();
      m.first_page.observe(std::chrono::duration<double>(Clock::now() - p->arrived).count());
      m.publish_to_first_page.observe(
          std::chrono::duration<double>(std::chrono::system_clock::now() - p->al.Timestamp).count());
      p->arrived = {};
    }
    // The text's row is the batch's progress: another process that takes the paging up sends
    // only the texts without a row. A failed send has one too ("not_sent"): it is tried again
    // by the next batch only.
    auto sent = co_await self->sms_.send(number, employee.canAck ? ackText : otherText,
                                         telemetry::text::page,
                                         {.alert = p->al.Id,
                                          .attempt = attempt,
                                          .employee = employee.employee,
                                          .isCritical = isCritical(p->al.Level)});
    if (!sent.ok()) {
      self->logger_->error(
          kLogMsg, {{"Send SMS alert to " + number + " (" + employee.name + ")", sent.error()}});
    }
  }
}

task::Task<> Manager::sendAcknowledgedBy(std::shared_ptr<Paging> p, uuid::UUID user) {
  auto self = shared_from_this();
  const auto found = co_await store_.GetEmployeeInfo(user);
  if (!found.ok() || found->Name.empty()) {
    logger_->error(kLogMsg, {{"acknowledged alert " + p->al.Id.str(),
                              found.ok() ? "no employee " + user.str() : found.error().message}});
    co_return;
  }
  const auto& by = *found;
  const std::string text = acknowledgedByText(by.Name, p->code);
  for (const auto& [number, employee] : p->recipients) {
    if (p->ctx.cancelled()) break;
    if (number == by.Phone) continue;
    auto sent = co_await sms_.send(number, text, telemetry::text::confirmation,
                                   {.alert = p->al.Id, .employee = employee.employee});
    if (!sent.ok()) {
      logger_->error(kLogMsg, {{"Send SMS reply to " + number + " (" + employee.name + ")", sent.error()}});
    }
  }
}

task::Task<> Manager::sendConfirmations(std::shared_ptr<Paging> p, std::string sender,
                                        std::string code, bool tellOthers, bool afterEnd) {
  auto self = shared_from_this();
  auto send = [&](const std::string& number, const Recipient& to,
                  std::string text) -> task::Task<> {
    auto sent = co_await self->sms_.send(number, std::move(text), telemetry::text::confirmation,
                                         {.alert = p->al.Id, .employee = to.employee});
    if (!sent.ok()) {
      self->logger_->error(kLogMsg,
                           {{"Send SMS reply to " + number + " (" + to.name + ")", sent.error()}});
    }
  };
  const auto& by = p->recipients.at(sender);
  co_await send(sender, by, thanksText(code));
  if (!tellOthers) co_return;
  const std::string ackedBy = acknowledgedByText(by.name, code);
  for (const auto& [number, employee] : p->recipients) {
    if (p->ctx.cancelled() && !afterEnd) break;
    if (number == sender) continue;
    co_await send(number, employee, ackedBy);
  }
}

}  // namespace alerts
