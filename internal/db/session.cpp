/*
 * Runs queries on a single owned connection, each under its own time limit. Open connects and
 * wraps the connection; Query encodes the arguments, runs the statement and sorts the outcome.
 * Rows and server errors leave broken_ unset, while any other failed run sets it, and nothing
 * resets it.
 */
#include "internal/db/session.hpp"

#include "internal/db/detail/pgcodec.hpp"
#include "internal/db/detail/pgconn.hpp"

namespace db {

Session::Session(std::unique_ptr<detail::PgConn> conn) : conn_(std::move(conn)) {}

// Defined here, where PgConn is a complete type, as unique_ptr needs that to delete it.
Session::~Session() = default;

task::Task<errors::Result<std::unique_ptr<Session>>> Session::Open(const ConnectParams& cfg,
                                                                   const task::Scope& scope,
                                                                   std::chrono::milliseconds limit) {
  // Fixed once as a point in time, so the context and the opening share one limit.
  const auto deadline = task::Clock::now() + limit;
  detail::ConnectParams params{cfg.Address, std::to_string(cfg.Port), cfg.UserName, cfg.Password,
                               cfg.DbName};
  detail::Ctx ctx(scope, std::nullopt, deadline);
  auto opened = co_await detail::PgConn::open(params, ctx, deadline);
  if (!opened.ok()) co_return opened.error().wrap("db session " + cfg.Name);
  // Uses new because make_unique can't reach the private constructor.
  co_return std::unique_ptr<Session>(new Session(std::move(*opened)));
}

task::Task<errors::Result<Rows>> Session::Query(const task::Scope& scope, std::string text,
                                                loose::List args, std::chrono::milliseconds limit) {
  if (broken_ || conn_->broken()) {
    broken_ = true;
    co_return errors::make("db session: connection broken");
  }
  detail::Statement st;
  st.text = std::move(text);
  st.rows = true;
  // No other connection to cancel it from: a statement that outlives its limit gives the
  // session up.
  st.cancel_on_end = false;
  auto params = detail::encodeArgs(args);
  // Nothing has been sent yet, so arguments that can't be encoded leave the session usable.
  if (!params.ok()) co_return params.error();
  st.params = std::move(*params);
  detail::Ctx ctx(scope, std::nullopt, task::Clock::now() + limit);
  Settings settings;
  // Zero turns off the connection's cache of prepared statements.
  settings.statement_cache = 0;
  auto out = co_await conn_->run(st, ctx, settings);
  // Tested before the general failure check: an error reported by the server is returned without
  // giving the session up.
  if (out.failure == detail::Failure::server) co_return out.error;
  if (!out.ok()) {
    broken_ = true;
    co_return out.error.message.empty() ? errors::make("db session: connection lost") : out.error;
  }
  co_return std::move(out.rows);
}

}  // namespace db
