// One alert raised by a hive, as hives publish it (one JSON object per MQTT message) and as the
// alert store reads it back from its rows.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/errors/errors.hpp"
#include "internal/loose/loose.hpp"
#include "internal/loose/record.hpp"
#include "internal/uuid/uuid.hpp"

namespace hivealert {

struct Alert {
  uuid::UUID Id;            // "id": chosen by the hive
  std::string Level;        // "level": an error code or a topic name on arrival; the level later
  std::string Message;      // "message"
  std::string Data;         // "data": base64-wrapped MessagePack on arrival, raw bytes after repacking
  loose::Time Timestamp{};  // "time": when the hive raised it (UTC)
  uuid::UUID Hive;          // "hive_id"
  bool IsRepeated = false;  // "IsRepeated": set by the intake when it escalates; never stored
  // The UTC offset "time" was written with ("-06:00": -6 h), so that texts can show the time as the
  // hive wrote it. Never stored: rows give 0 (UTC).
  std::chrono::seconds Offset{0};

  bool operator==(const Alert&) const = default;

  // Keys of query rows and of the wire form.
  static constexpr std::string_view kRecordName = "libAlert.Alert";  // as error texts name it
  static constexpr auto fields() {
    using loose::field;
    return std::tuple{field("Id", &Alert::Id, "id"),
                      field("Level", &Alert::Level, "level"),
                      field("Message", &Alert::Message, "message"),
                      field("Data", &Alert::Data, "data"),
                      field("Timestamp", &Alert::Timestamp, "time"),
                      field("Hive", &Alert::Hive, "hive_id"),
                      field("IsRepeated", &Alert::IsRepeated)};
  }
};

// Decodes one payload. Keys match without regard to letter case, unknown keys are ignored and a
// missing key leaves the zero value. UUIDs in any common textual form, times in RFC 3339. A value
// of the wrong JSON type, or a UUID or time that does not parse, refuses the whole payload.
errors::Result<Alert> decode(std::string_view payload);

// RFC 3339 text ("2024-03-07T14:05:09.5-06:00", "...Z") as a point in time.
errors::Result<loose::Time> parseRFC3339(std::string_view text);

// The same, keeping the UTC offset the text was written with ("Z": 0).
struct WrittenTime {
  loose::Time at{};
  std::chrono::seconds offset{0};
};
errors::Result<WrittenTime> parseRFC3339WithOffset(std::string_view text);

}  // namespace hivealert
