#include "cmd/client/store/sqlrunner.hpp"

namespace store {

namespace {

// A child scope of the caller's that the time-out cancels: the call run in it is cancelled on the
// server and has ended, its connection given back, by the time it completes.
class TimedScope {
 public:
  TimedScope(const task::Scope& parent, std::chrono::milliseconds timeout, const task::Executor& ex)
      : parent_(parent), child_(parent.child()), timer_(ex, timeout) {
    // A plain timer handler costs far less per call than a task of its own racing the call.
    timer_.async_wait([child = child_](boost::system::error_code ec) {
      if (!ec) child.cancel();
    });
  }
  TimedScope(const TimedScope&) = delete;
  TimedScope& operator=(const TimedScope&) = delete;
  ~TimedScope() { timer_.cancel(); }

  [[nodiscard]] const task::Scope& scope() const { return child_; }
  // The time-out, and not the caller, ended the call.
  [[nodiscard]] bool timedOut() const { return child_.cancelled() && !parent_.cancelled(); }

 private:
  const task::Scope& parent_;
  task::Scope child_;
  boost::asio::steady_timer timer_;
};

// A statement's failure as the runner words it: cancelled by the caller, timed out, or the
// handle's error.
errors::Error execFailure(const errors::Error& e, const task::Scope& parent, const TimedScope& timed) {
  if (parent.cancelled()) return db::ErrCanceled.wrap("alert db script exec");
  if (timed.timedOut()) return errors::make("alert db script exec timeout");
  return e.wrap("alert db script exec");
}

}  // namespace

task::Task<std::vector<errors::Result<db::Rows>>> SqlRunner::sqlQueries(
    std::vector<db::QueryText> queries, std::chrono::milliseconds timeout) {
  std::vector<errors::Result<db::Rows>> out;
  out.reserve(queries.size());
  for (auto& q : queries) {
    if (!q.statement) {
      out.push_back(co_await sqlQuery(std::move(q.text), std::move(q.args), timeout));
      continue;
    }
    auto ran = co_await sqlExec(std::move(q.text), std::move(q.args), timeout);
    if (ran) {
      out.emplace_back(db::Rows{});
    } else {
      out.push_back(std::move(ran.error()));
    }
  }
  co_return out;
}

task::Task<errors::Result<std::int64_t>> guardedExec(db::Handle& db, const task::Scope& parent,
                                                     std::chrono::milliseconds timeout,
                                                     std::string stmt, loose::List args) {
  TimedScope timed(parent, timeout, co_await boost::asio::this_coro::executor);
  auto first = co_await db.ExecOnce(timed.scope(), std::move(stmt), std::move(args));
  if (!first.Err) co_return first.RowsAffected;
  co_return execFailure(*first.Err, parent, timed);
}

task::Task<errors::Result<db::Rows>> guardedQuery(db::Handle& db, const task::Scope& parent,
                                                         std::chrono::milliseconds timeout, std::string query,
                                                         loose::List args) {
  TimedScope timed(parent, timeout, co_await boost::asio::this_coro::executor);
  auto result = co_await db.Query(timed.scope(), std::move(query), std::move(args));
  // A query that succeeded as its time ran out keeps its rows; one that failed after the timer
  // (and not its caller) cancelled it timed out.
  if (!result && timed.timedOut()) co_return errors::make("query timeout");
  co_return result;
}

task::Task<std::vector<errors::Result<db::Rows>>> guardedQueries(
    db::Handle& db, const task::Scope& parent, std::chrono::milliseconds timeout,
    std::vector<db::QueryText> queries) {
  TimedScope timed(parent, timeout, co_await boost::asio::this_coro::executor);
  std::vector<bool> statements;
  statements.reserve(queries.size());
  for (const auto& q : queries) statements.push_back(q.statement);
  auto results = co_await db.Queries(timed.scope(), std::move(queries));
  for (std::size_t i = 0; i < results.size(); ++i) {
    auto& r = results[i];
    if (r) continue;
    if (statements[i]) {
      r = execFailure(r.error(), parent, timed);
    } else if (timed.timedOut()) {
      r = errors::make("query timeout");
    }
  }
  co_return results;
}

}  // namespace store
