/*
 * Decodes the JSON payload of an alert and parses its times. A field table fills the alert
 * directly, except for the time, which goes through a WrittenTime so that both the UTC instant and
 * the written offset reach the alert. The time parser reads fixed columns for date and time, then
 * walks the optional fraction and the zone.
 */
#include "internal/hivealert/alert.hpp"

#include <chrono>
#include <optional>

#include "internal/jsonfields/jsonfields.hpp"

namespace hivealert {

namespace {

using jsonfields::Json;

// Reads exactly `n` digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Too short a text gives nothing instead of reading past the end.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

errors::Error badTime(std::string_view text) {
  return errors::make("parsing time \"" + std::string(text) + "\" as RFC 3339: cannot parse");
}

// A field whose text must parse; the parser's own error is kept for the caller, because the field
// table would otherwise present it as a type mismatch.
template <class T, class Parse>
jsonfields::FieldDecoder parsedText(T& out, std::optional<errors::Error>& failure, Parse parse) {
  // The decoder keeps references to `out` and `failure`, so both must outlive the decoding of the
  // table.
  return [&out, &failure, parse](const Json& v) -> errors::Status {
    // Here `failure` stays unset, so the caller reports the field table's own type mismatch.
    if (!v.is_string()) return errors::make(std::is_same_v<T, uuid::UUID> ? "uuid.UUID" : "time.Time");
    auto parsed = parse(v.get_ref<const std::string&>());
    if (!parsed) {
      failure = parsed.error();
      return parsed.error();
    }
    out = *parsed;
    return {};
  };
}

}  // namespace

errors::Result<loose::Time> parseRFC3339(std::string_view text) {
  auto t = parseRFC3339WithOffset(text);
  if (!t) return t.error();
  return t->at;
}

errors::Result<WrittenTime> parseRFC3339WithOffset(std::string_view s) {
  using namespace std::chrono;
  // 2006-01-02T15:04:05[.frac](Z|+07:00)
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  // The digit checks come first: once the seconds at 17 and 18 are read, the text has at least 19
  // characters and the separators can be indexed.
  if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return badTime(s);
  }
  year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                     std::chrono::day(static_cast<unsigned>(*day))};
  // The calendar check refuses dates such as 2023-02-29; a leap second written as 60 is refused
  // too.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return badTime(s);
  std::size_t pos = 19;
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t ns = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped. For ".5", ns is 5 after one digit and is
      // multiplied by ten eight times below, giving 500000000.
      if (pos - start < 9) ns = ns * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return badTime(s);
    for (std::size_t n = pos - start; n < 9; ++n) ns *= 10;
    frac = nanoseconds(ns);
  }
  if (pos >= s.size()) return badTime(s);
  seconds offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) {
      return badTime(s);
    }
    offset = hours(*oh) + minutes(*om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return badTime(s);
  }
  if (pos != s.size()) return badTime(s);
  loose::Time t = sys_days(ymd) + hours(*hour) + minutes(*minute) + seconds(*second) + frac;
  // The written time is local, so the offset is subtracted: 14:05:09.5-06:00 becomes 20:05:09.5
  // UTC.
  return WrittenTime{loose::Time(t - offset), offset};
}

errors::Result<Alert> decode(std::string_view payload) {
  auto doc = jsonfields::parse(payload);
  if (!doc) return doc.error();
  Alert a;
  std::optional<errors::Error> failure;
  auto parseUUID = [](const std::string& s) { return uuid::parse(s); };
  auto parseTime = [](const std::string& s) { return parseRFC3339WithOffset(s); };
  WrittenTime time;
  jsonfields::Fields f;
  f.custom("id", parsedText(a.Id, failure, parseUUID))
      .text("level", a.Level)
      .text("message", a.Message)
      .text("data", a.Data)
      .custom("time", parsedText(time, failure, parseTime))
      .custom("hive_id", parsedText(a.Hive, failure, parseUUID))
      .boolean("IsRepeated", a.IsRepeated);
  if (auto st = f.decode(*doc, "libAlert.Alert"); !st) return failure ? *failure : st.error();
  a.Timestamp = time.at;
  a.Offset = time.offset;
  return a;
}

}  // namespace hivealert
