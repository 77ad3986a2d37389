// The gateway's REST answers and requests as plain text, without I/O.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/smsgw/client.hpp"

namespace smsgw::detail {

// The API version every path starts with.
inline constexpr const char* kApiVersion = "2010-04-01";

// One entry of an account's incoming phone numbers.
struct IncomingNumber {
  std::string sid;
  std::string phone_number;
  std::string status;
};

// Percent-encodes everything but the unreserved characters (a query or form value).
std::string urlEncode(std::string_view value);

// The `incoming_phone_numbers` list of a listing answer.
errors::Result<std::vector<IncomingNumber>> decodeIncomingNumbers(std::string_view body);
// The `sid` of a created message; an answer without one is an error.
errors::Result<std::string> decodeMessageSid(std::string_view body);
// The delivery fields of a message's answer (status, error_code, error_message, date_updated).
errors::Result<Delivery> decodeDelivery(std::string_view body);
// A date as the gateway writes it ("Mon, 04 Jan 2027 14:00:00 +0000"); empty when it is not one.
std::optional<std::chrono::system_clock::time_point> parseDate(std::string_view text);
// An answer outside 2xx: "<code>: <message>" from the gateway's JSON error (its code also in the
// error's code), else the message alone, else the status ("502 Bad Gateway").
errors::Error answerError(std::string_view status_text, std::string_view body);

}  // namespace smsgw::detail
