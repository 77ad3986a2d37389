// The operations listener: what the service manager, a load balancer and Prometheus ask of the
// program, on an address of its own (ALERT_CLIENT_METRICS_ADDR), apart from the portal.
//
//   GET /metrics   the metrics in the Prometheus text format (telemetry::scrape), and the
//                  readiness checks as alert_client_ready{part}
//   GET /healthz   200 "ok": the event loop answers
//   GET /readyz    200 "ready" when every readiness check passes; otherwise 503 and one line
//                  "<part>: <reason>" per failing check
//
// The listener has the portal's connection handling and limits. Checks read state the components
// keep (broker connections, database pools); a probe sends nothing to the broker or the
// databases. Everything runs on the event loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/client/portal/portal.hpp"
#include "internal/logging/logging.hpp"
#include "internal/task/task.hpp"

namespace operations {

// The listener's default address; an empty address turns the listener off.
inline constexpr const char* kDefaultAddr = "127.0.0.1:9464";

// Why a part is not ready, or nothing when it is.
using Check = std::function<std::optional<std::string>()>;

class Listener {
 public:
  // Starts listening on `addr` ("host:port"; port 0 takes a free one). A listener that cannot
  // listen logs an ERROR and stays absent (port() is 0); the program goes on.
  static std::shared_ptr<Listener> Start(const std::string& addr,
                                         std::shared_ptr<logging::Logger> logger,
                                         portal::Settings settings = {});

  // Adds a readiness check under the part's name; checks run in the order added.
  void addCheck(std::string part, Check check);
  // The answer of /readyz now: empty when ready, else the failing parts' lines.
  [[nodiscard]] std::vector<std::string> notReady() const;
  // The same checks as metrics (alert_client_ready{part}: 1 passing, 0 failing), written after
  // the others in a scrape of /metrics.
  [[nodiscard]] std::string readiness() const;

  [[nodiscard]] unsigned short port() const { return server_->port(); }
  // Stops listening and waits for the requests in progress, as the portal's Close does.
  task::Task<> Close() { return server_->Close(); }

 private:
  explicit Listener(std::shared_ptr<portal::Server> server) : server_(std::move(server)) {}
  std::shared_ptr<portal::Server> server_;
  std::vector<std::pair<std::string, Check>> checks_;
};

// Readiness of the broker connections: every client of the process connected (and one at least),
// and no session taken over lately ("session taken over (<user>)").
std::optional<std::string> brokerNotReady();
// Readiness of the database handles: each one's server answered its last connection.
std::optional<std::string> databasesNotReady();

// Adds the metric sources of the database handles (pool connections by state, statement and
// query timings) and of the broker clients (connected, reconnections). Once per process.
void addStandardSources();

}  // namespace operations
