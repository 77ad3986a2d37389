/*
 * Keeps one process-wide list of weak pointers to connection states: registering a client adds one
 * and drops the expired, and a snapshot copies out those still alive, both under the same mutex.
 */
#include "internal/mq/status.hpp"

#include <algorithm>
#include <mutex>

namespace mq {

namespace {

struct Tracked {
  std::mutex mu;
  std::vector<std::weak_ptr<ConnectionState>> states;
};

Tracked& tracked() {
  // Never deleted, so threads still running at process exit find a live mutex and list.
  static auto* t = new Tracked;
  return *t;
}

}  // namespace

std::shared_ptr<ConnectionState> trackConnection(std::string client) {
  auto state = std::make_shared<ConnectionState>(std::move(client));
  auto& t = tracked();
  std::lock_guard lock(t.mu);
  std::erase_if(t.states, [](const auto& w) { return w.expired(); });
  t.states.push_back(state);
  return state;
}

std::vector<ConnectionStatus> connectionStatuses() {
  std::vector<ConnectionStatus> out;
  auto& t = tracked();
  std::lock_guard lock(t.mu);
  for (const auto& w : t.states) {
    if (auto s = w.lock()) out.push_back({s->client, s->connected.load(), s->reconnections.load()});
  }
  return out;
}

}  // namespace mq
