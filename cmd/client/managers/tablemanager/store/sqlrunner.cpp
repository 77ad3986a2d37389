#include "cmd/client/managers/tablemanager/store/sqlrunner.hpp"

namespace tablemanager {

task::Task<errors::Result<std::int64_t>> guardedExec(dbHandler::Dbi& db, const task::Scope& parent,
                                                     std::chrono::milliseconds timeout,
                                                     std::string stmt, loose::List args) {
  // As a query: the time-out cancels the statement's own scope, and the call returns once the
  // statement has ended and its connection is given back.
  auto child = parent.child();
  boost::asio::steady_timer deadline(co_await boost::asio::this_coro::executor, timeout);
  deadline.async_wait([child](boost::system::error_code ec) {
    if (!ec) child.cancel();
  });
  auto first = co_await db.ExecOnce(child, std::move(stmt), std::move(args));
  deadline.cancel();
  if (!first.Err) co_return first.RowsAffected;
  if (parent.cancelled()) co_return dbHandler::ErrCanceled.wrap("alert db script exec");
  if (child.cancelled()) co_return errors::make("alert db script exec timeout");
  co_return first.Err->wrap("alert db script exec");
}

task::Task<errors::Result<dbHandler::Rows>> guardedQuery(dbHandler::Dbi& db, const task::Scope& parent,
                                                         std::chrono::milliseconds timeout, std::string query,
                                                         loose::List args) {
  // The time-out cancels the query's own scope; the query then ends on the server and completes,
  // so no query outlives its call. A plain timer handler costs far less per query than a task of
  // its own racing a queue against a timer.
  auto child = parent.child();
  boost::asio::steady_timer deadline(co_await boost::asio::this_coro::executor, timeout);
  deadline.async_wait([child](boost::system::error_code ec) {
    if (!ec) child.cancel();
  });
  auto result = co_await db.Query(child, std::move(query), std::move(args));
  deadline.cancel();
  // A query that succeeded as its time ran out keeps its rows; one that failed after the timer
  // (and not its caller) cancelled it timed out.
  if (!result && child.cancelled() && !parent.cancelled()) co_return errors::make("query timeout");
  co_return result;
}

}  // namespace tablemanager
