// What becomes of a text after the gateway accepted it, without I/O: the status its row holds for
// what the gateway tells, and when the delivery poller asks the gateway again.
//
// The fetch right after a send tells a text's first status. A text not final then is asked again
// at fixed times after it was sent (DeliverySettings::polls); one still not final after the last
// of them is recorded "unknown". A text taken up from the rows by a process that became active
// is asked at the first of those times not yet passed, or at once when all have passed.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cmd/client/telemetry/telemetry.hpp"
#include "internal/smsgw/client.hpp"

namespace sms {

// The statuses a text's row holds; the final ones are those the metrics count.
namespace status {
inline constexpr std::string_view requested = "requested";  // accepted, its status not learned
inline constexpr std::string_view queued = "queued";
inline constexpr std::string_view sending = "sending";
inline constexpr std::string_view sent = "sent";
inline constexpr std::string_view delivered = telemetry::delivery::delivered;
inline constexpr std::string_view undelivered = telemetry::delivery::undelivered;
inline constexpr std::string_view failed = telemetry::delivery::failed;
inline constexpr std::string_view unknown = telemetry::delivery::unknown;  // not final at the last poll
// the create was refused or failed
inline constexpr std::string_view not_sent = telemetry::delivery::not_sent;
}  // namespace status

struct DeliverySettings {
  // When a text not final is asked again, counted from its acceptance by the gateway.
  std::vector<std::chrono::milliseconds> polls{std::chrono::seconds(5), std::chrono::seconds(30),
                                               std::chrono::minutes(2), std::chrono::minutes(10),
                                               std::chrono::minutes(30)};
  // How often the poller looks for the polls that are due, and how many of them it asks at
  // once (a gateway far away answers a poll in a fraction of a second; a burst's pages fall due
  // together).
  std::chrono::milliseconds tick{1000};
  std::size_t polls_at_once = 8;
  // How long the rows of texts are kept after their alert ended (or after their request, for
  // texts without an alert), and how often the active process removes older ones.
  std::chrono::milliseconds keep = std::chrono::hours(24 * 14);
  std::chrono::milliseconds removal_period = std::chrono::hours(1);
};

// The row's status for a delivery the gateway told: its own words where the row knows them, a
// status the gateway adds later as the nearest one (accepted or scheduled: queued; canceled:
// failed; received or read: delivered; any other word: sent); no status at all (the fetch failed):
// requested.
std::string_view rowStatus(const smsgw::Delivery& delivery);
// delivered, undelivered, failed, unknown or not_sent: the row changes no more.
bool isFinal(std::string_view rowStatus);

// One poll of a text: which of the polls it is, and when it is due after the text was accepted.
struct PollStep {
  std::size_t index = 0;
  std::chrono::milliseconds at{0};
  bool operator==(const PollStep&) const = default;
};
// The first poll of a text accepted `age` ago: the first of `polls` not yet passed, or, all
// passed, the last one at once (at `age`); without polls, one poll at once.
PollStep firstPoll(std::span<const std::chrono::milliseconds> polls, std::chrono::milliseconds age);
// The poll after poll `index`; none after the last: the text is unknown.
std::optional<PollStep> nextPoll(std::span<const std::chrono::milliseconds> polls,
                                 std::size_t index);

}  // namespace sms
