// A database session of its own, outside every pool: for state that lives as long as the
// session and must not be shared with other statements (a session-level advisory lock).
//
// One libpq connection driven from the event loop like the pool's. A query that does not end
// within its limit, or whose scope ends, gives the session up (nothing is cancelled on the
// server: closing the connection ends the server process and everything it held); the session
// is broken from then on and only closing it is left. Event loop only.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/db/handle.hpp"
#include "internal/db/pg_handle.hpp"
#include "internal/errors/errors.hpp"
#include "internal/task/task.hpp"

namespace db {

namespace detail {
class PgConn;
}

class Session {
 public:
  // Opens a session to the database that `cfg` names (a handle's configuration). Completes when
  // the server accepted it, refused it, `scope` ended, or `limit` passed.
  static task::Task<errors::Result<std::unique_ptr<Session>>> Open(const ConnectParams& cfg,
                                                                   const task::Scope& scope,
                                                                   std::chrono::milliseconds limit);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs a query with its arguments bound to $1, $2, ... and collects its rows. Completes with
  // them, with the server's error, or with an error when the connection failed, `scope` ended
  // or `limit` passed (the session is then broken).
  task::Task<errors::Result<Rows>> Query(const task::Scope& scope, std::string text, loose::List args,
                                         std::chrono::milliseconds limit);
  // True once the connection failed or a query was given up.
  [[nodiscard]] bool broken() const { return broken_; }

 private:
  explicit Session(std::unique_ptr<detail::PgConn> conn);
  std::unique_ptr<detail::PgConn> conn_;
  bool broken_ = false;
};

}  // namespace db
