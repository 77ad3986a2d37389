/*
 * Keeps a process-wide list of weak references to connection states, which trackConnection extends
 * and connectionStatuses copies out under one mutex, beside a separate atomic count of takeovers.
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
  // Never deleted, so threads still running at process exit find the mutex and list intact.
  static auto* t = new Tracked;
  return *t;
}

std::atomic<std::uint64_t> takeovers{0};

}  // namespace

void countSessionTakeover() { takeovers.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t sessionTakeovers() { return takeovers.load(std::memory_order_relaxed); }

std::shared_ptr<ConnectionState> trackConnection(std::string client, std::string user) {
  auto state = std::make_shared<ConnectionState>(std::move(client), std::move(user));
  auto& t = tracked();
  std::lock_guard lock(t.mu);
  // Expired entries are erased only here; readers just skip them.
  std::erase_if(t.states, [](const auto& w) { return w.expired(); });
  t.states.push_back(state);
  return state;
}

std::vector<ConnectionStatus> connectionStatuses() {
  std::vector<ConnectionStatus> out;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto& t = tracked();
  std::lock_guard lock(t.mu);
  for (const auto& w : t.states) {
    if (auto s = w.lock()) {
      // With takenOverUntil at 100 ticks, 99 still reads as taken over, 100 no longer.
      out.push_back({s->client, s->user, s->connected.load(), s->reconnections.load(),
                     now < s->takenOverUntil.load()});
    }
  }
  return out;
}

}  // namespace mq
