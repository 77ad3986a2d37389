// Runs the alert store's statements on a database handle the way the table manager does: each call
// in a child scope of the runner's root scope, cancelled when its time-out passes or when it ends.
#pragma once

#include <memory>

#include "cmd/client/managers/tablemanager/store/sqlrunner.hpp"
#include "internal/dbHandler/dbtypes.hpp"

namespace testsupport {

class DbiRunner : public tablemanager::SqlRunner {
 public:
  explicit DbiRunner(std::shared_ptr<dbHandler::Dbi> db) : db_(std::move(db)) {}
  ~DbiRunner() override { root_.cancel(); }

  task::Task<errors::Result<std::int64_t>> sqlExec(std::string stmt, loose::List args,
                                                   std::chrono::milliseconds timeout) override;
  task::Task<errors::Result<dbHandler::Rows>> sqlQuery(std::string query, loose::List args,
                                                       std::chrono::milliseconds timeout) override;
  task::Task<std::vector<errors::Result<dbHandler::Rows>>> sqlQueries(
      std::vector<dbHandler::QueryText> queries, std::chrono::milliseconds timeout) override;

 private:
  std::shared_ptr<dbHandler::Dbi> db_;
  task::Scope root_ = task::Scope::root();
};

}  // namespace testsupport
