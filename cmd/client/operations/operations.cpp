/*
 * Serves the operations endpoints and produces the readiness and metric data behind them. Of the
 * routes set up by Start, /metrics joins the telemetry scrape with the readiness gauge, /healthz
 * answers without running a check, and /readyz runs the checks given to addCheck. A check returns
 * a reason when its part is not ready and nothing when it is; brokerNotReady and databasesNotReady
 * have that form. The database and broker series reach /metrics through telemetry, once
 * addStandardSources has registered them.
 */
#include "cmd/client/operations/operations.hpp"

#include <utility>

#include "cmd/client/telemetry/telemetry.hpp"
#include "internal/db/registry.hpp"
#include "internal/metrics/metrics.hpp"
#include "internal/mq/status.hpp"

namespace operations {

namespace {

portal::Answer plain(unsigned status, std::string body) {
  portal::Answer a;
  a.status = status;
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"},
               {"Cache-Control", "no-store"}};
  a.body = std::move(body);
  return a;
}

}  // namespace

std::shared_ptr<Listener> Listener::Start(const std::string& addr,
                                          std::shared_ptr<logging::Logger> logger,
                                          portal::Settings settings) {
  auto server = portal::Server::createOperations(addr, std::move(logger), settings);
  std::shared_ptr<Listener> l(new Listener(server));
  // The routes hold the listener weakly, so that a handler kept by the server does not keep the
  // listener alive.
  std::weak_ptr<Listener> weak = l;
  server->addRoute("GET", "/metrics", [weak](portal::Request&) -> task::Task<portal::Answer> {
    std::string text = telemetry::scrape();
    // Once the listener is gone, the scrape still answers with the telemetry text and just lacks
    // the readiness gauge.
    if (auto self = weak.lock()) text += self->readiness();
    portal::Answer a = plain(200, std::move(text));
    // Relies on plain putting Content-Type first; reordering its headers would overwrite a
    // different one here.
    a.headers[0].second = std::string(metrics::Exposition::kContentType);
    co_return a;
  });
  server->addRoute("GET", "/healthz", [](portal::Request&) -> task::Task<portal::Answer> {
    co_return plain(200, "ok\n");
  });
  server->addRoute("GET", "/readyz", [weak](portal::Request&) -> task::Task<portal::Answer> {
    auto self = weak.lock();
    if (!self) co_return plain(503, "closing\n");
    const auto failing = self->notReady();
    // With no check added the list is empty as well, so the answer is 200.
    if (failing.empty()) co_return plain(200, "ready\n");
    std::string body;
    for (const auto& line : failing) body += line + "\n";
    co_return plain(503, std::move(body));
  });
  return l;
}

// Checks run in the order they were added. The part also becomes the label of a readiness sample,
// so each check needs a name of its own.
void Listener::addCheck(std::string part, Check check) {
  checks_.emplace_back(std::move(part), std::move(check));
}

std::vector<std::string> Listener::notReady() const {
  std::vector<std::string> failing;
  for (const auto& [part, check] : checks_) {
    // A check that returns "no handle" for the part "db" gives the line "db: no handle".
    if (auto reason = check()) failing.push_back(part + ": " + *reason);
  }
  return failing;
}

std::string Listener::readiness() const {
  metrics::Exposition e;
  e.head("alert_client_ready", "Whether each readiness check of /readyz passes, by part.", "gauge");
  for (const auto& [part, check] : checks_) {
    // A returned reason means failure, hence the inversion to 0. The checks run anew for each
    // scrape, so the gauge can differ from an earlier /readyz answer.
    e.sample<1>("alert_client_ready", {"part"}, {part}, check() ? 0 : 1);
  }
  return e.take();
}

// Having no client at all counts as not ready. Otherwise two lists are built, and one client can
// be in both: a taken-over session is reported even while its client is connected. User "a" taken
// over and client "b" down give "session taken over (a); not connected (b)".
std::optional<std::string> brokerNotReady() {
  const auto clients = mq::connectionStatuses();
  if (clients.empty()) return "no connection";
  std::string takenOver;
  std::string down;
  for (const auto& c : clients) {
    if (c.takenOver) {
      // An empty string marks the first entry, which gets the opening phrase; later ones get a
      // comma. The bracket is closed after the loop, and only for a list that was begun.
      takenOver += takenOver.empty() ? "session taken over (" : ", ";
      takenOver += c.user;
    }
    if (c.connected) continue;
    down += down.empty() ? "not connected (" : ", ";
    down += c.client;
  }
  if (!takenOver.empty()) takenOver += ")";
  if (!down.empty()) down += ")";
  if (takenOver.empty() && down.empty()) return std::nullopt;
  if (takenOver.empty()) return down;
  return down.empty() ? takenOver : takenOver + "; " + down;
}

// No open handle counts as not ready; otherwise the reason names each handle whose pool is not
// answering, as in "not answering (a, b)".
std::optional<std::string> databasesNotReady() {
  const auto handles = db::openHandles();
  if (handles.empty()) return "no handle";
  std::string down;
  for (const auto& h : handles) {
    if (h->poolStats().answering) continue;
    down += down.empty() ? "not answering (" : ", ";
    down += h->GetCfgName();
  }
  if (down.empty()) return std::nullopt;
  return down + ")";
}

void addStandardSources() {
  telemetry::addSource([](metrics::Exposition& e) {
    // Read inside the callback, so handles opened after registration are included. The one list
    // serves all the families below, which therefore cover the same handles.
    const auto handles = db::openHandles();
    e.head("alert_client_db_connections", "Pooled database connections, by handle and state.",
           "gauge");
    // Each family has its own loop because the text format wants a family's samples together under
    // its head.
    for (const auto& h : handles) {
      // One call supplies both states, so the used and idle figures come from the same reading.
      const auto s = h->poolStats();
      const std::string name = h->GetCfgName();
      e.sample<2>("alert_client_db_connections", {"handle", "state"}, {name, "in_use"}, s.used);
      e.sample<2>("alert_client_db_connections", {"handle", "state"}, {name, "idle"}, s.idle);
    }
    e.head("alert_client_db_connections_max", "The most connections a handle's pool opens.",
           "gauge");
    for (const auto& h : handles) {
      e.sample<1>("alert_client_db_connections_max", {"handle"}, {h->GetCfgName()},
                  h->poolStats().max);
    }
    e.head("alert_client_db_up", "Whether the handle's server answered its last connection.",
           "gauge");
    for (const auto& h : handles) {
      e.sample<1>("alert_client_db_up", {"handle"}, {h->GetCfgName()},
                  h->poolStats().answering ? 1 : 0);
    }
    // One family with both kinds, so that a dashboard sums them or tells them apart.
    e.head("alert_client_db_duration_seconds",
           "Time from a call to its result (a wait for a connection included), by handle and kind.",
           "histogram");
    for (const auto& h : handles) {
      const std::string name = h->GetCfgName();
      e.histogramSamples<2>("alert_client_db_duration_seconds", {"handle", "kind"},
                            {name, "statement"}, h->timings().statements);
      e.histogramSamples<2>("alert_client_db_duration_seconds", {"handle", "kind"}, {name, "query"},
                            h->timings().queries);
    }
  });
  telemetry::addSource([](metrics::Exposition& e) {
    const auto clients = mq::connectionStatuses();
    e.head("alert_client_broker_connected", "Whether the broker client is connected.", "gauge");
    for (const auto& c : clients) {
      e.sample<1>("alert_client_broker_connected", {"client"}, {c.client}, c.connected ? 1 : 0);
    }
    e.head("alert_client_broker_reconnections_total", "Connections made again after one was lost.",
           "counter");
    for (const auto& c : clients) {
      e.sample<1>("alert_client_broker_reconnections_total", {"client"}, {c.client},
                  static_cast<double>(c.reconnections));
    }
    // A single total without a client label, unlike the reconnections above.
    e.counter("alert_client_broker_session_takeovers_total",
              "Times the persistent session was taken over: another connection used its client id.",
              static_cast<double>(mq::sessionTakeovers()));
  });
}

}  // namespace operations
