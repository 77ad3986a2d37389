// The connection pool of one handle: at most `max` connections (being opened, in use or idle).
// An idle connection is checked before it is handed out again, so a connection that the server
// closed (a restart) is dropped and replaced by a fresh one instead of failing a statement.
// Runs on the event loop only; no lock.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "internal/dbHandler/dbtypes.hpp"
#include "internal/dbHandler/detail/pgconn.hpp"

namespace dbHandler::detail {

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

  Pool(ConnectParams params, int max, Settings settings);

  // Completes with a connection once one is free (or could be opened), or with an error when the
  // context ends first, the pool is closed, or opening a connection failed.
  task::Task<errors::Result<Lease>> acquire(const Ctx& ctx);
  // Closes the idle connections and refuses further acquires; the operations on connections in
  // use end as if cancelled, and those connections are closed when they come back.
  void close();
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

  ConnectParams params_;
  int max_;
  Settings settings_;
  int opening_ = 0;
  int in_use_ = 0;
  bool closed_ = false;
  std::vector<std::unique_ptr<PgConn>> idle_;
  std::vector<PgConn*> leased_;  // connections in use, interrupted when the pool closes
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace dbHandler::detail
