// The site's lock: any number of processes of one site may run against the same database and
// broker, and the one that holds the lock is the active one (it pages, takes alerts and replies,
// serves the portal); the others stand by and try to take it.
//
// The lock is a PostgreSQL session-level advisory lock, held on a connection of its own to the
// alerts database, whose key is derived from the site's client name. The server drops the
// session, and the lock with it, when the connection closes (the holder exited or was killed)
// or when the holder has been silent for the session's keep-alive time (Settings: 8 to 10
// seconds after its last packet). The holder checks its connection every second within two
// seconds and stands by on the first failure, so it has stopped well before anybody else can
// take the lock. Any role of the cluster that may connect to the alerts database can take the
// same key; a try that finds the lock held tells when the holder is such a stranger. Event loop
// only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/db/pg_handle.hpp"
#include "internal/db/session.hpp"
#include "internal/errors/errors.hpp"
#include "internal/task/task.hpp"

namespace role {

struct Settings {
  std::chrono::milliseconds try_period{1000};    // a standby's tries
  // A standby uses its pooled database connections this often, so that they are known to work
  // (or replaced) before it takes over.
  std::chrono::milliseconds warm_period{30000};
  std::chrono::milliseconds check_period{1000};  // the holder's checks
  std::chrono::milliseconds check_limit{2000};   // one check's deadline
  std::chrono::milliseconds open_limit{5000};    // opening the lock's connection
  // The server's keep-alive of the lock's session: probes after 5 s of silence, one a second,
  // and the connection dropped at 9 s without an answer (the user time-out also bounds data
  // the server could not deliver).
  int keepalives_idle_s = 5;
  int keepalives_interval_s = 1;
  int keepalives_count = 3;
  int user_timeout_ms = 9000;
};

// The lock's key for a site's client name: the same on every machine and every build.
std::int64_t lockKey(std::string_view clientName);

class SiteLock {
 public:
  SiteLock(db::ConnectParams database, std::string clientName, Settings settings = {});

  // One try: opens the lock's session when there is none, and asks for the lock without
  // waiting. True when this process holds it; false when another does; an error when the
  // database could not be asked (the session is dropped). The same statement asks who holds it
  // (foreignHolder).
  task::Task<errors::Result<bool>> TryTake(const task::Scope& scope);
  // After a try that found the lock held: the database role of the holder's session when it is
  // not this process's own role (any login to the cluster can take an advisory lock); nothing
  // when the holder is a process of the site, or after any other outcome.
  [[nodiscard]] const std::optional<std::string>& foreignHolder() const { return foreign_; }
  // The holder's check: one round trip on the lock's session within the check limit. An error
  // means the lock is to be taken as lost: the session is dropped.
  task::Task<errors::Status> Check(const task::Scope& scope);
  // Lets the lock go: the session is closed, and the server releases the lock.
  void Release();
  [[nodiscard]] bool held() const { return held_; }
  [[nodiscard]] const Settings& settings() const { return settings_; }

 private:
  db::ConnectParams database_;
  std::int64_t key_;
  Settings settings_;
  std::unique_ptr<db::Session> session_;
  bool held_ = false;
  std::optional<std::string> foreign_;
};

}  // namespace role
