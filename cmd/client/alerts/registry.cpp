/*
 * Maps each alert key to the paging that holds it, handing out shared pointers so that a paging
 * found here outlives its removal from the map.
 */
#include "cmd/client/alerts/registry.hpp"

#include "cmd/client/alerts/paging.hpp"

namespace alerts {

std::string Registry::keyOf(const hivealert::Alert& al) {
  return al.Hive.str() + ";" + al.Level + ";" + al.Message;
}

bool Registry::claim(const std::string& key, const std::shared_ptr<Paging>& p) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = pagings_.try_emplace(key, p);
  if (inserted) return true;
  if (it->second->active) return false;
  // Cancelling an acknowledged paging would cut off its confirmations, so it only loses its place
  // in the map.
  if (!it->second->plan.accepted()) it->second->ctx.cancel();
  it->second = p;
  return true;
}

void Registry::release(const std::string& key, const std::shared_ptr<Paging>& p) {
  std::lock_guard lock(mu_);
  auto it = pagings_.find(key);
  // A superseded paging releases its key after `claim` has given it to the successor; without the
  // comparison it would erase the successor's entry.
  if (it != pagings_.end() && it->second == p) pagings_.erase(it);
}

void Registry::endActivePhase(Paging& p) {
  std::lock_guard lock(mu_);
  p.active = false;
}

std::shared_ptr<Paging> Registry::find(uuid::UUID alert) {
  std::lock_guard lock(mu_);
  for (const auto& [key, held] : pagings_) {
    if (held->al.Id == alert) return held;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Paging>> Registry::all() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Paging>> out;
  out.reserve(pagings_.size());
  for (const auto& [key, held] : pagings_) out.push_back(held);
  return out;
}

}  // namespace alerts
