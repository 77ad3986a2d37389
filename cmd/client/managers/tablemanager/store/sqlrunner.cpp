#include "cmd/client/managers/tablemanager/store/sqlrunner.hpp"

namespace tablemanager {

task::Task<errors::Result<std::int64_t>> guardedExec(dbHandler::Dbi& db, const task::Scope& parent,
                                                     std::chrono::milliseconds timeout,
                                                     std::string stmt, loose::List args) {
  auto child = parent.child();
  auto stream = db.Exec(child, std::move(stmt), std::move(args));
  auto first = co_await task::receive(*stream, child, timeout);
  child.cancel();  // ends the statement if it still runs and gives its connection back
  switch (first.wake) {
    case task::Wake::done:
      if (first.value->Err) co_return first.value->Err->wrap("alert db script exec");
      co_return first.value->RowsAffected;
    case task::Wake::timed_out:
      co_return errors::make("alert db script exec timeout");
    case task::Wake::cancelled:
      co_return dbHandler::ErrCanceled.wrap("alert db script exec");
    case task::Wake::closed:
    default:
      co_return errors::make("alert db script exec: result stream closed without a result");
  }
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
