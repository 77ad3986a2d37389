// The REST client of an SMS gateway account: `Connect` checks that the sending number belongs
// to the account and is in service, `SendMessage` sends one text (create, a pause, fetch). After
// a successful `Connect` a Client is only read, so any number of tasks may send through it at once.
// Requests run on the event loop through one shared libcurl multi handle (connections to the
// gateway are reused); none holds a thread, the pause included.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/errors.hpp"
#include "internal/smsgw/account.hpp"
#include "internal/task/task.hpp"

namespace smsgw {

// The setting that names the gateway's base URL, and its default.
inline constexpr const char* kURLSetting = "ALERT_CLIENT_SMS_URL";
inline constexpr const char* kDefaultURL = "https://api.twilio.com";

struct Settings {
  std::string base_url = kDefaultURL;
  std::chrono::milliseconds pause{1000};                        // between create and fetch
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // one request, whole exchange
  std::string ca_file;  // further trusted roots (PEM), empty: the system's only
};

// Defaults, with the base URL from ALERT_CLIENT_SMS_URL and the roots from ALERT_CLIENT_CA_FILE.
Settings settingsFromEnvironment();

class Rest;  // the REST client Connect builds

class Client : public Account {
 public:
  Client() = default;
  explicit Client(Account account) : Account(std::move(account)) {}

  // Builds the REST client (kept even when a later step fails) and verifies FromNumber.
  task::Task<errors::Status> Connect(Settings settings);
  task::Task<errors::Status> Connect();  // with settingsFromEnvironment()
  // Sends `body` from FromNumber to `to`: creates the message, pauses (Settings::pause, a timer),
  // fetches it. Completes on the caller's loop when the fetch has answered or a step failed. The
  // send works on copies: this record may be replaced or destroyed while it runs.
  task::Task<errors::Status> SendMessage(std::string to, std::string body) const;
  // The same; cancelling `scope` ends the request in flight or the pause with an error.
  task::Task<errors::Status> SendMessage(std::string to, std::string body, task::Scope scope) const;
  // SendMessage that tells the message's id (its sid) once the text has gone out.
  task::Task<errors::Result<std::string>> SendText(std::string to, std::string body,
                                                   task::Scope scope) const;
  // The SID of the incoming number Connect found; empty before a successful Connect.
  [[nodiscard]] std::string GetPhoneSid() const;
  // The number's status as the gateway listed it at the last successful Connect.
  [[nodiscard]] std::string status() const;

 private:
  std::shared_ptr<Rest> client_;
  std::string phone_sid_;
  std::string status_;
};

}  // namespace smsgw
