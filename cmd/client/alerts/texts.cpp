/*
 * Builds the texts of a paging and its acknowledgement by plain concatenation. The result of
 * pageHead is passed as `head` to pageText or ackCodeText, which rely on its closing line break
 * when they append their own lines.
 */
#include "cmd/client/alerts/texts.hpp"

#include "cmd/client/alerts/plan.hpp"

namespace alerts {

std::string pageHead(const std::string& hive, const std::string& level, const std::string& message,
                     const std::string& time) {
  return "Alert for hive " + hive + "\nLEVEL: " + level + "\nMESSAGE: " + message + "\n" + time +
         "\n";
}

std::string pageText(const std::string& head, int attempt, const std::string& code) {
  const std::string respond = "Please respond with " + code + " to ack";
  if (attempt <= 1) return head + "\n" + respond;
  // Attempts from 2 up to and including the limit carry their number. Later ones read as final,
  // and zero or less reads as the first.
  if (attempt <= PagingPlan::kLastNumberedAttempt) {
    return head + "Attempt " + std::to_string(attempt) + "\n\n" + respond;
  }
  return head + "FINAL Attempt\n\n" + respond;
}

std::string ackCodeText(const std::string& head, const std::string& code) {
  return head + "\n(Ack Code " + code + ")";
}

std::string thanksText(const std::string& code) {
  return "Thank you for acknowledging " + code + " and responding to this issue.";
}

std::string acknowledgedByText(const std::string& name, const std::string& code) {
  return name + " has acknowledged " + code + " and is responding to this issue.";
}

}  // namespace alerts
