// The database handle interface and the records that travel through it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/db/error.hpp"
#include "internal/db/settings.hpp"
#include "internal/errors/errors.hpp"
#include "internal/loose/loose.hpp"
#include "internal/task/task.hpp"

namespace db {

using Row = loose::List;
using Rows = std::vector<Row>;

// One database notification received in notification mode.
struct Notification {
  std::string Channel;
  std::string Payload;
  std::uint32_t PID = 0;
  bool operator==(const Notification&) const = default;
};

// One item of an Exec result stream: an error, the text "complete", or a notification.
struct ExecItem {
  std::optional<errors::Error> Err;
  std::variant<std::monostate, std::string, Notification> Data;
  std::int64_t RowsAffected = 0;  // rows the statement changed (its command tag), set with "complete"
};

// The result stream of one Exec call: read until it is closed.
using ExecStream = std::shared_ptr<task::Queue<ExecItem>>;

struct PoolStats {
  int total = 0;  // being opened + in use + idle
  int idle = 0;
  int used = 0;
  int max = 0;
  // The last connection opened succeeded, and none has broken since.
  bool answering = false;
};

// One query of a set run together: its text and the arguments bound to $1, $2, ...
struct QueryText {
  std::string text;
  loose::List args;
  // Run as ExecOnce would run a statement with arguments (an INSERT): no rows collected, a failure
  // worded as ExecOnce's.
  bool statement = false;
};

// A database handle. Every operation runs on the event loop and is called from its coroutines.
class Handle {
 public:
  virtual ~Handle() = default;

  // Opens the pool on first use and tests a connection (up to the configured attempts).
  // Completes after the test succeeded, was refused as a login failure (ErrNoConnect), or the
  // last attempt failed.
  virtual task::Task<errors::Status> Connect() = 0;
  // Undoes one Connect; the last one cancels everything running on the handle and closes the pool.
  virtual errors::Status Disconnect() = 0;
  // After the Disconnect that closed the handle: completes once every statement and query that
  // ran on it has ended (cancelled on the server, drained or given up) and its connection is
  // closed. Completes at once while the handle is open, or when it never opened its pool.
  virtual task::Task<> WaitClosed() = 0;
  // Runs a statement in the background and returns its result stream at once. The stream carries
  // one item ("complete" or an error), or notifications after a LISTEN, and is closed after `ctx`
  // is cancelled or the handle closed; until then the statement's pooled connection stays held.
  // Cancelling `ctx` cancels the statement on the server if it still runs. A text without
  // arguments runs in the simple protocol and may hold a script; since a script may change the
  // session (search_path, prepared statements, temporary tables), its connection is closed
  // afterwards instead of serving another statement.
  virtual ExecStream Exec(const task::Scope& ctx, std::string stmt, loose::List args) = 0;
  // Exec for a caller that reads only the first item: completes with it once the statement has
  // ended, its connection given back (a statement whose `ctx` is cancelled is cancelled on the
  // server first). This implementation reads Exec's stream; a handle may run it more directly.
  virtual task::Task<ExecItem> ExecOnce(const task::Scope& ctx, std::string stmt,
                                             loose::List args);
  virtual std::string GetCfgName() const = 0;
  // Runs a query and collects all its rows. Completes with the rows or an error; cancelling
  // `ctx` cancels the query on the server and completes once the server has stopped it.
  virtual task::Task<errors::Result<Rows>> Query(const task::Scope& ctx, std::string query,
                                                 loose::List args) = 0;
  // Runs queries that do not depend on each other, each completing as Query would, and at most
  // one statement (QueryText::statement), as the last, completing as ExecOnce would. This
  // implementation runs them one after another; a handle may send them together, in one
  // transaction (its statement last, so that a failure of the statement undoes nothing another
  // reported, and a failure before it leaves it to run alone).
  virtual task::Task<std::vector<errors::Result<Rows>>> Queries(const task::Scope& ctx,
                                                                std::vector<QueryText> queries);
};

}  // namespace db
