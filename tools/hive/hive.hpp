// A hive simulator, for the demo, soak runs and tests: publishes alerts on the broker as a field
// unit does, one JSON object per message on the alerts topic:
//   {"id": "<new UUID>", "hive_id": "<UUID>", "level": "E101", "message": "...",
//    "data": "<base64 of MessagePack>", "time": "2026-03-14T09:26:53.120-05:00"}
// The data is a list of field records ({"Key", "Type", "Integer", "String", "Interface"}) as hives
// log them: "seq" (the alert's number in this run, from 1) and "source" ("hive simulator").
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"
#include "internal/uuid/uuid.hpp"

namespace hive {

struct Settings {
  std::string broker = "tcp://127.0.0.1:1883";
  std::string user;  // none: connects without credentials
  std::string password;
  std::string topic;           // required: the topic the client reads alerts from
  uuid::UUID hive;             // required
  std::string level = "E101";  // an error code of the hive, or a level name
  // "{n}" anywhere in the text stands for the alert's number in this run.
  std::string message = "alert raised by the hive simulator";
  long count = 1;
  double rate = 0;  // alerts per second; 0: back to back
  int qos = 1;
};

// The usage text, ending in a line feed.
std::string usage();

// Reads the command line (argv[1..]). Modes: one alert (default), a burst (--count N, back to
// back), N alerts at a steady rate (--count N --rate R), or a rate for a duration (--rate R
// --duration S: R × S alerts, rounded).
errors::Result<Settings> parseCommandLine(int argc, char** argv);

struct Alert {
  uuid::UUID id;
  std::string level;
  std::string message;  // "{n}" replaced
  long seq = 0;         // from 1
};

// The payload of `alert` as the hive `hive` publishes it at `at` (written with the machine's
// local UTC offset).
std::string payload(const Alert& alert, const uuid::UUID& hive,
                    std::chrono::system_clock::time_point at);

// Connects, publishes the alerts of `settings` (each waits for the broker's acknowledgement when
// the QoS asks for one) and calls `published` after each. Stops at the first failure. Blocks the
// calling thread: the rate is kept by sleeping until each alert is due.
errors::Status run(const Settings& settings, const std::function<void(const Alert&)>& published);

}  // namespace hive
