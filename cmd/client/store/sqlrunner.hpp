// The two guarded primitives through which the alert store runs every statement and query on the
// alerts database. The table manager implements them (child scope of its own, a time-out per
// call); tests implement them over a database handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/db/handle.hpp"
#include "internal/errors/errors.hpp"
#include "internal/loose/loose.hpp"
#include "internal/task/task.hpp"

namespace store {

class SqlRunner {
 public:
  virtual ~SqlRunner() = default;
  // Runs a statement with its arguments bound to $1, $2, ...; completes with the first item of its
  // result stream: the number of rows the statement changed, "alert db script exec: %v", or
  // "alert db script exec timeout" once `timeout` passed (the statement is then cancelled). Runs on
  // the event loop.
  virtual task::Task<errors::Result<std::int64_t>> sqlExec(std::string stmt, loose::List args,
                                                           std::chrono::milliseconds timeout) = 0;
  // Runs a query and completes with its rows or its error, or with "query timeout" once `timeout`
  // passed (the query is cancelled and has ended by then). Runs on the event loop.
  virtual task::Task<errors::Result<db::Rows>> sqlQuery(
      std::string query, loose::List args, std::chrono::milliseconds timeout) = 0;
  // Runs queries that do not depend on each other, each completing as sqlQuery would (a statement,
  // QueryText::statement, as sqlExec would, without its row count); `timeout` bounds the whole
  // set. This implementation runs them one after another.
  virtual task::Task<std::vector<errors::Result<db::Rows>>> sqlQueries(
      std::vector<db::QueryText> queries, std::chrono::milliseconds timeout);
};

// The two primitives over a database handle, each call in a child scope of `parent` (cancelling
// `parent` cancels the call): what every SqlRunner runs. guardedQuery cancels the query at the
// time-out and returns once it has ended.
task::Task<errors::Result<std::int64_t>> guardedExec(db::Handle& db, const task::Scope& parent,
                                                     std::chrono::milliseconds timeout,
                                                     std::string stmt, loose::List args);
task::Task<errors::Result<db::Rows>> guardedQuery(db::Handle& db, const task::Scope& parent,
                                                         std::chrono::milliseconds timeout, std::string query,
                                                         loose::List args);
// The queries sent together on one connection, as one guardedQuery with one time-out.
task::Task<std::vector<errors::Result<db::Rows>>> guardedQueries(
    db::Handle& db, const task::Scope& parent, std::chrono::milliseconds timeout,
    std::vector<db::QueryText> queries);

}  // namespace store
