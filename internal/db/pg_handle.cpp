#include "internal/db/pg_handle.hpp"

#include <boost/asio/experimental/parallel_group.hpp>
#include <charconv>
#include <climits>

#include "internal/db/detail/pgcodec.hpp"
#include "internal/db/detail/pgconn.hpp"
#include "internal/db/detail/pgpool.hpp"
#include "internal/logging/logging.hpp"

namespace db {

const errors::Error ErrNoConnect = errors::make("connection failed", "ErrNoConnect");
const errors::Error ErrHandleClosed = errors::make("database closed", "ErrDbiClosed");
const errors::Error ErrCanceled = errors::make("context canceled", "context.Canceled");
const errors::Error ErrDeadline = errors::make("context deadline exceeded", "context.DeadlineExceeded");

std::string ServerError::str() const {
  return Severity + ": " + Message + " (SQLSTATE " + Code + ")";
}

namespace {


// A decimal integer as Go's Atoi reads it (optional sign, digits only); 0 for anything else.
int decimal(const std::string& text) {
  std::string_view s = text;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return 0;
  if (v > INT_MAX || v < INT_MIN) return 0;
  return static_cast<int>(v);
}

bool isListen(const std::string& stmt) {
  auto word = stmt.substr(0, stmt.find(' '));
  if (word.size() != 6) return false;
  for (std::size_t i = 0; i < 6; ++i) {
    if (std::tolower(static_cast<unsigned char>(word[i])) != "listen"[i]) return false;
  }
  return true;
}


// Completes when either scope is cancelled.
task::Task<> eitherCancelled(const task::Scope& a, const task::Scope& b) {
  if (a.cancelled() || b.cancelled()) co_return;
  (void)co_await boost::asio::experimental::make_parallel_group(
      a.flag().timer.async_wait(boost::asio::deferred),
      b.flag().timer.async_wait(boost::asio::deferred))
      .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
}

// Hands a notification to the stream, waiting for room while the caller reads; gives up when the
// caller's or the handle's scope ends first.
task::Task<> deliver(ExecStream& stream, ExecItem item, const task::Scope& caller,
                     const task::Scope& handle) {
  if (caller.cancelled() || handle.cancelled()) co_return;
  (void)co_await boost::asio::experimental::make_parallel_group(
      stream->channel().async_send(boost::system::error_code{}, std::move(item),
                                   boost::asio::deferred),
      caller.flag().timer.async_wait(boost::asio::deferred),
      handle.flag().timer.async_wait(boost::asio::deferred))
      .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
}

// The statement as a connection runs it: arguments encoded, a text without them in the simple
// protocol. The text is taken only when the arguments could be encoded.
errors::Result<detail::Statement> statementOf(std::string& text, const loose::List& args) {
  auto params = detail::encodeArgs(args);
  if (!params.ok()) return params.error();
  detail::Statement st;
  st.text = std::move(text);
  st.simple = args.empty();
  st.params = std::move(*params);
  return st;
}

// The statement of a query: its rows collected in binary form, its arguments encoded.
errors::Result<detail::Statement> queryOf(const std::string& text, const loose::List& args) {
  auto params = detail::encodeArgs(args);
  if (!params.ok()) return params.error();
  detail::Statement st;
  st.text = text;
  st.rows = true;
  st.params = std::move(*params);
  return st;
}

// The outcome of a statement that failed before it reached the server.
detail::Outcome clientFailure(errors::Error e) {
  detail::Outcome r;
  r.failure = detail::Failure::client;
  r.error = std::move(e);
  return r;
}

ExecItem execError(const std::string& stmt, const errors::Error& e) {
  return ExecItem{errors::make("exec error: " + e.message + "\ncmd: " + stmt, e.code), {}};
}

// One Exec call: takes a connection, runs the statement on it and delivers the single item, or the
// notifications after a LISTEN, then holds the connection until the caller's context ends or the
// handle closes. The statement ends with the caller's context or with the handle's, whichever ends
// first; acquiring ends with the caller too, so a caller that gives up while the pool is exhausted
// never has its statement run later.
// Seconds since `start`, for the handle's timings.
double since(task::Clock::time_point start) {
  return std::chrono::duration<double>(task::Clock::now() - start).count();
}

task::Task<> runExec(std::shared_ptr<detail::Pool> pool, detail::Pool::Work work,
                     task::Scope handle, task::Scope caller, std::string stmt, loose::List args,
                     ExecStream stream, std::shared_ptr<Timings> timings) {
  (void)work;
  const auto start = task::Clock::now();
  detail::Ctx ctx(caller, handle);
  auto acquired = co_await pool->acquire(ctx);
  if (!acquired.ok()) {
    stream->try_send(ExecItem{errors::make("acquire error " + acquired.error().message, acquired.error().code), {}});
    stream->close();
    co_return;
  }
  std::optional<detail::Pool::Lease> lease(std::move(*acquired));
  auto& conn = lease->conn();
  detail::Outcome r;
  std::string text = stmt;
  auto st = statementOf(text, args);
  if (!st.ok()) {
    r = clientFailure(st.error());
  } else {
    r = co_await conn.run(*st, ctx, pool->settings());
  }
  // A script may have changed the session (search_path, PREPARE, temporary tables), whether or not
  // it got to its end: the connection serves no other statement. (DISCARD ALL would also drop the
  // statements the connection keeps prepared.)
  if (args.empty()) conn.taint();
  if (!isListen(stmt)) timings->statements.observe(since(start));
  if (!r.ok()) {
    stream->try_send(execError(stmt, r.error));
  } else if (!isListen(stmt)) {
    stream->try_send(ExecItem{std::nullopt, std::string("complete"), r.rows_affected});
  } else {
    conn.taint();  // it keeps listening: never hand it to another statement
    for (;;) {
      Notification n;
      auto w = co_await conn.notification(ctx, n);
      if (w.ok()) {
        // A notification the caller can no longer take is dropped, so that the connection is
        // always given back.
        ExecItem item{std::nullopt, std::move(n)};
        co_await deliver(stream, std::move(item), caller, handle);
        continue;
      }
      if (handle.cancelled()) {
        stream->try_send(ExecItem{ErrHandleClosed, {}});
      } else if (!caller.cancelled()) {
        stream->try_send(ExecItem{errors::make("notification error: " + w.error.message, w.error.code), {}});
      }
      break;
    }
  }
  co_await eitherCancelled(caller, handle);
  lease.reset();
  stream->close();
}

}  // namespace

PgHandle::PgHandle(Settings settings) : settings_(settings) {
  settings_.result_stream_capacity = std::max<std::size_t>(1, settings_.result_stream_capacity);
}

PgHandle::~PgHandle() {
  if (ctx_) ctx_->cancel();
}

errors::Status PgHandle::Config(const DBConfig& c) {
  cfg_.Name = c.Name;
  cfg_.Address = c.Addr;
  cfg_.Port = decimal(c.Port);
  struct Key {
    const char* name;
    std::string* target;
  };
  for (auto [name, target] : {Key{"user", &cfg_.UserName}, Key{"password", &cfg_.Password},
                              Key{"db", &cfg_.DbName}}) {
    auto it = c.Config.find(name);
    if (it == c.Config.end()) return errors::make(std::string("config key \"") + name + "\" not found");
    if (!it->second.is_string()) return errors::make(std::string("config key \"") + name + "\" is not text");
    *target = it->second.get<std::string>();
  }
  cfg_.MaxConn = 8;
  if (auto it = c.Config.find("max_connections"); it != c.Config.end()) {
    const auto& v = it->second;
    if (v.is_string()) {
      cfg_.MaxConn = decimal(v.get<std::string>());
    } else if (v.is_number_integer()) {
      auto n = v.get<long long>();
      cfg_.MaxConn = n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
    }
  }
  logging::plain("db " + cfg_.Name + ":" + cfg_.DbName + " configured\n");
  return {};
}

bool PgHandle::isAuthError(const errors::Error& err) {
  return err.code == "28000" || err.code == "28P01";
}

std::string PgHandle::GetCfgName() const { return cfg_.Name + ":" + cfg_.DbName; }

std::string PgHandle::maskedUrl() const {
  return "postgres://" + cfg_.UserName + ":xxxxx@" + cfg_.Address + ":" + std::to_string(cfg_.Port) +
         "/" + cfg_.DbName + "?sslmode=disable&pool_max_conns=" + std::to_string(cfg_.MaxConn);
}

PoolStats PgHandle::poolStats() const { return pool_ ? pool_->stats() : PoolStats{}; }

task::Task<errors::Status> PgHandle::Connect() {
  logging::print("connecting to postgres " + GetCfgName() + "\n ");
  if (!pg_once_) {
    pg_once_ = true;
    ctx_ = task::Scope::root();
    std::optional<errors::Error> refused;
    if (cfg_.MaxConn < 1) {
      refused = errors::make("cannot parse `" + maskedUrl() + "`: pool_max_conns too small: " +
                             std::to_string(cfg_.MaxConn));
    } else if (cfg_.Port < 1 || cfg_.Port > 65535) {
      refused = errors::make("cannot parse `" + maskedUrl() + "`: invalid port " + std::to_string(cfg_.Port));
    } else {
      pool_ = std::make_shared<detail::Pool>(
          detail::ConnectParams{cfg_.Address, std::to_string(cfg_.Port), cfg_.UserName, cfg_.Password,
                                cfg_.DbName},
          cfg_.MaxConn, settings_);
    }
    logging::print("psql url: " + maskedUrl() + "\n");
    if (refused) {
      logging::plain("unable to create connection pool for " + GetCfgName() + ": " + refused->message);
      co_return *refused;
    }
  }
  if (!pool_) co_return errors::make("db pool for " + cfg_.Name + " failed to initialize");

  std::string last;
  for (int attempt = 0; attempt < settings_.connect_attempts; ++attempt) {
    logging::print("Connection attempt " + std::to_string(attempt) + " to db " + cfg_.Name + " ...\n");
    auto test = ctx_->child();
    detail::Ctx ctx(test, std::nullopt, task::Clock::now() + settings_.attempt_timeout);
    const loose::List none;
    auto r = co_await query(ctx, "SELECT 1", none);
    test.cancel();
    if (r.ok()) {
      logging::print("success!\n");
      ++connections_;
      co_return errors::Status{};
    }
    last = "db " + GetCfgName() + " connection test failed: " + r.error().message;
    if (isAuthError(r.error())) co_return ErrNoConnect;
    (void)co_await task::sleep(*ctx_, settings_.retry_wait);
  }
  co_return DBError{std::nullopt, last}.error();
}

errors::Status PgHandle::Disconnect() {
  if (connections_ <= 0) return {};
  logging::plain(GetCfgName() + " connections: " + std::to_string(connections_) + "\n");
  if (connections_ > 2) {
    --connections_;
    return {};
  }
  --connections_;
  if (ctx_) ctx_->cancel();
  logging::plain("postgres context canceled\n");
  printPoolStats(poolStats());
  if (pool_) pool_->close();
  logging::plain("postgres closed\n");
  return {};
}

task::Task<> PgHandle::WaitClosed() {
  if (!pool_ || !pool_->closed()) co_return;
  auto pool = pool_;
  co_await pool->drained();
}

ExecStream PgHandle::Exec(const task::Scope& ctx, std::string stmt, loose::List args) {
  auto stream = std::make_shared<task::Queue<ExecItem>>(settings_.result_stream_capacity);
  if (!pool_ || !ctx_) {
    stream->try_send(ExecItem{errors::make("acquire error db pool for " + cfg_.Name + " not initialized"), {}});
    stream->close();
    return stream;
  }
  task::spawn("database statement", runExec(pool_, detail::Pool::Work(pool_), *ctx_, ctx, std::move(stmt),
                      std::move(args), stream, timings_));
  return stream;
}

task::Task<ExecItem> PgHandle::ExecOnce(const task::Scope& ctx, std::string stmt,
                                                 loose::List args) {
  // A LISTEN's first item is its first notification: the stream's way.
  if (isListen(stmt)) co_return co_await Handle::ExecOnce(ctx, std::move(stmt), std::move(args));
  auto pool = pool_;
  if (!pool || !ctx_) {
    co_return ExecItem{errors::make("acquire error db pool for " + cfg_.Name + " not initialized"), {}};
  }
  detail::Pool::Work work(pool);
  const auto start = task::Clock::now();
  auto timings = timings_;
  // The statement ends with the caller's context or with the handle's, whichever ends first.
  detail::Ctx c(ctx, *ctx_);
  auto lease = co_await pool->acquire(c);
  if (!lease.ok()) {
    co_return ExecItem{errors::make("acquire error " + lease.error().message, lease.error().code), {}};
  }
  auto st = statementOf(stmt, args);
  if (!st.ok()) co_return execError(stmt, st.error());
  auto r = co_await lease->conn().run(*st, c, pool->settings());
  timings->statements.observe(since(start));
  // A script may have changed the session: its connection serves no other statement.
  if (st->simple) lease->conn().taint();
  if (!r.ok()) co_return execError(st->text, r.error);
  co_return ExecItem{std::nullopt, std::string("complete"), r.rows_affected};
}

task::Task<errors::Result<Rows>> PgHandle::Query(const task::Scope& ctx, std::string query_text,
                                                     loose::List args) {
  if (!ctx_) {
    co_return errors::make("Query (" + query_text + ") error on " + GetCfgName() + ": db pool not initialized");
  }
  // The query ends with the caller's context or with the handle's, whichever ends first.
  detail::Ctx c(ctx, *ctx_);
  std::optional<detail::Pool::Work> work;
  if (pool_) work.emplace(pool_);
  const auto start = task::Clock::now();
  auto timings = timings_;
  auto rows = co_await query(c, query_text, args);
  timings->queries.observe(since(start));
  co_return rows;
}

task::Task<errors::Result<Rows>> PgHandle::query(const detail::Ctx& ctx, const std::string& text,
                                                     const loose::List& args) {
  // Kept here: closing the handle may drop the members while the query waits.
  auto handle = *ctx_;
  auto pool = pool_;
  if (!pool) {
    co_return rowsOf(handle, ctx, text, clientFailure(errors::make("db pool not initialized")));
  }
  auto st = queryOf(text, args);
  if (!st.ok()) co_return rowsOf(handle, ctx, text, clientFailure(st.error()));
  auto lease = co_await pool->acquire(ctx);
  if (!lease.ok()) co_return rowsOf(handle, ctx, text, clientFailure(lease.error()));
  co_return rowsOf(handle, ctx, text, co_await lease->conn().run(*st, ctx, pool->settings()));
}

errors::Result<Rows> PgHandle::rowsOf(const task::Scope& handle, const detail::Ctx& ctx,
                                          const std::string& text, detail::Outcome&& r) const {
  if (r.failure == detail::Failure::decode) {
    return errors::make("error when processing query " + text + " return values on " + GetCfgName() +
                        ": " + r.error.message);
  }
  if (r.ok()) return std::move(r.rows);
  if (handle.cancelled()) return ErrCanceled;
  if (ctx.ended()) return ctx.error();
  return errors::make("Query (" + text + ") error on " + GetCfgName() + ": " + r.error.message, r.error.code);
}

task::Task<std::vector<errors::Result<Rows>>> PgHandle::Queries(const task::Scope& ctx,
                                                                    std::vector<QueryText> queries) {
  std::vector<detail::Statement> sts;
  sts.reserve(queries.size());
  for (const auto& q : queries) {
    auto st = queryOf(q.text, q.args);
    if (!st.ok()) break;
    st->rows = !q.statement;
    sts.push_back(std::move(*st));
  }
  // A set that cannot go together (no pool yet, an argument of no known type, a write that is not
  // the last) runs query by query, each reporting its own result.
  const auto writes = std::count_if(queries.begin(), queries.end(), [](const auto& q) { return q.statement; });
  const bool lastWrites = writes == 0 || (writes == 1 && queries.back().statement);
  if (!ctx_ || !pool_ || sts.size() < queries.size() || !lastWrites) {
    co_return co_await Handle::Queries(ctx, std::move(queries));
  }
  // Kept here: closing the handle may drop the members while the set waits.
  auto handle = *ctx_;
  auto pool = pool_;
  detail::Pool::Work work(pool);
  detail::Ctx c(ctx, handle);
  const auto start = task::Clock::now();
  auto timings = timings_;
  std::vector<errors::Result<Rows>> out;
  out.reserve(queries.size());
  auto lease = co_await pool->acquire(c);
  if (!lease.ok()) {
    for (const auto& q : queries) {
      if (q.statement) {
        out.push_back(errors::make("acquire error " + lease.error().message, lease.error().code));
      } else {
        out.push_back(rowsOf(handle, c, q.text, clientFailure(lease.error())));
      }
    }
    co_return out;
  }
  auto outcomes = co_await lease->conn().runPipeline(sts, c, pool->settings());
  const double seconds = since(start);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (queries[i].statement) {
      timings->statements.observe(seconds);
      if (outcomes[i].ok()) {
        out.emplace_back(Rows{});
      } else {
        out.push_back(std::move(*execError(queries[i].text, outcomes[i].error).Err));
      }
      continue;
    }
    timings->queries.observe(seconds);
    out.push_back(rowsOf(handle, c, queries[i].text, std::move(outcomes[i])));
  }
  co_return out;
}

void printPoolStats(const PoolStats& s) {
  logging::plain("Total Connections: " + std::to_string(s.total) + "\n");
  logging::plain("Idle Connections: " + std::to_string(s.idle) + "\n");
  logging::plain("Used Connections: " + std::to_string(s.used) + "\n");
  logging::plain("Max Connections: " + std::to_string(s.max) + "\n");
}

}  // namespace db
