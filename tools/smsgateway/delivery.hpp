// How an accepted text travels through the stand-in, without I/O: the line of each sending number
// that lets texts out at the set rate and in order, and the status a text has at a given moment.
//
// A text waits "queued" in its number's line until it may go out (its queued delay passed and,
// under a send rate, the interval since the number's previous text), is then "sending" for the
// sending delay and "sent" for the sent delay, and ends "delivered" — or, as its destination
// number's outcome says, "undelivered" (after "sent", with a date_sent) or "failed" (in place of
// "sent", never sent), both with the gateway's error code and message.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"

namespace smsgateway::delivery {

using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;

// How texts to one destination number end.
struct Outcome {
  std::string status = "delivered";  // "delivered", "undelivered" or "failed"
  int error_code = 0;                // the gateway's code (30003, ...); 0 with "delivered"
  std::string error_message;         // empty: the gateway's wording for the code
};

// The gateway's wording of its delivery error codes; a code it does not name is "Unknown error".
std::string errorMessage(int code);
// An outcome from its parts, checked: "delivered" without a code, the others with one (a code
// without a status is "undelivered"); the message defaults to the gateway's wording.
errors::Result<Outcome> makeOutcome(std::string_view status, int error_code,
                                    std::string error_message = {});
// "undelivered:30003", "failed:30007", "30005" (undelivered) or "delivered".
errors::Result<Outcome> parseOutcome(std::string_view text);

// What the stand-in fixed about a text when it accepted it.
struct Plan {
  Clock::time_point created;
  std::optional<Clock::time_point> sending;  // when it left its line; empty while it waits there
  milliseconds sending_for{0};               // sending -> sent (or failed)
  milliseconds sent_for{0};                  // sent -> delivered (or undelivered)
  Outcome outcome;
};

// The message resource's delivery fields at one moment.
struct State {
  std::string status;
  std::optional<Clock::time_point> date_sent;  // set from "sent" on; never for "failed"
  Clock::time_point date_updated;              // the last change of status
  int error_code = 0;                          // 0: none (JSON null)
  std::string error_message;
  [[nodiscard]] bool final() const;  // delivered, undelivered or failed
};
State stateAt(const Plan& plan, Clock::time_point now);

// One sending number's line. Texts are taken in the order they came; the interval between two
// texts leaving is that of the rate in force when the later one leaves (0: unlimited).
class Line {
 public:
  // A text that may leave at `ready` at the earliest, known to the caller as `id`.
  void push(std::size_t id, Clock::time_point ready);
  // Lets out every text whose time has come by `now`, calling `left(id, when)` for each, in order.
  // The times are those the texts left at, not `now`: advancing late gives the same timeline.
  template <class Left>
  void advance(Clock::time_point now, milliseconds interval, Left&& left) {
    while (!waiting_.empty()) {
      Clock::time_point at = waiting_.front().ready;
      if (last_ && *last_ + interval > at) at = *last_ + interval;
      if (at > now) return;
      left(waiting_.front().id, at);
      last_ = at;
      waiting_.pop_front();
    }
  }
  [[nodiscard]] bool empty() const { return waiting_.empty(); }

 private:
  struct Waiting {
    std::size_t id;
    Clock::time_point ready;
  };
  std::deque<Waiting> waiting_;
  std::optional<Clock::time_point> last_;  // when the previous text left
};

// The interval between two texts of one number at `per_second` texts a second (0: unlimited).
milliseconds intervalOf(double per_second);

}  // namespace smsgateway::delivery
