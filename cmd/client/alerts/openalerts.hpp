// The open alerts of the site by level (alert_client_alerts_open), counted by the active process
// on a timer of its own: a scrape reads the last count and asks the database nothing, and a
// process that stands by, having no alert manager, shows no figure.
#pragma once

#include <chrono>
#include <memory>

#include "cmd/client/store/store.hpp"
#include "internal/logging/logging.hpp"
#include "internal/task/task.hpp"

namespace alerts {

inline constexpr std::chrono::milliseconds kOpenAlertsPeriod = std::chrono::seconds(15);

// Counts the alerts nobody has acknowledged, by level, at once and then every `period`, until
// `scope` is cancelled; each count also makes the label sets of the levels it names (every level
// of protected.topics) in the families by level. A count that fails is logged once until one
// succeeds again, and the figures of the last one stay. Once the scope is cancelled the figures
// go and `ended` is set. `store` must outlive it. Event loop.
task::Task<> countOpenAlerts(store::AlertStore& store, std::shared_ptr<logging::Logger> logger,
                             task::Scope scope, task::Event ended,
                             std::chrono::milliseconds period = kOpenAlertsPeriod);

}  // namespace alerts
