/*
 * Turns instants into text for a time zone or a fixed offset, loads zones from the time zone
 * database, and writes loosely typed values as plain text. The display forms cut a time to whole
 * seconds and pass through one formatter, which first works out the local wall time and its
 * abbreviation. Zone loading turns the database library's exceptions into error results; the
 * asynchronous path adds a cache and does the blocking read on another thread. The zone list has
 * to be read before any of this is used.
 */
#include "cmd/client/store/hivetime.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <cstdio>
#include <exception>

namespace store {

namespace {

using std::chrono::floor;
using std::chrono::seconds;

// "+hhmm" / "-hhmm".
std::string signedOffset(seconds offset) {
  // The sign is split off first so that division works on a positive number: -12600 s gives 3
  // hours and 1800 s left, hence "-0330". Odd seconds are dropped.
  auto off = offset.count();
  auto abs = off < 0 ? -off : off;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%c%02d%02d", off < 0 ? '-' : '+', static_cast<int>(abs / 3600),
                static_cast<int>(abs % 3600 / 60));
  return buf;
}

// Where a time is shown: a zone of the database, or else a fixed offset from UTC.
struct Place {
  // A null zone makes `local` use the offset, so a Place built from a null zone alone means offset
  // 0, shown as "UTC".
  const date::time_zone* zone = nullptr;
  seconds offset{0};
};

// Local wall time and the abbreviation (or +hhmm) at that moment.
std::pair<date::local_seconds, std::string> local(std::chrono::sys_seconds s, Place where) {
  if (where.zone == nullptr) {
    // The shifted instant is relabelled as local time, so formatting applies no further
    // conversion.
    return {date::local_seconds((s + where.offset).time_since_epoch()),
            where.offset == seconds{0} ? "UTC" : signedOffset(where.offset)};
  }
  // The lookup is made for this very instant, so offset and abbreviation follow daylight saving
  // changes.
  auto info = where.zone->get_info(s);
  std::string abbrev = info.abbrev;
  if (abbrev.empty()) abbrev = signedOffset(info.offset);
  return {date::local_seconds((s + info.offset).time_since_epoch()), abbrev};
}

std::string form(const char* layout, std::chrono::sys_seconds s, Place where) {
  auto [when, abbrev] = local(s, where);
  // `when` counts whole seconds, so %S prints two digits and no fraction.
  return date::format(layout, when) + " " + abbrev;
}

constexpr const char* kLong = "%b-%d %H:%M:%S";
constexpr const char* kShort = "%m - %d %H:%M";
constexpr const char* kFull = "%Y-%m-%d %H:%M:%S";

}  // namespace

errors::Status loadZoneList() {
  try {
    // The first call reads the database and later ones return the same object; a failed read
    // arrives as an exception.
    const auto& db = date::get_tzdb();
    for (const auto& zone : db.zones) {
      if (zone.name() == "UTC") return {};
    }
    return errors::make("the system's time zone database has no zone UTC");
  } catch (const std::exception& e) {
    return errors::make(std::string("unable to read the time zone database: ") + e.what());
  }
}

errors::Result<const date::time_zone*> loadZone(std::string_view name) {
  if (name.empty()) name = "UTC";
  const date::time_zone* zone = nullptr;
  try {
    // Throws for an unknown name. The pointer returned belongs to the library's database, so
    // callers must not free it.
    zone = date::locate_zone(name);
  } catch (const std::exception&) {
    return errors::make("unknown time zone " + std::string(name));
  }
  try {
    // The first lookup reads the zone's file; until one succeeds, every lookup tries again.
    (void)zone->get_info(std::chrono::system_clock::now());
  } catch (const std::exception& e) {
    return errors::make("unable to load time zone " + std::string(name) + ": " + e.what());
  }
  return zone;
}

task::Task<errors::Result<const date::time_zone*>> Zones::get(std::string name) {
  if (auto found = loaded_.find(name); found != loaded_.end()) co_return found->second;
  // The lambda takes its own copy because `name` is still needed as the cache key after the load.
  auto load = [name] { return loadZone(name); };
  auto zone = co_await task::offload(std::move(load));
  // Two asks for one zone can overlap while the first is loading; both then load it, and emplace
  // keeps the entry that came first.
  if (zone.ok()) loaded_.emplace(std::move(name), *zone);
  co_return zone;
}

std::string longForm(loose::Time t, const date::time_zone* zone) {
  // floor rounds towards the past, also before 1970: half a second before the epoch becomes -1 s,
  // where truncation would give 0.
  return form(kLong, floor<seconds>(t), {zone});
}
std::string longForm(loose::Time t, seconds offset) {
  return form(kLong, floor<seconds>(t), {nullptr, offset});
}
std::string shortForm(loose::Time t, const date::time_zone* zone) {
  return form(kShort, floor<seconds>(t), {zone});
}
std::string shortForm(loose::Time t, seconds offset) {
  return form(kShort, floor<seconds>(t), {nullptr, offset});
}
std::string fullForm(loose::Time t, const date::time_zone* zone) {
  return form(kFull, floor<seconds>(t), {zone});
}
std::string fullForm(std::chrono::sys_seconds t, const date::time_zone* zone) {
  return form(kFull, t, {zone});
}

std::string rfc3339Nano(loose::Time t) {
  auto s = floor<seconds>(t);
  // After floor the remainder is never negative, so it fits nine digits without a sign.
  auto ns = (t - s).count();
  std::string out = date::format("%Y-%m-%dT%H:%M:%S", s);
  // A quarter second is 250000000, written ".250000000" and trimmed to ".25". Zero must skip this
  // block, as trimming would leave a bare dot.
  if (ns != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + "Z";
}

std::string plainText(const loose::Value& v) {
  return std::visit(
      []<class T>(const T& x) -> std::string {
        if constexpr (std::is_same_v<T, loose::Null>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          // Tested before the integral branch, because bool is an integral type too and would
          // print as 1 or 0.
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, loose::Int> || std::is_same_v<T, loose::Uint>) {
          return std::to_string(x.v);
        } else if constexpr (std::is_integral_v<T>) {
          return std::to_string(x);
        } else if constexpr (std::is_floating_point_v<T>) {
          char buf[32];
          // %g keeps six significant digits: 1234567.0 becomes "1.23457e+06".
          std::snprintf(buf, sizeof buf, "%g", static_cast<double>(x));
          return buf;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, loose::Bytes> || std::is_same_v<T, loose::Array16>) {
          std::string out = "[";
          for (auto c : x.data) {
            if (out.size() > 1) out += ' ';
            // Going through unsigned char keeps bytes from 128 up in the range 128 to 255 where
            // char is signed.
            out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(c)));
          }
          return out + "]";
        } else if constexpr (std::is_same_v<T, uuid::UUID>) {
          return x.str();
        } else if constexpr (std::is_same_v<T, loose::Time>) {
          auto s = floor<seconds>(x);
          std::string out = date::format("%Y-%m-%d %H:%M:%S", s);
          if (auto ns = (x - s).count(); ns != 0) {
            char buf[16];
            std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
            std::string frac = buf;
            while (frac.back() == '0') frac.pop_back();
            out += frac;
          }
          return out + " +0000 UTC";
        } else if constexpr (std::is_same_v<T, loose::List>) {
          std::string out = "[";
          // Elements are written by the same function, so lists nest: "[1 [2 3]]".
          for (std::size_t i = 0; i < x.size(); ++i) out += (i ? " " : "") + plainText(x[i]);
          return out + "]";
        } else {
          // Whatever type is left is walked as key and value pairs in its own iteration order,
          // giving "map[a:1 b:2]".
          std::string out = "map[";
          bool first = true;
          for (const auto& [k, e] : x) {
            out += (first ? "" : " ") + k + ":" + plainText(e);
            first = false;
          }
          return out + "]";
        }
      },
      v.variant());
}

}  // namespace store
