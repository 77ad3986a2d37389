// The connection pool of one handle: at most `max` connections (being opened, in use or idle).
// An idle connection is checked before it is handed out again, so a connection that the server
// closed (a restart) is dropped and replaced by a fresh one instead of failing a statement.
// Cancelling a statement takes one more connection for a moment (an idle one, or one opened
// beyond the bound, since the statement itself may hold the last place).
// Runs on the event loop only; no lock.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "internal/db/detail/pgconn.hpp"
#include "internal/db/handle.hpp"

namespace db::detail {

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // A connection taken from the pool; given back when the lease ends.
  class Lease {
   public:
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<PgConn> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();
    PgConn& conn() { return *conn_; }

   private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<PgConn> conn_;
  };

  // One task of the handle that may use the pool (a statement, a query, a cancel): counted, so
  // that closing can wait for the last one.
  class Work {
   public:
    explicit Work(std::shared_ptr<Pool> pool);
    Work(Work&& o) noexcept : pool_(std::move(o.pool_)) {}
    Work& operator=(Work&&) = delete;
    Work(const Work&) = delete;
    ~Work();

   private:
    std::shared_ptr<Pool> pool_;
  };

  Pool(ConnectParams params, int max, Settings settings);

  // Completes with a connection once one is free (or could be opened), or with an error when the
  // context ends first, the pool is closed, or opening a connection failed.
  task::Task<errors::Result<Lease>> acquire(const Ctx& ctx);
  // Closes the idle connections and refuses further acquires; the operations on connections in
  // use end as if cancelled, and those connections are closed when they come back.
  void close();
  [[nodiscard]] bool closed() const { return closed_; }
  // After close: completes when no Work is left.
  task::Task<> drained() const;
  [[nodiscard]] PoolStats stats() const;
  [[nodiscard]] const Settings& settings() const { return settings_; }

 private:
  // An acquire waiting for a connection: it is handed either a connection given back, or a slot
  // (already counted as opening) in which to open a new one.
  struct Waiter {
    task::Queue<int> wake{1};
    std::unique_ptr<PgConn> conn;
    bool slot = false;
  };

  void release(std::unique_ptr<PgConn> c);
  Lease lease(std::unique_ptr<PgConn> c);
  // Hands a free slot to the longest waiter, or keeps it.
  void freeSlot();
  [[nodiscard]] int total() const { return opening_ + in_use_ + static_cast<int>(idle_.size()); }
  // Opens a connection and gives it the pool's way of cancelling its statements.
  task::Task<errors::Result<std::unique_ptr<PgConn>>> open(const Ctx& ctx);
  std::shared_ptr<CancelRequest> cancelBackend(int pid, task::Clock::time_point until);
  // Runs pg_cancel_backend on an idle connection or on one opened for it, also while the pool
  // closes; the connection is not interrupted by close (its context bounds it).
  static task::Task<> runCancel(std::shared_ptr<Pool> self, std::shared_ptr<CancelRequest> req,
                                int pid, task::Clock::time_point until, Work work);

  ConnectParams params_;
  int max_;
  Settings settings_;
  int opening_ = 0;
  int in_use_ = 0;
  bool closed_ = false;
  // Whether the server answered: set by each connection opened or not, cleared by one broken.
  bool answering_ = false;
  int working_ = 0;      // Work in progress
  task::Event drained_;  // set once closed with no Work left
  std::vector<std::unique_ptr<PgConn>> idle_;
  std::vector<PgConn*> leased_;  // connections in use, interrupted when the pool closes
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace db::detail
