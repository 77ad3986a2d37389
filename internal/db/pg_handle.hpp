// The PostgreSQL handle: a pool of libpq connections behind the Handle interface.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/db/config.hpp"
#include "internal/db/handle.hpp"
#include "internal/metrics/metrics.hpp"

namespace db {

namespace detail {
class Pool;
struct Ctx;
struct Outcome;
}  // namespace detail

// The handle's settings, filled by Config from a DBConfig record.
// How long the handle's work takes, from the call to its result (a wait for a pooled connection
// included): statements (Exec, ExecOnce) and queries (Query, and each query of Queries, which
// counts the whole set's time). Updated from the event loop, read by anyone.
struct Timings {
  metrics::Histogram statements{metrics::kLatencyBounds};
  metrics::Histogram queries{metrics::kLatencyBounds};
};

struct ConnectParams {
  std::string Name;
  std::string Address;
  int Port = 0;
  std::string UserName;
  std::string Password;
  std::string DbName;
  int MaxConn = 8;
};

class PgHandle final : public Handle {
 public:
  explicit PgHandle(Settings settings = {});
  ~PgHandle() override;

  // Reads the record into the settings; fails when "user", "password" or "db" is missing or not
  // text. Plain-logs "db <name>:<db> configured".
  errors::Status Config(const DBConfig& c);
  // True when the error stems from a server report with SQLSTATE 28000 or 28P01.
  static bool isAuthError(const errors::Error& err);

  task::Task<errors::Status> Connect() override;
  errors::Status Disconnect() override;
  task::Task<> WaitClosed() override;
  ExecStream Exec(const task::Scope& ctx, std::string stmt, loose::List args) override;
  // Runs the statement in the caller's task, without a stream (a LISTEN still goes through Exec).
  task::Task<ExecItem> ExecOnce(const task::Scope& ctx, std::string stmt,
                                     loose::List args) override;
  std::string GetCfgName() const override;
  task::Task<errors::Result<Rows>> Query(const task::Scope& ctx, std::string query,
                                         loose::List args) override;
  // Sends the queries together on one connection (a pipeline), in one round trip; a set with a
  // statement anywhere but last, or more than one, runs one after another instead.
  task::Task<std::vector<errors::Result<Rows>>> Queries(const task::Scope& ctx,
                                                        std::vector<QueryText> queries) override;

  [[nodiscard]] const ConnectParams& config() const { return cfg_; }
  [[nodiscard]] int connections() const { return connections_; }
  // The pool's figures; all zero before the pool exists.
  [[nodiscard]] PoolStats poolStats() const;
  [[nodiscard]] const Timings& timings() const { return *timings_; }
  // The connection URL with the password masked, as Connect prints it.
  [[nodiscard]] std::string maskedUrl() const;

 private:
  task::Task<errors::Result<Rows>> query(const detail::Ctx& ctx, const std::string& text,
                                         const loose::List& args);
  // A query's result from its outcome, errors worded as Query words them.
  errors::Result<Rows> rowsOf(const task::Scope& handle, const detail::Ctx& ctx,
                              const std::string& text, detail::Outcome&& r) const;

  int connections_ = 0;
  ConnectParams cfg_;
  // Shared with the statements still running when the handle goes.
  std::shared_ptr<Timings> timings_ = std::make_shared<Timings>();
  std::shared_ptr<detail::Pool> pool_;
  std::optional<task::Scope> ctx_;  // the handle's root context, created with the pool
  bool pg_once_ = false;
  Settings settings_;
};

// Plain-logs the pool's total, idle, used and maximum connection counts.
void printPoolStats(const PoolStats& stats);

}  // namespace db
