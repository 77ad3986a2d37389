// Times shown to people in a hive's zone, over the system's time-zone database.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"
#include "internal/loose/loose.hpp"
#include "internal/task/task.hpp"

namespace date {
class time_zone;
}

namespace store {

// Reads the system's list of zones (blocking: it walks the zone folder). Done once at start,
// before any hive's time is shown: the list cannot be read again later, and a folder that cannot
// be opened then (descriptors exhausted) would be missing for the life of the process. Fails when
// the list cannot be read or lacks "UTC".
errors::Status loadZoneList();

// The zone of that name with its rules read (blocking the first time: it reads the zone's file);
// "" and "UTC" are UTC. Fails, never throws: "unknown time zone <name>", or why its file could not
// be read. A zone whose file could not be read is read again at its next load.
errors::Result<const date::time_zone*> loadZone(std::string_view name);

// The zones loaded so far, for the event loop: the first ask for a zone loads it on the blocking
// pool, later asks are answered at once. A failed load is not kept.
class Zones {
 public:
  task::Task<errors::Result<const date::time_zone*>> get(std::string name);

 private:
  std::map<std::string, const date::time_zone*, std::less<>> loaded_;
};

// The platform's zero instant, 0001-01-01 00:00:00 UTC: the time of an acknowledgement that has
// none. Out of the range of loose::Time, so it is shown at second precision.
inline constexpr std::chrono::sys_seconds kZeroInstant{
    std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};

// Whole seconds in `zone` (nullptr: UTC), each form ending in the zone's abbreviation, or a
// signed four-digit offset where the database gives none. With an offset instead of a zone: at
// that fixed UTC offset, ending in "UTC" for 0 and in the signed offset ("-0600") otherwise.
// "Mar-07 14:05:09 CST"
std::string longForm(loose::Time t, const date::time_zone* zone);
std::string longForm(loose::Time t, std::chrono::seconds offset);
// "03 - 07 14:05 UTC"
std::string shortForm(loose::Time t, const date::time_zone* zone);
std::string shortForm(loose::Time t, std::chrono::seconds offset);
// "2024-03-07 14:05:09 CST"
std::string fullForm(loose::Time t, const date::time_zone* zone);
std::string fullForm(std::chrono::sys_seconds t, const date::time_zone* zone);

// RFC 3339 with as many fraction digits as needed: "2024-03-07T14:05:09.25Z".
std::string rfc3339Nano(loose::Time t);

// A value as plain text, the way traces and comparisons write it: text as it is, numbers in
// decimal, bytes as a list of decimal numbers, times as "2024-03-07 14:05:09 +0000 UTC",
// nothing as "<nil>".
std::string plainText(const loose::Value& v);

}  // namespace store
