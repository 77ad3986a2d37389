/*
 * Hands out a bounded number of connections through leases and takes them back when the leases
 * end. An acquire reuses the newest idle connection, opens one while the counts leave room, or
 * joins a queue of waiters. A waiter is woken with a returned connection, with a reserved slot to
 * open one in, or with neither when the pool closes. The counters opening_ and in_use_ must move
 * with each such hand-over, since their sum with the idle ones is what `max_` limits.
 */
#include "internal/dbHandler/detail/pgpool.hpp"

#include <algorithm>

namespace dbHandler::detail {

namespace {
const errors::Error kClosedPool = errors::make("closed pool");
}

Pool::Lease::~Lease() {
  if (conn_ && pool_) pool_->release(std::move(conn_));
}

Pool::Pool(ConnectParams params, int max, Settings settings)
    : params_(std::move(params)), max_(max), settings_(settings) {}

PoolStats Pool::stats() const {
  return PoolStats{opening_ + in_use_ + static_cast<int>(idle_.size()),
                   static_cast<int>(idle_.size()), in_use_, max_};
}

void Pool::close() {
  closed_ = true;
  idle_.clear();
  for (auto* c : leased_) c->interrupt();
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& w : waiters) w->wake.try_send(0);
}

void Pool::freeSlot() {
  if (closed_ || waiters_.empty()) return;
  auto w = std::move(waiters_.front());
  waiters_.pop_front();
  ++opening_;  // reserved for the waiter, which opens a connection in it
  w->slot = true;
  w->wake.try_send(0);
}

Pool::Lease Pool::lease(std::unique_ptr<PgConn> c) {
  leased_.push_back(c.get());
  return Lease(shared_from_this(), std::move(c));
}

void Pool::release(std::unique_ptr<PgConn> c) {
  --in_use_;
  // A connection handed to a waiter that ended before leasing it comes back here without an entry,
  // so not finding it is normal.
  if (auto it = std::find(leased_.begin(), leased_.end(), c.get()); it != leased_.end()) {
    *it = leased_.back();
    leased_.pop_back();
  }
  if (closed_ || !c->reusable()) {
    c.reset();
    freeSlot();
    return;
  }
  if (!waiters_.empty()) {
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    // Passed on without becoming idle, so the connection counts as in use again before its new
    // owner runs.
    ++in_use_;
    w->conn = std::move(c);
    w->wake.try_send(0);
    return;
  }
  idle_.push_back(std::move(c));
}

task::Task<errors::Result<Pool::Lease>> Pool::acquire(const Ctx& ctx) {
  if (closed_) co_return kClosedPool;
  if (ctx.ended()) co_return ctx.error();
  bool open_new = false;
  // A newcomer queues behind existing waiters even if it could be served, which keeps the order of
  // arrival.
  if (waiters_.empty()) {
    while (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (c->usable()) {
        ++in_use_;
        co_return lease(std::move(c));
      }
    }
    if (opening_ + in_use_ + static_cast<int>(idle_.size()) < max_) {
      ++opening_;
      open_new = true;
    }
  }
  if (!open_new) {
    auto w = std::make_shared<Waiter>();
    waiters_.push_back(w);
    std::optional<task::Clock::duration> limit;
    if (ctx.deadline) limit = std::max(task::Clock::duration::zero(), *ctx.deadline - task::Clock::now());
    (void)co_await task::receive(w->wake, ctx.scope, limit);
    if (!w->conn && !w->slot) {
      std::erase(waiters_, w);
      co_return closed_ ? kClosedPool : ctx.error();
    }
    if (w->conn) {
      auto c = std::move(w->conn);
      if (closed_) {
        --in_use_;
        co_return kClosedPool;
      }
      if (ctx.ended()) {
        release(std::move(c));
        co_return ctx.error();
      }
      if (c->usable()) co_return lease(std::move(c));
      // Dropped by the server meanwhile: open a fresh one in its place.
      c.reset();
      // Both counters change together without suspending, so the total stays the same and no other
      // acquire can take the place.
      --in_use_;
      ++opening_;
    }
    if (ctx.ended()) {
      --opening_;
      freeSlot();
      co_return ctx.error();
    }
  }
  auto opened = co_await PgConn::open(params_, ctx, task::Clock::now() + settings_.dial_timeout);
  --opening_;
  if (!opened.ok()) {
    freeSlot();
    co_return opened.error();
  }
  // The pool may have closed during the wait; the new connection then ends with `opened`,
  // uncounted.
  if (closed_) co_return kClosedPool;
  ++in_use_;
  co_return lease(std::move(*opened));
}

}  // namespace dbHandler::detail
