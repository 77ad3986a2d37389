#include "internal/db/detail/pgconn.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/experimental/parallel_group.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace db::detail {

namespace asio = boost::asio;
using task::Clock;

namespace {

// Texts longer than this (table loads with many rows) are run unnamed instead of being kept
// prepared on the connection.
constexpr std::size_t kMaxCachedText = 4096;

std::string trimRight(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

bool isSqlstate(std::string_view s) {
  return s.size() == 5 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
         });
}

const char* field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v ? v : "";
}

errors::Error serverError(const PGresult* r) {
  ServerError e;
  e.Severity = field(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (e.Severity.empty()) e.Severity = field(r, PG_DIAG_SEVERITY);
  e.Code = field(r, PG_DIAG_SQLSTATE);
  e.Message = field(r, PG_DIAG_MESSAGE_PRIMARY);
  e.Detail = field(r, PG_DIAG_MESSAGE_DETAIL);
  e.Hint = field(r, PG_DIAG_MESSAGE_HINT);
  if (e.Code.empty()) return libpqError(PQresultErrorMessage(r));
  return DBError{e, e.str()}.error();
}

// Looks the host name up on the blocking pool, so that libpq, which gets the address as
// "hostaddr", never resolves a name on the event loop. A numeric address comes back unchanged; no
// host or a socket directory needs no lookup and gives "". A failed lookup fails the connection
// here: handing libpq the bare name would make it look the name up itself, on the event loop.
task::Task<errors::Result<std::string>> resolve(const std::string& host) {
  if (host.empty() || host.front() == '/') co_return std::string();
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
    ::freeaddrinfo(res);
    co_return host;
  }
  // Named first: g++ 12 destroys twice a lambda with captures written inside a co_await operand.
  // Gives the address, or empty and the reason.
  auto lookup = [host]() -> std::pair<std::string, std::string> {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) return {{}, rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)};
    char buf[NI_MAXHOST] = {};
    rc = ::getnameinfo(res->ai_addr, res->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST);
    ::freeaddrinfo(res);
    if (rc != 0) return {{}, ::gai_strerror(rc)};
    return {std::string(buf), {}};
  };
  auto [address, reason] = co_await task::offload(std::move(lookup));
  if (address.empty()) {
    co_return errors::make("could not translate host name \"" + host + "\" to address: " + reason);
  }
  co_return address;
}

std::int64_t commandRows(const PGresult* r) {
  std::string_view tag = PQcmdTuples(const_cast<PGresult*>(r));
  std::int64_t n = 0;
  (void)std::from_chars(tag.data(), tag.data() + tag.size(), n);
  return n;
}

enum class Kind { simple, params, prepare, prepared };

}  // namespace

bool Ctx::ended() const {
  return scope.cancelled() || (also && also->cancelled()) || (deadline && Clock::now() >= *deadline);
}

errors::Error Ctx::error() const {
  if (deadline && Clock::now() >= *deadline) return ErrDeadline;
  return ErrCanceled;
}

errors::Error libpqError(std::string_view text) {
  std::string out;
  std::string code;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    start = end + 1;
    if (line.rfind("LOCATION:", 0) == 0) continue;
    // Verbose fields write "SEVERITY:  SQLSTATE: message".
    auto p = line.find(":  ");
    if (p != std::string::npos && line.size() >= p + 10 && isSqlstate(line.substr(p + 3, 5)) &&
        line.compare(p + 8, 2, ": ") == 0) {
      if (code.empty()) code = line.substr(p + 3, 5);
      line.erase(p + 3, 7);
    }
    out += line;
    out += '\n';
  }
  return errors::make(trimRight(std::move(out)), code);
}

PgConn::PgConn(PGconn* pg, task::Executor ex) : pg_(pg), ex_(std::move(ex)) {}

PgConn::~PgConn() {
  if (sock_) {
    sock_->release();
    sock_.reset();
  }
  PQfinish(pg_);
}

void PgConn::interrupt() {
  interrupted_ = true;
  tainted_ = true;
  if (sock_) {
    boost::system::error_code ec;
    sock_->cancel(ec);
  }
}

void PgConn::abortWait(void* self) {
  auto* c = static_cast<PgConn*>(self);
  if (!c->sock_) return;
  boost::system::error_code ignored;
  c->sock_->cancel(ignored);
}

void PgConn::syncSocket(bool renew) {
  int fd = PQsocket(pg_);
  if (fd == fd_ && sock_ && !renew) return;
  if (sock_) {
    sock_->release();
    sock_.reset();
  }
  fd_ = fd;
  if (fd < 0) return;
  boost::system::error_code ec;
  sock_.emplace(ex_);
  sock_->assign(fd, ec);
  if (ec) sock_.reset();
}

namespace {

// The first of the operations to complete; the first operation is the socket's.
template <class... Ops>
task::Task<bool> socketFirst(boost::system::error_code& sock_ec, Ops... ops) {
  auto result = co_await asio::experimental::make_parallel_group(std::move(ops)...)
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  sock_ec = std::get<1>(result);
  co_return std::get<0>(result)[0] == 0;
}

}  // namespace

task::Task<PgConn::Wait> PgConn::waitSocket(bool write, const Ctx* ctx,
                                            std::optional<Clock::time_point> deadline,
                                            bool watch_also) {
  for (;;) {
    if (interrupted_ && ctx) co_return Wait::ended;
    if (ctx && ctx->ended()) co_return Wait::ended;
    if (deadline && Clock::now() >= *deadline) co_return Wait::ended;
    if (!sock_) co_return Wait::failed;
    auto what = write ? asio::posix::stream_descriptor::wait_write
                      : asio::posix::stream_descriptor::wait_read;
    const task::Scope* also = ctx && watch_also && ctx->also ? &*ctx->also : nullptr;
    if (ctx && !deadline) {
      // A statement's wait: the socket's alone, ended by its scopes through their hooks (which
      // cancel the socket's wait) rather than by racing a timer wait of each.
      task::OnCancel byScope(ctx->scope.flag(), &PgConn::abortWait, this);
      std::optional<task::OnCancel> byAlso;
      if (also) byAlso.emplace(also->flag(), &PgConn::abortWait, this);
      if (ctx->ended()) co_return Wait::ended;
      boost::system::error_code ec;
      co_await sock_->async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
      if (interrupted_ || ctx->ended()) co_return Wait::ended;
      if (ec == asio::error::operation_aborted) continue;
      co_return ec ? Wait::failed : Wait::ready;
    }
    // Only the waits that can end this one take part: no timer without a deadline.
    std::optional<asio::steady_timer> timer;
    if (deadline) timer.emplace(ex_, *deadline);
    boost::system::error_code sock_ec;
    bool ready = false;
    auto sock = sock_->async_wait(what, asio::deferred);
    if (!ctx) {
      ready = co_await socketFirst(sock_ec, std::move(sock), timer->async_wait(asio::deferred));
    } else if (also && timer) {
      ready = co_await socketFirst(
          sock_ec, std::move(sock), ctx->scope.flag().timer.async_wait(asio::deferred),
          also->flag().timer.async_wait(asio::deferred), timer->async_wait(asio::deferred));
    } else {
      ready = co_await socketFirst(sock_ec, std::move(sock),
                                   ctx->scope.flag().timer.async_wait(asio::deferred),
                                   timer->async_wait(asio::deferred));
    }
    if (!ready) co_return Wait::ended;
    // An interruption aborts the socket's wait: it ends a statement's wait, while a drain waits on.
    if (interrupted_ && sock_ec == asio::error::operation_aborted) {
      if (ctx) co_return Wait::ended;
      continue;
    }
    co_return sock_ec ? Wait::failed : Wait::ready;
  }
}

errors::Error PgConn::clientError() const {
  auto e = libpqError(PQerrorMessage(pg_));
  if (e.message.empty()) e.message = "connection failed";
  return e;
}

std::shared_ptr<CancelRequest> PgConn::requestCancel(Clock::time_point until) {
  if (!canceller_ || broken_ || PQstatus(pg_) != CONNECTION_OK) return nullptr;
  return canceller_(PQbackendPID(pg_), until);
}

task::Task<errors::Result<std::unique_ptr<PgConn>>> PgConn::open(const ConnectParams& params,
                                                                const Ctx& ctx,
                                                                Clock::time_point dial_deadline) {
  auto resolved = co_await resolve(params.host);
  if (!resolved.ok()) co_return resolved.error();
  const std::string& hostaddr = *resolved;
  const char* keys[] = {"host",    "hostaddr",        "port",           "user", "password",
                        "dbname",  "sslmode",         "client_encoding", "application_name",
                        nullptr};
  const char* values[] = {params.host.c_str(),     hostaddr.empty() ? nullptr : hostaddr.c_str(),
                          params.port.c_str(),     params.user.c_str(),
                          params.password.c_str(), params.dbname.c_str(),
                          "disable",               "UTF8",
                          "alert-client",          nullptr};
  if (hostaddr.empty()) {
    // libpq stops at the first null value: leave hostaddr out by moving the rest up.
    for (int i = 1; keys[i]; ++i) {
      keys[i] = keys[i + 1];
      values[i] = values[i + 1];
    }
  }
  PGconn* pg = PQconnectStartParams(keys, values, 0);
  if (!pg) co_return errors::make("out of memory allocating a connection");
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<PgConn> c(new PgConn(pg, ex));
  if (PQstatus(pg) == CONNECTION_BAD) co_return c->clientError();
  // Verbose fields put the SQLSTATE of a refused login into the error text, the only place where
  // libpq reports it for a connection attempt.
  PQsetErrorVerbosity(pg, PQERRORS_VERBOSE);
  PQsetNoticeReceiver(
      pg,
      [](void* self, const PGresult* r) {
        // An error while idle arrives as a notice: the server says why it is about to close.
        std::string_view sev = field(r, PG_DIAG_SEVERITY_NONLOCALIZED);
        if (sev == "FATAL" || sev == "PANIC") static_cast<PgConn*>(self)->broken_ = true;
      },
      c.get());
  auto deadline = ctx.deadline ? std::min(*ctx.deadline, dial_deadline) : dial_deadline;
  auto st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) co_return c->clientError();
    c->syncSocket(true);
    auto w = co_await c->waitSocket(st == PGRES_POLLING_WRITING, &ctx, deadline, true);
    if (w == Wait::ended) {
      if (ctx.ended()) co_return ctx.error();
      co_return errors::make("timeout expired");
    }
    // A step may derive the password's key (SCRAM: thousands of HMAC rounds, tens of
    // milliseconds): run the steps on the blocking pool so that the event loop never stalls.
    if (c->sock_) c->sock_->release();
    c->sock_.reset();
    st = co_await task::offload([pg] { return PQconnectPoll(pg); });
  }
  PQsetErrorVerbosity(pg, PQERRORS_DEFAULT);
  if (PQsetnonblocking(pg, 1) != 0) co_return c->clientError();
  c->syncSocket(true);
  if (!c->sock_) co_return errors::make("cannot watch the connection's socket");
  co_return c;
}

bool PgConn::reusable() const {
  return !broken_ && !tainted_ && !cancel_pending_ && PQstatus(pg_) == CONNECTION_OK &&
         PQtransactionStatus(pg_) == PQTRANS_IDLE && PQpipelineStatus(pg_) == PQ_PIPELINE_OFF;
}

bool PgConn::usable() {
  if (!reusable()) return false;
  // An idle connection has nothing to read unless the server closed it or sent a notice.
  for (int i = 0; i < 4; ++i) {
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    if (n == 0) break;
    if (n < 0 || !PQconsumeInput(pg_)) {
      broken_ = true;
      return false;
    }
    (void)PQisBusy(pg_);  // parses what arrived; an error from the server marks the connection
    while (PGnotify* nt = PQnotifies(pg_)) PQfreemem(nt);
  }
  return reusable();
}

task::Task<Outcome> PgConn::exchange(const Statement& st, int kind, const std::string& name,
                                     const Ctx& ctx, const Settings& settings, bool rows) {
  Outcome out;
  const Command c{&st, kind, &name, rows};
  co_await exchange(std::span(&c, 1), std::span(&out, 1), ctx, settings);
  co_return out;
}

bool PgConn::send(const Command& c) {
  const Statement& st = *c.st;
  auto kind = static_cast<Kind>(c.kind);
  std::vector<const char*> vals;
  std::vector<int> lens, fmts;
  if (kind == Kind::params || kind == Kind::prepared) {
    vals.reserve(st.params.size());
    lens.reserve(st.params.size());
    fmts.reserve(st.params.size());
    for (const auto& p : st.params) {
      vals.push_back(p.value ? p.value->data() : nullptr);
      lens.push_back(p.value ? static_cast<int>(p.value->size()) : 0);
      fmts.push_back(p.binary ? 1 : 0);
    }
  }
  const int n = static_cast<int>(st.params.size());
  const int result_format = c.rows ? 1 : 0;
  switch (kind) {
    case Kind::simple:
      return PQsendQuery(pg_, st.text.c_str()) != 0;
    case Kind::params:
      return PQsendQueryParams(pg_, st.text.c_str(), n, nullptr, vals.data(), lens.data(),
                               fmts.data(), result_format) != 0;
    case Kind::prepare:
      return PQsendPrepare(pg_, c.name->c_str(), st.text.c_str(), n, nullptr) != 0;
    case Kind::prepared:
      return PQsendQueryPrepared(pg_, c.name->c_str(), n, vals.data(), lens.data(), fmts.data(),
                                 result_format) != 0;
  }
  return false;
}

task::Task<> PgConn::exchange(std::span<const Command> cmds, std::span<Outcome> outs,
                              const Ctx& ctx, const Settings& settings) {
  // More than one command goes as a pipeline: sent together, one synchronisation at the end (with
  // libpq 15 each one flushes: a send of its own), so the server runs them in one implicit
  // transaction; after a failure it skips the rest.
  const bool piped = cmds.size() > 1;
  auto failAll = [&](Failure f, const errors::Error& e) {
    for (auto& o : outs) {
      o.failure = f;
      o.error = e;
      o.rows.clear();
      o.skipped = false;
    }
  };
  if (ctx.ended()) {
    failAll(Failure::ended, ctx.error());
    co_return;
  }
  if (piped && PQenterPipelineMode(pg_) == 0) {
    failAll(Failure::client, clientError());
    co_return;
  }
  bool sent = true;
  for (const auto& c : cmds) sent = sent && send(c);
  if (sent && piped) sent = PQpipelineSync(pg_) != 0;
  if (!sent) {
    // Part of a pipeline may be queued: the connection is not used again.
    broken_ = broken_ || piped || PQstatus(pg_) != CONNECTION_OK;
    failAll(Failure::client, clientError());
    co_return;
  }
  for (;;) {
    int f = PQflush(pg_);
    if (f == 0) break;
    if (f < 0) {
      broken_ = true;
      failAll(Failure::client, clientError());
      co_return;
    }
    auto w = co_await waitSocket(true, &ctx, ctx.deadline);
    if (w == Wait::ended) {
      // Part of the statement may be on the wire: only dropping the connection ends it cleanly.
      broken_ = true;
      failAll(Failure::ended, ctx.error());
      co_return;
    }
  }

  std::shared_ptr<CancelRequest> cancel;
  std::optional<Clock::time_point> drain_until;
  bool copy_out = false;
  std::size_t at = 0;  // the command whose results are read
  for (;;) {
    bool finished = false;
    for (;;) {
      if (copy_out) {
        char* buf = nullptr;
        int got = PQgetCopyData(pg_, &buf, 1);
        if (got > 0) {
          PQfreemem(buf);
          continue;
        }
        if (got == 0) break;
        copy_out = false;
        continue;
      }
      if (PQisBusy(pg_)) break;
      PGresult* r = PQgetResult(pg_);
      if (!r) {
        // The end of one command's results; a pipeline ends with its synchronisation.
        if (!piped) {
          finished = true;
          break;
        }
        if (at + 1 < outs.size()) ++at;
        continue;
      }
      Outcome& out = outs[at];
      const bool rows = cmds[at].rows;
      switch (PQresultStatus(r)) {
        case PGRES_COMMAND_OK:
          out.rows_affected = commandRows(r);
          break;
        case PGRES_TUPLES_OK:
          out.rows_affected = commandRows(r);
          if (rows && out.ok()) {
            const int nrows = PQntuples(r), ncols = PQnfields(r);
            out.rows.reserve(out.rows.size() + static_cast<std::size_t>(nrows));
            for (int i = 0; i < nrows && out.ok(); ++i) {
              Row row;
              row.reserve(static_cast<std::size_t>(ncols));
              for (int j = 0; j < ncols; ++j) {
                if (PQgetisnull(r, i, j)) {
                  row.emplace_back(loose::Null{});
                  continue;
                }
                auto v = decodeBinary(PQftype(r, j), std::string_view(PQgetvalue(r, i, j),
                                                                      static_cast<std::size_t>(PQgetlength(r, i, j))));
                if (!v.ok()) {
                  out.failure = Failure::decode;
                  out.error = v.error();
                  out.rows.clear();
                  break;
                }
                row.push_back(std::move(*v));
              }
              if (out.ok()) out.rows.push_back(std::move(row));
            }
          }
          break;
        case PGRES_FATAL_ERROR:
        case PGRES_BAD_RESPONSE:
        case PGRES_NONFATAL_ERROR:
          if (out.failure == Failure::none || out.failure == Failure::decode) {
            out.error = serverError(r);
            out.failure = out.error.code.empty() ? Failure::client : Failure::server;
            out.rows.clear();
          }
          break;
        case PGRES_PIPELINE_ABORTED:
          out.failure = Failure::client;
          out.error = errors::make("not run: an earlier statement of its pipeline failed");
          out.skipped = true;
          break;
        case PGRES_PIPELINE_SYNC:
          finished = true;
          break;
        case PGRES_COPY_IN:
          PQputCopyEnd(pg_, "COPY from the client is not supported");
          (void)PQflush(pg_);
          break;
        case PGRES_COPY_OUT:
          copy_out = true;
          break;
        default:
          break;
      }
      PQclear(r);
      if (finished) break;
    }
    if (finished) break;
    auto w =
        co_await waitSocket(false, cancel ? nullptr : &ctx, cancel ? drain_until : ctx.deadline);
    if (w == Wait::ended) {
      if (cancel) {
        broken_ = true;  // the server did not stop in time: give the connection up
        break;
      }
      drain_until = Clock::now() + settings.cancel_timeout;
      if (cmds[at].st->cancel_on_end) cancel = requestCancel(*drain_until);
      if (!cancel) {
        // Nothing can stop the statement on the server: dropping the connection ends it.
        broken_ = true;
        failAll(Failure::ended, ctx.error());
        co_return;
      }
      // Until the cancel is known to have reached the server, it could hit a later statement.
      cancel_pending_ = true;
      continue;
    }
    if (w == Wait::failed || !PQconsumeInput(pg_)) {
      broken_ = true;
      failAll(Failure::client, clientError());
      co_return;
    }
  }
  if (piped && !broken_ && PQexitPipelineMode(pg_) == 0) broken_ = true;
  if (PQstatus(pg_) != CONNECTION_OK) broken_ = true;
  if (cancel) {
    failAll(Failure::ended, ctx.error());
    // The statement has ended; the connection serves again once the cancel has been delivered
    // (an idle server process ignores it), within the same bound.
    if (!broken_ && !cancel->done.is_set() && Clock::now() < *drain_until) {
      asio::steady_timer timer(ex_, *drain_until);
      auto done = cancel->done.flag().timer.async_wait(asio::deferred);
      boost::system::error_code ignored;
      (void)co_await socketFirst(ignored, std::move(done), timer.async_wait(asio::deferred));
    }
    if (cancel->done.is_set() && cancel->delivered) cancel_pending_ = false;
  }
}

namespace {

// The server no longer knows the prepared statement, or its plan outlived a change of schema.
bool stale(const Outcome& r) {
  return r.failure == Failure::server &&
         (r.error.code == "26000" ||
          (r.error.code == "0A000" && r.error.message.find("cached plan") != std::string::npos));
}

}  // namespace

task::Task<std::variant<std::string, Outcome>> PgConn::prepared(const Statement& st,
                                                                const Ctx& ctx,
                                                                const Settings& settings) {
  const std::string& key = st.text;
  auto it = prepared_.find(key);
  if (it != prepared_.end() && it->second.params != st.params.size()) {
    // Same text, other argument count: prepare it again for this count.
    unneeded_.push_back(it->second.name);
    lru_.erase(it->second.lru);
    prepared_.erase(it);
    it = prepared_.end();
  }
  if (it == prepared_.end()) {
    if (!unneeded_.empty()) {
      Statement drop;
      drop.simple = true;
      for (const auto& name : unneeded_) drop.text += "DEALLOCATE " + name + ";";
      unneeded_.clear();
      auto r = co_await exchange(drop, static_cast<int>(Kind::simple), {}, ctx, settings, false);
      if (!r.ok() && r.failure != Failure::server) co_return r;
    }
    std::string name = "alert_stmt_" + std::to_string(++next_name_);
    auto r = co_await exchange(st, static_cast<int>(Kind::prepare), name, ctx, settings, false);
    if (!r.ok()) co_return r;
    lru_.push_front(key);
    it = prepared_.emplace(key, Prepared{name, st.params.size(), lru_.begin()}).first;
    while (prepared_.size() > settings.statement_cache) {
      auto old = prepared_.find(lru_.back());
      unneeded_.push_back(old->second.name);
      prepared_.erase(old);
      lru_.pop_back();
    }
  } else {
    lru_.splice(lru_.begin(), lru_, it->second.lru);
  }
  co_return it->second.name;
}

task::Task<Outcome> PgConn::run(const Statement& st, const Ctx& ctx, const Settings& settings) {
  if (st.simple) {
    co_return co_await exchange(st, static_cast<int>(Kind::simple), {}, ctx, settings, false);
  }
  if (settings.statement_cache == 0 || st.text.size() > kMaxCachedText) {
    co_return co_await exchange(st, static_cast<int>(Kind::params), {}, ctx, settings, st.rows);
  }
  auto name = co_await prepared(st, ctx, settings);
  if (auto* failed = std::get_if<Outcome>(&name)) co_return std::move(*failed);
  auto r = co_await exchange(st, static_cast<int>(Kind::prepared), std::get<std::string>(name),
                             ctx, settings, st.rows);
  if (stale(r)) {
    // The schema changed under the prepared statement (or it vanished): forget it, run unnamed.
    forget(st, r);
    r = co_await exchange(st, static_cast<int>(Kind::params), {}, ctx, settings, st.rows);
  }
  co_return r;
}

void PgConn::forget(const Statement& st, const Outcome& r) {
  auto it = prepared_.find(st.text);
  if (it == prepared_.end()) return;
  if (r.error.code != "26000") unneeded_.push_back(it->second.name);
  lru_.erase(it->second.lru);
  prepared_.erase(it);
}

task::Task<std::vector<Outcome>> PgConn::runPipeline(const std::vector<Statement>& sts,
                                                     const Ctx& ctx, const Settings& settings) {
  std::vector<Outcome> outs(sts.size());
  // Each statement is run prepared (preparing the missing ones first, a round trip each, once per
  // connection); the ones that cannot be kept prepared make it a plain series.
  bool together = sts.size() > 1 && settings.statement_cache >= sts.size();
  for (const auto& st : sts) together = together && !st.simple && st.text.size() <= kMaxCachedText;
  std::vector<std::string> names;
  names.reserve(sts.size());
  for (std::size_t i = 0; together && i < sts.size(); ++i) {
    auto name = co_await prepared(sts[i], ctx, settings);
    if (auto* n = std::get_if<std::string>(&name)) {
      names.push_back(std::move(*n));
    } else {
      together = false;  // run alone, each statement reports its own failure
    }
  }
  if (together) {
    std::vector<Command> cmds;
    cmds.reserve(sts.size());
    for (std::size_t i = 0; i < sts.size(); ++i) {
      cmds.push_back(Command{&sts[i], static_cast<int>(Kind::prepared), &names[i], sts[i].rows});
    }
    co_await exchange(std::span<const Command>(cmds), std::span<Outcome>(outs), ctx, settings);
  }
  for (std::size_t i = 0; i < sts.size(); ++i) {
    const bool again = stale(outs[i]);
    if (together && !outs[i].skipped && !again) continue;
    if (together && !reusable()) break;
    if (again) forget(sts[i], outs[i]);  // prepared anew by run()
    outs[i] = co_await run(sts[i], ctx, settings);
  }
  co_return outs;
}

task::Task<Outcome> PgConn::notification(const Ctx& ctx, Notification& n) {
  Outcome out;
  for (;;) {
    if (PGnotify* nt = PQnotifies(pg_)) {
      n.Channel = nt->relname ? nt->relname : "";
      n.Payload = nt->extra ? nt->extra : "";
      n.PID = static_cast<std::uint32_t>(nt->be_pid);
      PQfreemem(nt);
      co_return out;
    }
    auto w = co_await waitSocket(false, &ctx, ctx.deadline);
    if (w == Wait::ended) {
      out.failure = Failure::ended;
      out.error = ctx.error();
      co_return out;
    }
    if (w == Wait::failed || !PQconsumeInput(pg_)) {
      broken_ = true;
      out.failure = Failure::client;
      out.error = clientError();
      co_return out;
    }
    (void)PQisBusy(pg_);
  }
}

}  // namespace db::detail
