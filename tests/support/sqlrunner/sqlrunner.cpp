/*
 * Passes each statement with the handle, the runner's root scope and the time-out to the store's
 * guarded functions, and adds no error handling of its own.
 */
#include "tests/support/sqlrunner/sqlrunner.hpp"

namespace testsupport {

task::Task<errors::Result<std::int64_t>> HandleRunner::sqlExec(std::string stmt, loose::List args,
                                                            std::chrono::milliseconds timeout) {
  // Not a coroutine itself: it returns the store's task directly, and the caller awaits that.
  return store::guardedExec(*db_, root_, timeout, std::move(stmt), std::move(args));
}

task::Task<errors::Result<db::Rows>> HandleRunner::sqlQuery(std::string query, loose::List args,
                                                                std::chrono::milliseconds timeout) {
  return store::guardedQuery(*db_, root_, timeout, std::move(query), std::move(args));
}

task::Task<std::vector<errors::Result<db::Rows>>> HandleRunner::sqlQueries(
    std::vector<db::QueryText> queries, std::chrono::milliseconds timeout) {
  return store::guardedQueries(*db_, root_, timeout, std::move(queries));
}

}  // namespace testsupport
