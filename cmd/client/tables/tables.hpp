// The alert store: the one object through which every SQL statement of the system passes.
//
// It owns the handles of the default and the alerts database, runs their init scripts at start,
// keeps reference tables in sync, and runs one worker task that applies table updates and update
// scripts as they arrive on their streams. Every statement and query goes to the alerts database
// with a time-out (Settings::statement_timeout).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "cmd/client/store/sqlrunner.hpp"
#include "cmd/client/store/store.hpp"
#include "internal/configdoc/configdoc.hpp"
#include "internal/db/handle.hpp"
#include "internal/errors/errors.hpp"
#include "internal/logging/logging.hpp"
#include "internal/tablesync/table.hpp"
#include "internal/task/task.hpp"

namespace tables {

struct Settings {
  // Bound of every statement and query of the alert store (init scripts included).
  std::chrono::milliseconds statement_timeout{10000};
};

// The two streams the worker reads, each a queue of payloads: whole tables (one JSON `Table`
// record per payload) and database update scripts (SQL text). A stream that closes ends the
// worker. The queues belong to the messaging layer and outlive the manager.
struct Streams {
  task::Queue<std::string>* tables = nullptr;
  task::Queue<std::string>* db_update = nullptr;
};

class TableManager : public store::SqlRunner {
 public:
  // The process-wide alert store. The first call creates and publishes it, connects both
  // databases (a default database that refuses the login is left out), runs both init scripts,
  // applies the configured tables and starts the worker; every later call returns that object and
  // no error. Runs on the event loop; completes when start-up is done or failed.
  static task::Task<errors::Result<std::shared_ptr<TableManager>>> Init(
      std::shared_ptr<db::Handle> default_db, std::shared_ptr<db::Handle> db, Streams mq,
      const configdoc::Document& config, std::shared_ptr<logging::Logger> logger,
      Settings settings = {});

  // Init's work without the process-wide guard: a new manager on every call (tests).
  static task::Task<errors::Result<std::shared_ptr<TableManager>>> create(
      std::shared_ptr<db::Handle> default_db, std::shared_ptr<db::Handle> db, Streams mq,
      const configdoc::Document& config, std::shared_ptr<logging::Logger> logger,
      Settings settings = {});

  // Cancels everything running in the manager, waits for the worker to end, then disconnects the
  // databases it connected. Completes once all of that is done.
  task::Task<> Close();

  [[nodiscard]] bool defaultDbConnected() const { return default_db_connected_; }
  [[nodiscard]] bool dbConnected() const { return db_connected_; }
  // Set when the worker has ended (after Close, or when a stream closed).
  [[nodiscard]] const task::Event& closed() const { return closed_; }
  // The last reshaped record applied per table name.
  [[nodiscard]] const std::map<std::string, tablesync::Table>& tables() const { return tables_; }

  // The two primitives of the alert store. sqlExec completes with the statement's first result
  // (the rows it changed, or its error) or "alert db script exec timeout" after `timeout`; the
  // statement is then cancelled. sqlQuery completes with the rows, the query's error, or "query
  // timeout" once the timed-out query has been cancelled. Closing the manager cancels both.
  task::Task<errors::Result<std::int64_t>> sqlExec(db::Handle& db,
                                                   std::chrono::milliseconds timeout,
                                                   std::string stmt, loose::List args);
  task::Task<errors::Result<db::Rows>> sqlQuery(db::Handle& db,
                                                       std::chrono::milliseconds timeout,
                                                       std::string query, loose::List args);

  // The runner of the alert store: the primitives on the alerts database.
  task::Task<errors::Result<std::int64_t>> sqlExec(std::string stmt, loose::List args,
                                                   std::chrono::milliseconds timeout) override;
  task::Task<errors::Result<db::Rows>> sqlQuery(std::string query, loose::List args,
                                                       std::chrono::milliseconds timeout) override;
  task::Task<std::vector<errors::Result<db::Rows>>> sqlQueries(
      std::vector<db::QueryText> queries, std::chrono::milliseconds timeout) override;

  // The queries of the alert manager, the SMS manager, the roster watcher and the portal.
  store::AlertStore& store() { return store_; }

  // Table synchronisation: fits the record to the columns of protected.<name>, inserts its rows in
  // one statement and runs protected.employee_map_cleanup().
  task::Task<errors::Status> initTable(tablesync::Table table);
  // The part of initTable after the column discovery (`columns`: its rows).
  task::Task<errors::Status> UpdateTable(db::Rows columns, tablesync::Table table);

 private:
  TableManager(std::shared_ptr<db::Handle> default_db, std::shared_ptr<db::Handle> db,
               Streams mq, std::shared_ptr<logging::Logger> logger, Settings settings);
  task::Task<errors::Status> start(const configdoc::Document& config);
  // The worker: applies table updates and update scripts one at a time until cancelled or a
  // stream closes.
  task::Task<> exec();
  task::Task<> dbUpdate(std::string script);
  // Tells the metrics the site's topics (telemetry::setTopics); they stay as they were when
  // the table cannot be read.
  task::Task<> learnTopics();
  task::Task<> tableUpdate(std::string payload);

  task::Scope ctx_;
  task::Event closed_;
  std::shared_ptr<db::Handle> default_db_;
  bool default_db_connected_ = false;
  std::shared_ptr<db::Handle> db_;
  bool db_connected_ = false;
  Streams mq_;
  std::shared_ptr<logging::Logger> logger_;
  std::map<std::string, tablesync::Table> tables_;
  Settings settings_;
  store::AlertStore store_;
  bool worker_started_ = false;
  // Stand-ins for streams not given, on which nothing ever arrives.
  task::Queue<std::string> no_tables_{0};
  task::Queue<std::string> no_updates_{0};
};

}  // namespace tables
