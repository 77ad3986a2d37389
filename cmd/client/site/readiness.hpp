// What /readyz reports of the program beside its connections: the start-up or shutdown under way,
// whether the SMS account was checked, and whether the process stands by. Start-up and the site's
// role write it; the operations listener's checks read it. Event loop only.
#pragma once

#include <optional>
#include <string>

namespace site {

struct Readiness {
  std::optional<std::string> phase = "starting";
  bool smsChecked = false;
  bool standby = true;
  // The database role of a stranger's session that holds the site's lock.
  std::optional<std::string> lockHolder;

  // The readiness checks' reasons, nothing when that part is ready.
  [[nodiscard]] std::optional<std::string> startupNotReady() const { return phase; }
  [[nodiscard]] std::optional<std::string> smsNotReady() const {
    if (smsChecked) return std::nullopt;
    return "account not checked";
  }
  // Only after start-up: a process that starts is not ready for anything yet either way.
  // A stranger holding the lock is told at once.
  [[nodiscard]] std::optional<std::string> roleNotReady() const {
    if (lockHolder && standby) return "lock held by " + *lockHolder;
    if (phase || !standby) return std::nullopt;
    return "standby";
  }
};

}  // namespace site
