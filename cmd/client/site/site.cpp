#include "cmd/client/site/site.hpp"

#include <string>
#include <utility>

#include "cmd/client/telemetry/telemetry.hpp"

namespace site {

// One time of holding the lock: from taking it to the end of its stand-down.
struct SiteRole::Term {
  explicit Term(task::Scope s) : checking(std::move(s)) {}

  // The checks' waits; cancelled at the fence (and by Close, a child of the role's scope).
  task::Scope checking;
  // When the lock was last confirmed held: taken, or a check passed. The clock's epoch once
  // fenced, so that the term's pagings see it as never confirmed.
  task::Clock::time_point confirmedAt{};
  bool fenced = false;
  // The alert manager of this term, once made; `made` is set when its create has returned.
  std::shared_ptr<alerts::AlertManager> alerts;
  task::Event made;
  task::Event checksEnded;
  task::Event down;  // the stand-down has completed
};

SiteRole::SiteRole(Parts parts, role::SiteLock lock) : parts_(std::move(parts)), lock_(std::move(lock)) {
  show(telemetry::role::standby);
}

void SiteRole::setPortal(std::shared_ptr<portal::Server> portal) {
  portal_ = std::move(portal);
  if (portal_) portal_->SetStandby(!acting());
}

void SiteRole::acknowledged(uuid::UUID alert, uuid::UUID employee) {
  if (auto alerts = acting()) alerts->Acknowledged(alert, employee);
}

std::shared_ptr<alerts::AlertManager> SiteRole::acting() const {
  if (!term_ || term_->fenced) return nullptr;
  return term_->alerts;
}

task::Task<> SiteRole::first() {
  auto self = shared_from_this();
  co_await attempt();
}

task::Task<> SiteRole::run(std::shared_ptr<SiteRole> self) {
  const auto& s = self->lock_.settings();
  while (!self->scope_.cancelled()) {
    if (co_await task::sleep(self->scope_, s.try_period) != task::Wake::timed_out) break;
    // Holding the lock, or standing down: its checks run beside.
    if (self->term_) continue;
    co_await self->attempt();
    if (!self->term_ && !self->warming_ && task::Clock::now() >= self->warmAt_) {
      self->warming_ = true;
      task::spawn("site role warm", warm(self));
    }
  }
  self->ended_.set();
}

task::Task<> SiteRole::Close() {
  auto self = shared_from_this();
  scope_.cancel();
  if (running_) co_await ended_.wait();
  co_await standDown(false);
}

task::Task<> SiteRole::attempt() {
  auto taken = co_await lock_.TryTake(scope_);
  if (scope_.cancelled()) co_return;
  if (!taken.ok()) {
    // The database is out of reach: said once until it answers again.
    if (!tryFailed_) parts_.logger->error("role", {{"lock try", taken.error()}});
    tryFailed_ = true;
    contested_ = true;
    co_return;
  }
  tryFailed_ = false;
  showHolder(lock_.foreignHolder());
  if (!*taken) {
    if (!contested_) parts_.logger->info("role", {{"role", "standby"}});
    contested_ = true;
    co_return;
  }
  // Another process held the lock before, or this one did: a takeover.
  if (contested_ || wasActive_) telemetry::metrics().failovers(telemetry::role::active).inc();
  wasActive_ = true;
  contested_ = false;
  co_await activate();
}

// One query on each database handle: an idle connection the server closed meanwhile is
// replaced now rather than at the first statement after a takeover.
// Beside the loop, so that a database out of reach never holds up the tries.
task::Task<> SiteRole::warm(std::shared_ptr<SiteRole> self) {
  self->warmAt_ = task::Clock::now() + self->lock_.settings().warm_period;
  for (const auto& db : self->parts_.databases) {
    if (self->scope_.cancelled()) break;
    auto scope = self->scope_.child();
    (void)co_await db->Query(scope, "SELECT 1", loose::List());
  }
  self->warming_ = false;
}

task::Task<> SiteRole::activate() {
  auto term = std::make_shared<Term>(scope_.child());
  term->confirmedAt = task::Clock::now();
  term_ = term;
  parts_.logger->info("role", {{"role", "active"}});
  parts_.sms->Unfence();
  // Checked from now on, while the topics are taken and the alert manager is made.
  task::spawn("site lock checks", checks(shared_from_this(), term));
  // Subscribed first: a reply to a page that a taken-up paging sends at once must find the
  // topic taken. Alerts wait in their stream until the intake starts; a code reply that comes
  // before its paging registered it is answered from the database as any late code is.
  auto acting = co_await parts_.mq->Act();
  if (!acting.ok()) parts_.logger->error("role", {{"mqtt act", acting.error()}});
  if (!term->fenced) {
    auto streams = parts_.streams;
    streams.lockConfirmedAt = [weak = std::weak_ptr<Term>(term)] {
      auto t = weak.lock();
      return t ? t->confirmedAt : task::Clock::time_point{};
    };
    auto made = co_await alerts::AlertManager::create(*parts_.store, streams, parts_.sms,
                                                      parts_.logger, parts_.settings);
    term->alerts = *made;
  }
  term->made.set();
  // Fenced meanwhile: the stand-down under way closes the manager.
  if (!term->fenced) show(telemetry::role::active);
}

task::Task<> SiteRole::checks(std::shared_ptr<SiteRole> self, std::shared_ptr<Term> term) {
  const auto period = self->lock_.settings().check_period;
  // g++ 12 miscompiles a co_await in a loop's condition: the wait stands in the body.
  for (;;) {
    if (co_await task::sleep(term->checking, period) != task::Wake::timed_out) break;
    auto held = co_await self->lock_.Check(self->checkScope_);
    if (term->fenced) break;
    if (held.ok()) {
      term->confirmedAt = task::Clock::now();
      continue;
    }
    self->parts_.logger->error("role", {{"lock lost", held.error()}});
    term->checksEnded.set();
    co_await self->standDown(true);
    co_return;
  }
  term->checksEnded.set();
}

task::Task<> SiteRole::standDown(bool lost) {
  auto term = term_;
  if (!term) {
    lock_.Release();
    co_return;
  }
  if (term->fenced) {
    // A stand-down is under way (a lost lock, then a shutdown): this one waits for it.
    co_await term->down.wait();
    co_return;
  }
  // Fenced: no confirmation from here on, and nothing answered by the late route. The role
  // shows at once too, however long what follows waits for a database that does not answer.
  term->fenced = true;
  term->confirmedAt = {};
  term->checking.cancel();
  parts_.sms->Fence();
  show(telemetry::role::standby);
  if (lost) {
    telemetry::metrics().failovers(telemetry::role::standby).inc();
    parts_.logger->info("role", {{"role", "standby"}});
  }
  // The acting topics go before the pagings are waited for: replies and alerts go to the next
  // holder, not to a process that no longer acts.
  const auto dropped = co_await parts_.mq->StandBy();
  if (dropped > 0) {
    parts_.logger->error("role", {{"payloads dropped on standing by", std::to_string(dropped)}});
  }
  // No page goes out from here on: the manager's pagings stop at once and keep their state. A
  // manager still being made is closed once it is.
  co_await term->made.wait();
  if (term->alerts) co_await term->alerts->Close();
  co_await term->checksEnded.wait();
  lock_.Release();
  term->alerts.reset();
  term_.reset();
  term->down.set();
}

void SiteRole::showHolder(const std::optional<std::string>& holder) {
  auto& shown = parts_.readiness->lockHolder;
  if (holder && holder != shown) {
    // No process of the site can act until that session lets go.
    parts_.logger->error("role", {{"lock held by another database role", *holder}});
  }
  shown = holder;
  telemetry::metrics().site_lock_foreign.set(holder ? 1 : 0);
}

void SiteRole::show(std::string_view role) {
  const bool active = role == telemetry::role::active;
  if (portal_) portal_->SetStandby(!active);
  parts_.readiness->standby = !active;
  auto& m = telemetry::metrics();
  m.role(telemetry::role::active).set(active ? 1 : 0);
  m.role(telemetry::role::standby).set(active ? 0 : 1);
}

}  // namespace site
