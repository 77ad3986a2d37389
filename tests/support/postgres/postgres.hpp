// A private PostgreSQL server for tests and benchmarks.
//
// One server per executable: Postgres::shared() starts it on first use and it runs until
// Postgres::shutdownShared() (PostgresEnvironment does that at the end of a GoogleTest run) or,
// should the process die first, until a watchdog process notices the exit and stops it.
//
// The server: a fresh cluster in a temporary folder (copied from a cluster made once with initdb
// and kept under /tmp), listening on a free port on 127.0.0.1 only, password authentication
// (scram-sha-256) for every connection, run as the unprivileged user "postgres" when the tests run
// as root. Durability is switched off for speed.
//
// Databases, owned by the application role user():
//   kAlertsDb  ("alerts")          db/alerts_init.sql and db/seed.sql loaded
//   kDefaultDb ("client_default")  db/default_init.sql loaded
//   freshAlertsDb()                a new copy of the loaded alerts database per call
//
// All calls block; they are meant for test set-up and checks, never for the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/config.hpp"

struct pg_conn;

namespace testsupport {

// One connection kept open as the superuser, for a query repeated often (a poll of a count):
// the server starts no new backend per query. Blocking, as the rest of this file.
class Session {
 public:
  Session(int port, const std::string& password, const std::string& db);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();
  // The first value of the first row, or nothing (no row, NULL, or a failed query).
  std::optional<std::string> scalar(const std::string& sql);

 private:
  pg_conn* pg_ = nullptr;
};

// `n` letters that no compression shortens (a fixed pseudo-random sequence): a text that keeps its
// length where PostgreSQL would compress it, as in an index entry.
inline std::string incompressibleText(std::size_t n) {
  std::string s;
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s += static_cast<char>('a' + x % 26);
  }
  return s;
}

class Postgres {
 public:
  static constexpr const char* kAlertsDb = "alerts";
  static constexpr const char* kDefaultDb = "client_default";

  // The executable's server, started on the first call. A start failure aborts the process with
  // the server's log on standard error.
  static Postgres& shared();
  // Stops the server started by shared() (if any) and removes its folder.
  static void shutdownShared();

  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;
  ~Postgres();

  [[nodiscard]] std::string host() const { return "127.0.0.1"; }
  [[nodiscard]] int port() const { return port_; }
  // The application role and its password (what the system under test logs in with).
  [[nodiscard]] const std::string& user() const { return user_; }
  [[nodiscard]] const std::string& password() const { return password_; }

  // A database record for this server, as the configuration document would carry it; `extra`
  // entries are added to its "config" object (for example max_connections or init_script).
  [[nodiscard]] db::DBConfig config(
      const std::string& name, const std::string& db,
      std::vector<std::pair<std::string, std::string>> extra = {}) const;

  // A new database (a copy of kAlertsDb as loaded at start) and its name.
  std::string freshAlertsDb();

  // Stops the server (fast shutdown: the server closes every client connection) and starts it
  // again on the same port, keeping its data. For restart tests.
  void stop();
  void start();

  // Runs SQL as the application role, so that what it creates belongs to the system under test;
  // a failure throws with the server's message.
  void exec(const std::string& db, const std::string& sql) const;
  void execAsSuperuser(const std::string& db, const std::string& sql) const;
  // Rows of a query as the superuser (it sees every session's statement text), values in text
  // form (nothing for NULL).
  std::vector<std::vector<std::optional<std::string>>> query(const std::string& db,
                                                             const std::string& sql) const;
  // The first value of the first row, or nothing (no row or NULL).
  std::optional<std::string> scalar(const std::string& db, const std::string& sql) const;

  // A connection to db kept for repeated queries.
  [[nodiscard]] std::unique_ptr<Session> session(const std::string& db) const;

  // The text of a reference script in db/ ("alerts_init.sql", "seed.sql", "default_init.sql").
  static std::string script(const std::string& name);

 private:
  Postgres();
  // start() without the failure: false when the server did not start.
  bool launch();
  // The server's log so far; empty when there is none.
  [[nodiscard]] std::string readServerLog() const;
  void load();
  void watchdog();
  [[nodiscard]] std::string asServerUser(const std::string& command) const;

  std::string dir_;
  std::string bindir_;
  std::string super_password_;
  std::string user_ = "alert_client";
  std::string password_;
  int port_ = 0;
  int fresh_ = 0;
  int watchdog_fd_ = -1;
  bool running_ = false;
};

}  // namespace testsupport
