// Runs the registration page's browser test: a private PostgreSQL with the seeded alerts database
// (and a role without topics), the portal on a free loopback port, then the test script with the
// portal's URL. Exits with the script's status.
//   register_page_harness PYTHON SCRIPT ARTEFACTS
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>

#include "cmd/client/portal/portal.hpp"
#include "internal/db/registry.hpp"
#include "internal/task/task.hpp"
#include "tests/support/postgres/postgres.hpp"
#include "tests/support/process/process.hpp"
#include "tests/support/sqlrunner/sqlrunner.hpp"

namespace {

using namespace std::chrono_literals;

// The portal and its client run side by side: one coroutine on the task context connects to the
// database, starts the portal, offloads the script and closes the portal, while the context keeps
// serving. The script's status stays empty if connecting or listening fails, and that counts as
// failure. The caller turns an exception into exit code 1 and still shuts the shared PostgreSQL
// down.
int runTest(const std::string& python, const std::string& script, const std::string& artefacts) {
  auto& pg = testsupport::Postgres::shared();
  const std::string db = pg.freshAlertsDb();
  pg.exec(db,
          "INSERT INTO protected.roles (title, topics, active, can_ack) VALUES ('Visitor', '{}', "
          "true, false)");
  auto logger = std::make_shared<logging::Logger>(logging::stderr_sink());
  auto handle = db::open(pg.config("register_page", db));
  if (!handle.ok()) {
    std::cerr << "database: " << handle.error().message << "\n";
    return 1;
  }
  auto runner = std::make_unique<testsupport::HandleRunner>(*handle);
  auto store = std::make_unique<store::AlertStore>(*runner, *logger);

  std::optional<int> status;
  std::string output;
  auto& ctx = task::context();
  // Clears a stop left by an earlier run; run() on a stopped context would return at once.
  ctx.restart();
  boost::asio::co_spawn(
      ctx,
      [&]() -> task::Task<> {
        auto connected = co_await (*handle)->Connect();
        if (!connected.ok()) {
          std::cerr << "database: " << connected.error().message << "\n";
          co_return;
        }
        // The form's routes need no SMS manager.
        auto api = portal::Server::create("127.0.0.1:0", *store, nullptr, logger);
        // Port 0 means listening failed; the script is then skipped and status stays empty.
        if (api->port() != 0) {
          testsupport::ProcessOptions test;
          test.program = python;
          test.args = {script, "--base-url", "http://127.0.0.1:" + std::to_string(api->port()),
                       "--artefacts", artefacts};
          const std::string dir = testsupport::makeTempDir("register-page");
          test.stdout_path = dir + "/test.out";
          test.stderr_path = dir + "/test.err";
          // The job holds its own copy of the options, so it relies on none of the coroutine's
          // locals.
          auto job = [test] { return testsupport::runToEnd(test, 150s); };
          status = co_await task::offload(std::move(job));
          // Must be read before the directory is removed; all of stdout precedes stderr.
          output =
              testsupport::readFile(test.stdout_path) + testsupport::readFile(test.stderr_path);
          testsupport::removeTree(dir);
        }
        co_await api->Close();
      },
      [&ctx](std::exception_ptr e) {
        // Makes run() return even if other tasks are pending; a rethrown exception leaves through
        // run().
        ctx.stop();
        if (e) std::rethrow_exception(e);
      });
  ctx.run();
  // The store was built on the runner, so it goes first.
  store.reset();
  runner.reset();
  db::closeAll();
  std::cout << output;
  if (!status || *status != 0) {
    std::cout << (status ? "the browser test failed\n" : "the browser test did not end in time\n");
  }
  // A script status of 3 becomes 1.
  return status && *status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: register_page_harness PYTHON SCRIPT ARTEFACTS\n");
    return 2;
  }
  // Stays 1 if runTest throws.
  int rc = 1;
  try {
    rc = runTest(argv[1], argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::cerr << "register_page_harness: " << e.what() << "\n";
  }
  testsupport::Postgres::shutdownShared();
  return rc;
}
