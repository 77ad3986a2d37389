/*
 * Runs each call on the shared handle in a child scope of root_ and hands failures and time-outs
 * back as error values. An exec waits on the stream that the handle returns, while a query runs in
 * a spawned coroutine that reports through a shared QueryState, so that the caller can put a time
 * limit on it from outside.
 */
#include "tests/support/sqlrunner/dbirunner.hpp"

namespace testsupport {

task::Task<errors::Status> DbiRunner::sqlExec(std::string stmt, loose::List args,
                                              std::chrono::milliseconds timeout) {
  auto child = root_.child();
  auto stream = db_->Exec(child, std::move(stmt), std::move(args));
  // Only the first item of the stream decides the outcome. The child is cancelled before that item
  // is examined, so every return below leaves the scope cancelled.
  auto first = co_await task::receive(*stream, child, task::Clock::duration(timeout));
  child.cancel();
  switch (first.wake) {
    case task::Wake::done:
      if (first.value->Err) co_return first.value->Err->wrap("alert db script exec");
      co_return errors::Status{};
    case task::Wake::timed_out:
      co_return errors::make("alert db script exec timeout");
    case task::Wake::closed:
      co_return dbHandler::ErrDbiClosed.wrap("alert db script exec");
    default:
      co_return dbHandler::ErrCanceled.wrap("alert db script exec");
  }
}

namespace {
struct QueryState {
  std::optional<errors::Result<dbHandler::Rows>> result;
  // Room for one item, so the single try_send succeeds even when nobody is waiting at that moment.
  task::Queue<bool> done{1};
};

task::Task<> runQuery(std::shared_ptr<dbHandler::Dbi> db, task::Scope ctx, std::string query,
                      loose::List args, std::shared_ptr<QueryState> state) {
  auto r = co_await db->Query(ctx, std::move(query), std::move(args));
  // The result must be in place before done is signalled, because the waiter reads it as soon as
  // it wakes.
  state->result.emplace(std::move(r));
  state->done.try_send(true);
}
}  // namespace

task::Task<errors::Result<dbHandler::Rows>> DbiRunner::sqlQuery(std::string query, loose::List args,
                                                                std::chrono::milliseconds timeout) {
  auto child = root_.child();
  auto state = std::make_shared<QueryState>();
  task::spawn(runQuery(db_, child, std::move(query), std::move(args), state));
  // This scope is never cancelled, so the wait ends on the query's own signal or on the time-out.
  auto never = task::Scope::root();
  auto waited = co_await task::receive(state->done, never, task::Clock::duration(timeout));
  child.cancel();
  if (waited.wake != task::Wake::done) {
    // After a time-out the cancelled query is still awaited, without a limit, so that it does not
    // outlive this call. Its late result is dropped, even a good one.
    co_await state->done.receive();
    co_return errors::make("query timeout");
  }
  co_return std::move(*state->result);
}

}  // namespace testsupport
