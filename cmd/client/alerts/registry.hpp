// The registry of pagings under way, one per hive, level and message: the same alert raised
// again while its paging is in its active phase is closed at once; raised again in the reply
// window it supersedes that paging. Every lookup and change, and every read or change of a
// paging's `active` flag, is made under the registry's one lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/hivealert/alert.hpp"
#include "internal/uuid/uuid.hpp"

namespace alerts {

struct Paging;

class Registry {
 public:
  // The key of an alert's paging: "hive;level;message".
  static std::string keyOf(const hivealert::Alert& al);

  // Takes `key` for `p` unless an active paging holds it (false); a paging in its reply window
  // that holds it is cancelled and replaced (one acknowledged and still sending its
  // confirmations finishes them).
  bool claim(const std::string& key, const std::shared_ptr<Paging>& p);
  // Removes `key` only while it is still `p`'s.
  void release(const std::string& key, const std::shared_ptr<Paging>& p);
  // The paging's active phase is over: a repeat of its alert now supersedes it.
  void endActivePhase(Paging& p);
  // The paging of `alert`, if one of this process holds it.
  std::shared_ptr<Paging> find(uuid::UUID alert);
  // Every paging registered.
  std::vector<std::shared_ptr<Paging>> all();

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Paging>> pagings_;
};

}  // namespace alerts
