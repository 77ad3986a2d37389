// The program's life: start-up in a fixed order, waiting for SIGINT or SIGTERM, shutdown in the
// reverse order.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/client/flags.hpp"
#include "cmd/client/topics/topics.hpp"
#include "internal/logging/logging.hpp"

namespace client {

// The few local settings; everything else arrives in the configuration document.
struct Settings {
  std::string keyFile = "./keys/client";
  std::string logDir = "./log";
  std::string logFile = "./log/alertClient.log";
  std::string authURL;     // ALERT_CLIENT_AUTH_URL
  std::string portalAddr;  // ALERT_CLIENT_PORTAL_ADDR
  std::string metricsAddr;  // ALERT_CLIENT_METRICS_ADDR; empty: no operations listener
  // ALERT_CLIENT_PAGE_INTERVAL: the wait between critical pages.
  std::chrono::milliseconds pageInterval{std::chrono::minutes(10)};
  // ALERT_CLIENT_SMS_CONCURRENCY: requests to the SMS gateway in flight at once.
  std::size_t smsConcurrency = 32;
  // ALERT_CLIENT_MQTT_SESSION: "clean" or "persistent".
  topics::Session mqttSession = topics::Session::clean;
  // Set when a setting's value cannot be used: start-up logs it and ends.
  std::optional<std::string> invalid;
  // The log's records go to standard error already (no log file could be opened): a failed
  // start-up writes its record there once.
  bool logOnStderr = false;
};

Settings settingsFromEnvironment();


// Changes to "/" (containerized) or to the directory of the running executable. On failure it
// prints its line on standard output and returns false.
bool enterWorkingDirectory(const Options& opts);

// Runs the start-up sequence and, when it completes, waits for a stop signal and shuts down.
// Returns the process's exit status: 0 on every stop after start.
int run(std::shared_ptr<logging::Logger> log, const Settings& settings);

}  // namespace client
