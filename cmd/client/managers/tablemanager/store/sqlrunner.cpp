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
  struct Outcome {
    std::optional<errors::Result<dbHandler::Rows>> result;
    task::Queue<int> done{1};
  };
  auto child = parent.child();
  auto outcome = std::make_shared<Outcome>();
  auto run = [](dbHandler::Dbi& db, task::Scope child, std::string query, loose::List args,
                std::shared_ptr<Outcome> outcome) -> task::Task<> {
    outcome->result.emplace(co_await db.Query(child, std::move(query), std::move(args)));
    outcome->done.try_send(0);
  };
  // The query runs in a task of its own so that this call can stop waiting at the time-out; it
  // still waits for that task, so no query outlives its call.
  task::spawn(run(db, child, std::move(query), std::move(args), outcome));
  auto finished = co_await task::receive(outcome->done, task::Scope::root(), timeout);
  child.cancel();
  if (finished.wake == task::Wake::done) co_return std::move(*outcome->result);
  (void)co_await outcome->done.receive();
  co_return errors::make("query timeout");
}

}  // namespace tablemanager
