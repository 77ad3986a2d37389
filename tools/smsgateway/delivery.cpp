#include "tools/smsgateway/delivery.hpp"

#include <charconv>
#include <cmath>

namespace smsgateway::delivery {

std::string errorMessage(int code) {
  switch (code) {
    case 30001:
      return "Queue overflow";
    case 30002:
      return "Account suspended";
    case 30003:
      return "Unreachable destination handset";
    case 30004:
      return "Message blocked";
    case 30005:
      return "Unknown destination handset";
    case 30006:
      return "Landline or unreachable carrier";
    case 30007:
      return "Message filtered";
    case 30008:
      return "Unknown error";
    default:
      return "Unknown error";
  }
}

errors::Result<Outcome> makeOutcome(std::string_view status, int error_code,
                                    std::string error_message) {
  if (status.empty()) status = error_code == 0 ? "delivered" : "undelivered";
  if (status == "delivered") {
    if (error_code != 0) return errors::make("outcome: a delivered text has no error code");
    return Outcome{};
  }
  if (status != "undelivered" && status != "failed") {
    return errors::make("outcome: status " + std::string(status) +
                        " is not delivered, undelivered or failed");
  }
  if (error_code <= 0) return errors::make("outcome: " + std::string(status) + " needs a code");
  if (error_message.empty()) error_message = errorMessage(error_code);
  return Outcome{std::string(status), error_code, std::move(error_message)};
}

errors::Result<Outcome> parseOutcome(std::string_view text) {
  std::string_view status, code = text;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    status = text.substr(0, colon);
    code = text.substr(colon + 1);
  } else if (!text.empty() && (text.front() < '0' || text.front() > '9')) {
    status = text;
    code = {};
  }
  int value = 0;
  if (!code.empty()) {
    auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
    if (ec != std::errc() || end != code.data() + code.size()) {
      return errors::make("outcome: " + std::string(text) + ": not a status and an error code");
    }
  }
  return makeOutcome(status, value);
}

bool State::final() const {
  return status == "delivered" || status == "undelivered" || status == "failed";
}

State stateAt(const Plan& plan, Clock::time_point now) {
  State s;
  if (!plan.sending || now < *plan.sending) {
    s.status = "queued";
    s.date_updated = plan.created;
    return s;
  }
  const Clock::time_point left_sending = *plan.sending + plan.sending_for;
  if (now < left_sending) {
    s.status = "sending";
    s.date_updated = *plan.sending;
    return s;
  }
  const bool failed = plan.outcome.status == "failed";
  if (failed || now >= left_sending + plan.sent_for) {
    s.status = plan.outcome.status;
    s.date_updated = failed ? left_sending : left_sending + plan.sent_for;
    s.error_code = plan.outcome.error_code;
    s.error_message = plan.outcome.error_message;
  } else {
    s.status = "sent";
    s.date_updated = left_sending;
  }
  if (!failed) s.date_sent = left_sending;
  return s;
}

void Line::push(std::size_t id, Clock::time_point ready) { waiting_.push_back({id, ready}); }

milliseconds intervalOf(double per_second) {
  if (!(per_second > 0)) return milliseconds{0};
  return milliseconds{static_cast<long long>(std::llround(1000.0 / per_second))};
}

}  // namespace smsgateway::delivery
