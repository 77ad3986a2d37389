// One libpq connection driven from the event loop: connecting, sending and reading results go
// through the connection's socket in non-blocking mode, so no event-loop thread ever waits inside
// libpq. A statement whose context ends is cancelled on the server (pg_cancel_backend over another
// connection of the pool, bounded by the cancel time-out) and its results are drained before the
// connection is given back. libpq's own PQcancel is not used: it opens a blocking connection
// without a time limit, which would hold a thread of the blocking pool while the host is
// unreachable.
#pragma once

#include <libpq-fe.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "internal/db/detail/pgcodec.hpp"
#include "internal/db/handle.hpp"
#include "internal/errors/errors.hpp"
#include "internal/task/task.hpp"

namespace db::detail {

// The cancellation context of one operation: a scope, optionally a second scope that ends it too
// (the handle's own, so that closing the handle ends every operation), and optionally a deadline.
// (Not an aggregate on purpose: g++ 12 mishandles brace-initialised aggregate temporaries inside
// co_await expressions, so operations take contexts built as named locals.)
struct Ctx {
  explicit Ctx(task::Scope s, std::optional<task::Scope> a = std::nullopt,
               std::optional<task::Clock::time_point> d = std::nullopt)
      : scope(std::move(s)), also(std::move(a)), deadline(d) {}
  task::Scope scope;
  std::optional<task::Scope> also;
  std::optional<task::Clock::time_point> deadline;

  [[nodiscard]] bool ended() const;
  // What an operation reports when this context ended it: deadline exceeded or canceled.
  [[nodiscard]] errors::Error error() const;
};

struct ConnectParams {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string dbname;
};

struct Statement {
  std::string text;
  std::vector<Param> params;
  // No arguments: sent in one piece with the simple protocol, so the text may hold several
  // statements (scripts). Otherwise the extended protocol with bound parameters.
  bool simple = false;
  // Collect the rows, requested in binary format and decoded into loose values.
  bool rows = false;
  // When the context ends first: cancel the statement on the server and drain it, or (false: a
  // statement of the cancelling itself) give the connection up at once.
  bool cancel_on_end = true;
};

// How a statement ended when it did not succeed.
enum class Failure {
  none,
  server,  // the server reported an error; `error.code` holds the SQLSTATE
  client,  // the connection failed (lost, refused, protocol error)
  ended,   // the context ended: cancelled or past its deadline
  decode,  // a column value could not be decoded
};

struct Outcome {
  Failure failure = Failure::none;
  errors::Error error;
  Rows rows;
  std::int64_t rows_affected = 0;  // from the command tag of the last result
  bool skipped = false;  // not run: an earlier statement of its pipeline failed
  [[nodiscard]] bool ok() const { return failure == Failure::none; }
};

// One request to cancel a statement on the server, as the pool runs it for a connection.
struct CancelRequest {
  task::Event done;        // set when the request has ended, delivered or not
  bool delivered = false;  // the server signalled the statement's backend
};
// Starts cancelling whatever the server process `backend_pid` runs, bounded by `until`.
using Canceller =
    std::function<std::shared_ptr<CancelRequest>(int backend_pid, task::Clock::time_point until)>;

class PgConn {
 public:
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;
  ~PgConn();

  // Opens a connection. Completes when the server accepted the login, refused it (the error
  // carries the server's SQLSTATE), the context ended, or `dial_deadline` passed.
  static task::Task<errors::Result<std::unique_ptr<PgConn>>> open(
      const ConnectParams& params, const Ctx& ctx, task::Clock::time_point dial_deadline);

  // Runs one statement. Completes when the server has finished it; when `ctx` ends first, the
  // statement is cancelled on the server and the call completes once the server has stopped it
  // (or after `settings.cancel_timeout`, when the connection is given up).
  task::Task<Outcome> run(const Statement& st, const Ctx& ctx, const Settings& settings);
  // Runs statements that do not depend on each other, with parameters, sent together and
  // answered together (one round trip instead of one each). Each outcome is the one its
  // statement would have had alone: a statement that the server skipped because an earlier one
  // failed, or that met a changed schema, runs again by itself. The statements share one
  // implicit transaction, so only reads are run this way, and at most one write, as the last:
  // its failure undoes nothing another statement reported.
  task::Task<std::vector<Outcome>> runPipeline(const std::vector<Statement>& sts, const Ctx& ctx,
                                               const Settings& settings);

  // The next notification after a LISTEN. Completes with it, with Failure::ended when `ctx`
  // ends, or with Failure::client when the connection fails.
  task::Task<Outcome> notification(const Ctx& ctx, Notification& out);

  // Non-blocking check of an idle connection: false when the server has closed it (a restart).
  bool usable();
  // False once the connection is broken or must not serve another statement.
  [[nodiscard]] bool reusable() const;
  // True once the connection has failed (lost, refused, protocol error).
  [[nodiscard]] bool broken() const { return broken_; }
  // Marks the connection as not to be reused (session state changed).
  void taint() { tainted_ = true; }
  // How a statement of this connection is cancelled on the server; without one, a statement whose
  // context ends gives the connection up.
  void setCanceller(Canceller c) { canceller_ = std::move(c); }
  // Ends the wait in progress on this connection (if any) and every later one, as if their
  // context had ended: the handle is closing. The connection is not reused.
  void interrupt();

 private:
  enum class Wait { ready, ended, failed };

  PgConn(PGconn* pg, task::Executor ex);
  // Watches the connection's current socket; `renew` re-registers it even when its number did not
  // change (while connecting, libpq may close a socket and open another under the same number).
  void syncSocket(bool renew = false);
  // Cancels the wait in progress on the socket: a scope of its context has ended.
  static void abortWait(void* self);
  // Waits for the socket, or for `ctx`'s scope (if any) to end, or for `deadline` (if any) to pass,
  // or for interrupt() when there is a context (a drain, without one, outlasts the interruption).
  // The second scope of a context is watched only with `watch_also` (while connecting): a
  // connection in use is interrupted by the closing pool instead. Without a deadline the wait is
  // the socket's alone, which the context's scopes cancel through their hooks.
  task::Task<Wait> waitSocket(bool write, const Ctx* ctx,
                              std::optional<task::Clock::time_point> deadline,
                              bool watch_also = false);
  // Cancels the statement in progress on the server; null when it cannot be (the connection is
  // broken, or no canceller): then the connection is given up.
  std::shared_ptr<CancelRequest> requestCancel(task::Clock::time_point until);
  errors::Error clientError() const;
  // One command: a statement sent as a kind (simple, with parameters, prepare, run prepared).
  struct Command {
    const Statement* st;
    int kind;
    const std::string* name;
    bool rows;
  };
  // Sends one command and reads every result it produces.
  task::Task<Outcome> exchange(const Statement& st, int kind, const std::string& name,
                               const Ctx& ctx, const Settings& settings, bool rows);
  // Sends the commands (more than one as a pipeline) and reads their results into `outs`.
  task::Task<> exchange(std::span<const Command> cmds, std::span<Outcome> outs, const Ctx& ctx,
                        const Settings& settings);
  bool send(const Command& c);
  // The name under which the statement is prepared on this connection, preparing it first when
  // needed; or the outcome of a failed preparation.
  task::Task<std::variant<std::string, Outcome>> prepared(const Statement& st, const Ctx& ctx,
                                                          const Settings& settings);
  // Drops the statement's prepared name after `r` found it stale (the server knows it no longer,
  // or its plan outlived a change of schema); a name the server still has is deallocated later.
  void forget(const Statement& st, const Outcome& r);

  PGconn* pg_;
  task::Executor ex_;
  std::optional<boost::asio::posix::stream_descriptor> sock_;
  int fd_ = -1;
  bool broken_ = false;
  bool tainted_ = false;
  bool interrupted_ = false;
  // A cancel was requested and not known to be delivered: it could still reach a later statement.
  bool cancel_pending_ = false;
  Canceller canceller_;

  // Prepared statements of this connection, most recently used first.
  struct Prepared {
    std::string name;
    std::size_t params = 0;
    std::list<std::string>::iterator lru;
  };
  std::unordered_map<std::string, Prepared> prepared_;
  std::list<std::string> lru_;
  std::vector<std::string> unneeded_;  // evicted names, deallocated before the next prepare
  unsigned long next_name_ = 0;
};

// Turns libpq's error text into the handle's form: trailing blanks removed and, for texts written
// with verbose error fields (login failures), the SQLSTATE moved out of the text into the code.
errors::Error libpqError(std::string_view text);

}  // namespace db::detail
