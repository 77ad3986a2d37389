// Times shown to people in a hive's zone. Plain functions over the system's time-zone database.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"
#include "internal/loose/loose.hpp"

namespace date {
class time_zone;
}

namespace tablemanager {

// The zone of that name; "" and "UTC" are UTC. Fails with "unknown time zone <name>".
errors::Result<const date::time_zone*> loadZone(std::string_view name);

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

}  // namespace tablemanager
