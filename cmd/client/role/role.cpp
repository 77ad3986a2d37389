#include "cmd/client/role/role.hpp"

namespace role {

std::int64_t lockKey(std::string_view clientName) {
  // FNV-1a, 64 bits, over a prefix of our own and the name: stable across machines and builds.
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  mix("alert-client/site/");
  mix(clientName);
  // Positive, so that the two halves pg_locks shows it by read back the same.
  return static_cast<std::int64_t>(h & 0x7fffffffffffffffull);
}

SiteLock::SiteLock(db::ConnectParams database, std::string clientName, Settings settings)
    : database_(std::move(database)), key_(lockKey(clientName)), settings_(settings) {}

task::Task<errors::Result<bool>> SiteLock::TryTake(const task::Scope& scope) {
  if (held_) co_return true;
  if (session_ && session_->broken()) session_.reset();
  if (!session_) {
    auto opened = co_await db::Session::Open(database_, scope, settings_.open_limit);
    if (!opened.ok()) co_return opened.error().wrap("site lock");
    session_ = std::move(*opened);
    // A holder that goes silent loses the session, and the lock, on the server's own clock.
    loose::List keepAlive{std::to_string(settings_.keepalives_idle_s),
                          std::to_string(settings_.keepalives_interval_s),
                          std::to_string(settings_.keepalives_count),
                          std::to_string(settings_.user_timeout_ms)};
    auto set = co_await session_->Query(
        scope,
        "SELECT set_config('tcp_keepalives_idle', $1::text, false), "
        "set_config('tcp_keepalives_interval', $2::text, false), "
        "set_config('tcp_keepalives_count', $3::text, false), "
        "set_config('tcp_user_timeout', $4::text, false)",
        std::move(keepAlive), settings_.check_limit);
    if (!set.ok()) {
      session_.reset();
      co_return set.error().wrap("site lock keep-alive");
    }
  }
  foreign_.reset();
  loose::List key{key_};
  // The holder's role, unless it is ours: pg_locks shows every session's locks and
  // pg_stat_activity every session's role to any role. Read before or after the try, either
  // answer is right: a free lock has no holder, and one this session took is its own.
  auto taken = co_await session_->Query(
      scope,
      "SELECT pg_try_advisory_lock($1::bigint), "
      "(SELECT a.usename::text FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
      "WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 1 "
      "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
      "AND ((l.classid::bigint << 32) | l.objid::bigint) = $1::bigint "
      "AND a.usename IS DISTINCT FROM session_user LIMIT 1)",
      std::move(key), settings_.check_limit);
  if (!taken.ok()) {
    session_.reset();
    co_return taken.error().wrap("site lock");
  }
  const bool* got = nullptr;
  if (!taken->empty() && !taken->front().empty()) got = taken->front().front().get_if<bool>();
  if (got == nullptr) {
    session_.reset();
    co_return errors::make("site lock: no answer to the lock request");
  }
  held_ = *got;
  if (!held_ && taken->front().size() > 1) {
    if (const auto* role = taken->front()[1].get_if<std::string>()) foreign_ = *role;
  }
  co_return held_;
}

task::Task<errors::Status> SiteLock::Check(const task::Scope& scope) {
  if (!held_ || !session_) co_return errors::make("site lock: not held");
  loose::List key{key_};
  // The lock itself is asked for, not just the connection: a session the server replaced (after
  // a restart nobody noticed) would answer but hold nothing.
  auto rows = co_await session_->Query(
      scope,
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid() "
      "AND granted AND ((classid::bigint << 32) | objid::bigint) = $1::bigint",
      std::move(key), settings_.check_limit);
  if (!rows.ok()) {
    Release();
    co_return rows.error().wrap("site lock check");
  }
  if (rows->empty() || rows->front().empty() || !rows->front().front().is_integer() ||
      rows->front().front().as_int64() < 1) {
    Release();
    co_return errors::make("site lock check: the lock is not held by this session");
  }
  co_return errors::Status{};
}

void SiteLock::Release() {
  held_ = false;
  session_.reset();
}

}  // namespace role
