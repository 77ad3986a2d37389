// What the subscriptions refuse before a payload is buffered, and the record of what was refused.
//
// A hive's broker account can publish anything on the alerts topic, in any hive's name: the hive
// id inside a payload is not tied to the account that published it. So the alerts stream's
// fairness is by the hive id a payload claims (claimedHive keys its buffer, see fifo.hpp), and
// what it refuses costs a count, not a log line of its own: RefusalLog tells the counts in at most
// one ERROR record a period.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/logging/logging.hpp"
#include "internal/task/task.hpp"

namespace topics {

// The hive id an alert's payload claims ("hive_id" of its top-level object) in its canonical
// form; empty when the payload is no JSON object or names no hive id that reads as a UUID, so
// that all such payloads share one key. Reads no further than the field. Any thread; never throws.
std::string claimedHive(std::string_view payload);

// Counts of refused payloads by what was refused ("alerts too_large"), told in at most one ERROR
// record a period: the first refusal after a quiet period at once, later ones at the end of the
// period, each record with the counts since the one before.
class RefusalLog : public std::enable_shared_from_this<RefusalLog> {
 public:
  static std::shared_ptr<RefusalLog> make(std::shared_ptr<logging::Logger> logger,
                                          std::chrono::milliseconds period);
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // Counts one refusal; its record is written on the event loop. Any thread; never waits.
  void count(std::string_view what);
  // Writes the counts not yet told at once; from then on every count is told at once. Event loop.
  void close();

 private:
  RefusalLog(std::shared_ptr<logging::Logger> logger, std::chrono::milliseconds period);
  // On the event loop: the timer until the period since the last record is over.
  void schedule();
  void write();

  const std::shared_ptr<logging::Logger> logger_;
  const std::chrono::milliseconds period_;
  std::mutex mu_;  // guards the three below
  std::map<std::string, std::uint64_t, std::less<>> pending_;
  bool scheduled_ = false;
  bool closed_ = false;
  // Event loop only.
  task::asio::steady_timer timer_;
  std::optional<task::Clock::time_point> last_;
};

}  // namespace topics
