// The REST client of an SMS gateway account: `Connect` checks that the sending number belongs
// to the account and is in service, `SendMessage` sends one text (create, a pause, fetch). After
// a successful `Connect` a Client is only read, so any number of tasks may send through it at once.
// Requests run on the event loop through one shared libcurl multi handle (connections to the
// gateway are reused); none holds a thread, the pause included.
//
// Every request of the account goes through its line (line.hpp): at most Settings::concurrency in
// flight, the others waiting in their lane without a transfer; the pause between create and fetch
// holds no slot. A request the gateway did not process — answered 429, or whose connection failed
// before any byte of it was written — is tried again after a back-off (250 ms doubling to 8 s,
// with jitter, or the gateway's Retry-After when longer) until Settings::retry_for after the text
// was requested, and then fails with the last error. A create that may have reached the gateway (a
// time-out or a broken connection after it was written, a 5xx) is never repeated, and the HTTP
// client never sends it again by itself; a create tried again takes a new connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/errors.hpp"
#include "internal/smsgw/account.hpp"
#include "internal/smsgw/line.hpp"
#include "internal/task/task.hpp"

namespace smsgw {

// The setting that names the gateway's base URL, and its default.
inline constexpr const char* kURLSetting = "ALERT_CLIENT_SMS_URL";
inline constexpr const char* kDefaultURL = "https://api.twilio.com";

struct Settings {
  std::string base_url = kDefaultURL;
  // Requests in flight at once on the account; the others wait in line (ALERT_CLIENT_SMS_CONCURRENCY).
  std::size_t concurrency = 32;
  // How long after a text was requested a request the gateway did not process is tried again.
  std::chrono::milliseconds retry_for{std::chrono::minutes(2)};
  std::chrono::milliseconds pause{1000};                        // between create and fetch
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // one request, whole exchange
  std::string ca_file;  // further trusted roots (PEM), empty: the system's only
  // The line the account's requests wait in: one for every client of a manager, so that an
  // account replaced by an update stays within `concurrency` too. None: Connect makes one of
  // `concurrency` slots, whose moves go to `events`.
  std::shared_ptr<Line> line;
  LineEvents events;
};

// Defaults, with the base URL from ALERT_CLIENT_SMS_URL and the roots from ALERT_CLIENT_CA_FILE.
Settings settingsFromEnvironment();

// A message's delivery as the gateway last told it.
struct Delivery {
  std::string status;  // "queued", "sending", "sent", "delivered", "undelivered", "failed", ...
  std::int64_t error_code = 0;  // 0: none
  std::string error_message;
  std::optional<std::chrono::system_clock::time_point> updated;  // the message's date_updated
  // delivered, undelivered or failed: the gateway changes it no more.
  [[nodiscard]] bool final() const;
};

// A text the gateway accepted: its message id, and its first status from the fetch after the
// pause. A failed fetch ("client <name> Sent Message: ...") leaves the status empty; the message
// was created all the same.
struct Sent {
  std::string sid;
  Delivery delivery;
  errors::Status fetched;
};

// How one text is sent: its lane, and when it was requested (retries end retry_for after it;
// unset: when the send began).
struct SendOptions {
  Lane lane = Lane::page;
  std::optional<std::chrono::steady_clock::time_point> requested;
};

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
  // The send with its options: fails only when the create failed (nothing was sent); a failed
  // fetch is told in Sent::fetched.
  task::Task<errors::Result<Sent>> SendText(std::string to, std::string body, SendOptions options,
                                            task::Scope scope) const;
  // The message's delivery now (a request in the polls' lane); "client <name> Fetch Message: ...".
  task::Task<errors::Result<Delivery>> Fetch(std::string sid, task::Scope scope) const;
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
