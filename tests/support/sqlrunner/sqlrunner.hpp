// Runs the alert store's statements on a database handle the way the table manager does: each call
// in a child scope of the runner's root scope, cancelled when its time-out passes or when it ends.
#pragma once

#include <memory>

#include "cmd/client/store/sqlrunner.hpp"
#include "internal/db/handle.hpp"

namespace testsupport {

class HandleRunner : public store::SqlRunner {
 public:
  explicit HandleRunner(std::shared_ptr<db::Handle> db) : db_(std::move(db)) {}
  ~HandleRunner() override { root_.cancel(); }

  task::Task<errors::Result<std::int64_t>> sqlExec(std::string stmt, loose::List args,
                                                   std::chrono::milliseconds timeout) override;
  task::Task<errors::Result<db::Rows>> sqlQuery(std::string query, loose::List args,
                                                       std::chrono::milliseconds timeout) override;
  task::Task<std::vector<errors::Result<db::Rows>>> sqlQueries(
      std::vector<db::QueryText> queries, std::chrono::milliseconds timeout) override;

 private:
  std::shared_ptr<db::Handle> db_;
  task::Scope root_ = task::Scope::root();
};

}  // namespace testsupport
