/*
 * Loops over one store query per round, hands the levels and their counts to telemetry, then
 * sleeps; cancelling the scope leads to the clean-up at the end.
 */
#include "cmd/client/alerts/openalerts.hpp"

#include <string>
#include <utility>
#include <vector>

#include "cmd/client/alerts/roster.hpp"
#include "cmd/client/telemetry/telemetry.hpp"

namespace alerts {

task::Task<> countOpenAlerts(store::AlertStore& store, std::shared_ptr<logging::Logger> logger,
                             task::Scope scope, task::Event ended,
                             std::chrono::milliseconds period) {
  bool failing = false;
  while (!scope.cancelled()) {
    auto counted = co_await store.CountOpenAlerts();
    if (!counted.ok()) {
      // For the outcomes fail, fail, success, fail, this logs the first and the fourth.
      if (!failing) logger->error(kLogMsg, {{"count open alerts", counted.error()}});
      failing = true;
    } else {
      failing = false;
      std::vector<std::string> levels;
      std::vector<std::pair<std::string, double>> byLevel;
      for (auto& [level, count] : *counted) {
        // Copied before the next line moves the string away; swapped, `levels` would receive
        // moved-from names.
        levels.push_back(level);
        byLevel.emplace_back(std::move(level), static_cast<double>(count));
      }
      telemetry::knowLevels(levels);
      // A count that ends after the scope would show a figure for a process no longer active.
      if (!scope.cancelled()) telemetry::setOpenAlerts(std::move(byLevel));
    }
    // Reached after a failed count too, so a failing database is asked once per period, not in a
    // tight loop.
    if (co_await task::sleep(scope, period) == task::Wake::cancelled) break;
  }
  // Cleared before `ended` is set, so a waiter on the event resumes with the figures already
  // withdrawn.
  telemetry::clearOpenAlerts();
  ended.set();
}

}  // namespace alerts
