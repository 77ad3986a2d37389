#include "cmd/client/alerts/alerts.hpp"

#include <utility>

#include "cmd/client/alerts/manager.hpp"
#include "cmd/client/telemetry/telemetry.hpp"

namespace alerts {

using task::Clock;

task::Task<errors::Result<std::shared_ptr<AlertManager>>> AlertManager::Init(
    store::AlertStore& store, Streams mq, std::shared_ptr<sms::SMSManager> sms,
    std::shared_ptr<logging::Logger> logger, Settings settings) {
  // Start-up runs on the one event-loop thread, so the guard needs no lock.
  static std::shared_ptr<AlertManager> instance;
  if (instance) co_return instance;
  auto made = co_await create(store, mq, std::move(sms), std::move(logger), std::move(settings));
  if (made.ok()) instance = *made;
  co_return made;
}

task::Task<errors::Result<std::shared_ptr<AlertManager>>> AlertManager::create(
    store::AlertStore& store, Streams mq, std::shared_ptr<sms::SMSManager> sms,
    std::shared_ptr<logging::Logger> logger, Settings settings) {
  auto m = std::make_shared<Manager>(store, mq, std::move(sms), std::move(logger),
                                     std::move(settings));
  co_await m->start();
  co_return std::make_shared<AlertManager>(std::move(m));
}

task::Task<> AlertManager::Close() { co_await m_->Close(); }

void AlertManager::Acknowledged(uuid::UUID alert, uuid::UUID user) { m_->Acknowledged(alert, user); }

const task::Event& AlertManager::closed() const { return m_->closed(); }

std::size_t AlertManager::alertTasks() const { return m_->alertTasks(); }

Manager::Manager(store::AlertStore& store, Streams mq, std::shared_ptr<sms::SMSManager> sms,
                 std::shared_ptr<logging::Logger> logger, Settings settings)
    : ctx_(task::Scope::root()),
      logger_(std::move(logger)),
      store_(store),
      mq_(std::move(mq)),
      sms_(std::move(sms)),
      settings_(std::move(settings)),
      roster_(logger_, store_, sms_.manager(), ctx_, settings_.roster),
      criticalTiming_{.critical = true,
                      .page_interval = settings_.page_interval,
                      .active_window = settings_.active_window,
                      .reply_window = settings_.reply_window},
      otherTiming_{.critical = false,
                   .page_interval = settings_.page_interval,
                   .active_window = settings_.active_window,
                   .reply_window = settings_.reply_window},
      idle_(task::executor()) {}

task::Task<> Manager::start() {
  co_await sweepLeftovers();
  task::spawn("alert intake loop", exec(shared_from_this()));
}

task::Task<> Manager::sweepLeftovers() {
  // Pagings kept by an earlier run are taken up, oldest alert first, so that a repeat taken up
  // later supersedes its original as it would have on arrival.
  auto kept = co_await store_.GetPagings();
  if (!kept.ok()) {
    logger_->error(kLogMsg, {{"Init resume pagings", kept.error()}});
  } else {
    for (auto& paging : *kept) co_await resumeKept(std::move(paging));
  }
  for (const auto& id : co_await store_.GetUnackedSMS()) co_await closeAtStart(id, kSystemRestart);
}

task::Task<> Manager::closeAtStart(uuid::UUID alert, const char* comment) {
  std::vector<std::string> comments{comment};
  auto st = co_await store_.AckAlert(std::move(comments), uuid::Nil, alert);
  if (!st.ok()) logger_->error(kLogMsg, {{"Init Ack SMS for " + alert.str(), st.error()}});
  if (st.ok()) telemetry::acknowledged(telemetry::ack::system);
}

task::Task<> Manager::Close() {
  handingOver_ = true;
  closeBy_ = Clock::now() + settings_.close_wait;
  ctx_.cancel();
  co_await closed_.wait();
  const auto deadline = Clock::now() + settings_.close_wait;
  while (live_ > 0 && Clock::now() < deadline) {
    idle_.expires_at(deadline);
    boost::system::error_code ec;
    co_await idle_.async_wait(task::asio::redirect_error(task::asio::use_awaitable, ec));
  }
  // Pagings still running (a statement on a database that does not answer) can no longer answer
  // their codes: let go of them, so that a manager made next in this process (active again) takes
  // the pagings up rather than finding their codes held.
  for (const auto& p : registry_.all()) {
    if (!p->ended && !p->code.empty()) sms_.letGo(p->code, p->registration);
  }
}

task::Task<> Manager::resumeKept(store::PagingState kept) {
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
  const auto firstSent = now - since;
  const auto due = now + std::chrono::duration_cast<Clock::duration>(
                             kept.untilDue.value_or(std::chrono::milliseconds(0)));
  auto p = std::make_shared<Paging>(
      ctx_.child(), task::executor(),
      PagingPlan::takenUp(timingOf(kept.alert), kept.attempt, kept.batchSent, firstSent, due,
                          kept.replyWindow));
  p->al = std::move(kept.alert);
  p->code = std::move(kept.code);
  p->hiveName = std::move(kept.start.hiveName);
  for (auto& r : kept.start.recipients) {
    p->recipients.insert_or_assign(r.number, Recipient{std::move(r.name), r.canAck, r.employee});
  }
  // The batch handed over in its middle is finished without those it had reached.
  if (!kept.batchSent) p->pend().reached = std::move(kept.sentOfAttempt);
  // Replies it had not decided when it was handed over are decided first.
  for (auto& r : kept.replies) {
    p->pend().aside.push_back({.kind = PagingPlan::EventKind::reply,
                        .reply = std::make_unique<sms::Reply>(
                            sms::Reply{.From = std::move(r.from), .To = {}, .Body = std::move(r.body)})});
  }
  p->kept = true;
  p->inIntake = false;
  // Its batches wait for a confirmation of the site's lock made after now.
  if (!kept.replyWindow) p->pend().takenUp = now;
  const auto key = Registry::keyOf(p->al);
  if (!registry_.claim(key, p)) {
    // The same alert is paged already (its repeat, taken up first).
    co_await close(kCurrentlyActive);
    co_return;
  }
  p->registration = sms_.hold(p->code);
  if (!p->registration.registered()) {
    logger_->error(kLogMsg, {{"Handle Alert", "code " + p->code + " of alert " + id.str() +
                                                  " held by another paging"}});
    registry_.release(key, p);
    p->ctx.cancel();
    co_await close(kSystemRestart);
    co_return;
  }
  const std::string where =
      kept.replyWindow ? " in its reply window" : " at attempt " + std::to_string(kept.attempt);
  logger_->info(kLogMsg, {{"paging resumed", "alert " + id.str() + where}});
  ++live_;
  if (kept.replyWindow) registry_.endActivePhase(*p);
  task::spawn("paging", drive(shared_from_this(), std::move(p),
                              {.kind = PagingPlan::EventKind::start, .now = Clock::now()}));
}

}  // namespace alerts
