// What a paging sends and writes: its texts and the comments the manager writes on alerts.
// Every text is plain text, never a format: a message or a name containing '%' is shown as it is.
#pragma once

#include <string>

namespace alerts {

// Texts of the paging.
inline constexpr const char* kNotAuthorizedText = "Sorry, you are not authorized to acknowledge.";
// Comments the manager writes on alerts.
inline constexpr const char* kSystemRestart = "system restart";
inline constexpr const char* kEscalatedAck = "system ack: repeated warnings (escalated)";
inline constexpr const char* kCurrentlyActive = "system: alert currently active";
inline constexpr const char* kCriticalCancelled = "system: ack cancelled";
inline constexpr const char* kOtherCancelled = "system: ack_cancelled";
inline constexpr const char* kActivePhaseOver = "system: ack_timeout_reached";
inline constexpr const char* kReplyWindowOver = "system: ack_timeout";

// The head of every page: hive name, level as shown, message, the alert's time in the hive's zone.
std::string pageHead(const std::string& hive, const std::string& level, const std::string& message,
                     const std::string& time);
// Batch `attempt` (1: the first) for a recipient who may acknowledge.
std::string pageText(const std::string& head, int attempt, const std::string& code);
// The first batch's text for a recipient who may not acknowledge.
std::string ackCodeText(const std::string& head, const std::string& code);
std::string thanksText(const std::string& code);
// "<name> has acknowledged <code> and is responding to this issue."
std::string acknowledgedByText(const std::string& name, const std::string& code);

}  // namespace alerts
