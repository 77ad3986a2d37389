/*
 * Shares a bounded set of PostgreSQL connections among coroutines on one event loop. acquire takes
 * an idle connection, opens one or queues; the Lease it returns hands the connection to release,
 * which passes it to the first waiter, keeps it idle or destroys it. Connections being opened, in
 * use and idle count together against max_, and a place is counted before its waiter is woken.
 * Cancels run as tasks of their own that may exceed the bound, and closing completes once the last
 * Work is gone.
 */
#include "internal/db/detail/pgpool.hpp"

#include <algorithm>

namespace db::detail {

namespace {
const errors::Error kClosedPool = errors::make("closed pool");
}

// A moved-from lease holds null pointers, so a connection is given back once.
Pool::Lease::~Lease() {
  if (conn_ && pool_) pool_->release(std::move(conn_));
}

Pool::Work::Work(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) { ++pool_->working_; }

Pool::Work::~Work() {
  if (pool_ && --pool_->working_ == 0 && pool_->closed_) pool_->drained_.set();
}

Pool::Pool(ConnectParams params, int max, Settings settings)
    : params_(std::move(params)), max_(max), settings_(settings) {}

task::Task<> Pool::drained() const { co_await drained_.wait(); }

PoolStats Pool::stats() const {
  return PoolStats{opening_ + in_use_ + static_cast<int>(idle_.size()),
                   static_cast<int>(idle_.size()), in_use_, max_, answering_};
}

// closed_ is set first, so release destroys connections that come back from here on. Waiters woken
// with neither connection nor slot report a closed pool. With no Work left, no destructor would
// set drained_, so it is set here.
void Pool::close() {
  closed_ = true;
  idle_.clear();
  for (auto* c : leased_) c->interrupt();
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& w : waiters) w->wake.try_send(0);
  if (working_ == 0) drained_.set();
}

void Pool::freeSlot() {
  if (closed_ || waiters_.empty() || total() >= max_) return;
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
  if (auto it = std::find(leased_.begin(), leased_.end(), c.get()); it != leased_.end()) {
    *it = leased_.back();
    leased_.pop_back();
  }
  // Beyond the bound (a connection opened for a cancel): not kept.
  if (c->broken()) answering_ = false;
  // With max_ 4 and four other connections counted, a fifth arrives here with total() at 4 and is
  // destroyed.
  if (closed_ || !c->reusable() || total() >= max_) {
    c.reset();
    freeSlot();
    return;
  }
  if (!waiters_.empty()) {
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    // Counted before the waiter runs, so a newcomer cannot take the place in between.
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
  // A newcomer queues behind existing waiters instead of overtaking them.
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
    // The wait's own result is ignored: a handover may coincide with the context's end, and the
    // connection or slot must then be passed on, or its place would stay counted.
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
      // Handed over by a statement that has just finished on it: it has not sat idle, so the
      // check for a connection the server closed meanwhile (one more system call) is skipped.
      if (c->reusable()) co_return lease(std::move(c));
      // Broken meanwhile: open a fresh one in its place.
      c.reset();
      // Moves the place from one count to the other, leaving total() unchanged.
      --in_use_;
      ++opening_;
    }
    if (ctx.ended()) {
      --opening_;
      freeSlot();
      co_return ctx.error();
    }
  }
  auto opened = co_await open(ctx);
  --opening_;
  if (!opened.ok()) {
    freeSlot();
    co_return opened.error();
  }
  if (closed_) co_return kClosedPool;
  ++in_use_;
  co_return lease(std::move(*opened));
}

task::Task<errors::Result<std::unique_ptr<PgConn>>> Pool::open(const Ctx& ctx) {
  auto opened = co_await PgConn::open(params_, ctx, task::Clock::now() + settings_.dial_timeout);
  // A connection that could not be opened because the caller gave up says nothing of the server.
  if (opened.ok() || !ctx.ended()) answering_ = opened.ok();
  if (opened.ok()) {
    // The pool owns idle connections and each stores this callback, so a shared pointer here would
    // form a cycle.
    std::weak_ptr<Pool> pool = weak_from_this();
    (*opened)->setCanceller(
        [pool](int pid, task::Clock::time_point until) -> std::shared_ptr<CancelRequest> {
          auto p = pool.lock();
          if (!p) return nullptr;
          return p->cancelBackend(pid, until);
        });
  }
  co_return opened;
}

std::shared_ptr<CancelRequest> Pool::cancelBackend(int pid, task::Clock::time_point until) {
  auto req = std::make_shared<CancelRequest>();
  auto self = shared_from_this();
  // The Work is counted before the task starts, so closing waits for the cancel too.
  task::spawn("database cancel", runCancel(self, req, pid, until, Work(self)));
  return req;
}

task::Task<> Pool::runCancel(std::shared_ptr<Pool> self, std::shared_ptr<CancelRequest> req,
                             int pid, task::Clock::time_point until, Work work) {
  (void)work;
  auto scope = task::Scope::root();
  Ctx ctx(scope, std::nullopt, until);
  std::unique_ptr<PgConn> conn;
  while (!conn && !self->idle_.empty()) {
    auto c = std::move(self->idle_.back());
    self->idle_.pop_back();
    if (c->usable()) {
      conn = std::move(c);
    } else {
      c.reset();
      self->freeSlot();
    }
  }
  if (!conn) {
    // Not checked against max_: with 4 of 4 in use, total() becomes 5.
    ++self->opening_;
    auto opened = co_await self->open(ctx);
    --self->opening_;
    if (opened.ok()) {
      conn = std::move(*opened);
    } else {
      self->freeSlot();
    }
  }
  if (conn) {
    ++self->in_use_;
    // Built directly instead of through lease(), which keeps it out of leased_ and so out of reach
    // of close().
    Lease lease(self, std::move(conn));
    auto pid_param = encodeParam(loose::Value(std::int32_t{pid}));
    Statement st;
    st.text = "SELECT pg_cancel_backend($1)";
    st.params.push_back(*pid_param);
    st.rows = true;
    // Otherwise running out of time here would request a cancel of the cancel.
    st.cancel_on_end = false;
    auto r = co_await lease.conn().run(st, ctx, self->settings_);
    req->delivered =
        r.ok() && r.rows.size() == 1 && r.rows[0].size() == 1 && r.rows[0][0] == loose::Value(true);
  }
  // Reached without a connection too, with delivered still false; the lease has ended by now.
  req->done.set();
}

}  // namespace db::detail
