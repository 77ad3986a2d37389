// A stand-in for the SMS gateway, for tests and the demo: an HTTPS server with its own certificate
// authority that speaks the gateway's REST interface (version 2010-04-01) on the accounts it is
// given, records every message, fails on request, behaves as the gateway does at its limits, and
// serves a phone page on which a person reads the conversation of each number with the status of
// every text and types replies, published as SMS replies over MQTT.
//
//   GET  /2010-04-01/Accounts/{Sid}/IncomingPhoneNumbers.json?PhoneNumber=...
//   POST /2010-04-01/Accounts/{Sid}/Messages.json            form fields To, From, Body
//   GET  /2010-04-01/Accounts/{Sid}/Messages/{MessageSid}.json
//   GET  /phone                                              the phone page (GET / leads there)
//   GET  /control/messages                                   every message so far, as JSON
//   POST /control/faults                                     {"create_status", "fetch_status",
//                                                             "delay_ms", "create_hold_ms"}:
//                                                             replaces the Faults
//   GET  /control/limits                                     the Limits, the outcomes and each
//                                                             account's requests in flight
//   POST /control/limits                                     {"concurrency", "send_rate",
//                                                             "queued_ms", "sending_ms",
//                                                             "sent_ms"}: sets the fields given
//   POST /control/outcome                                    {"phone_number", "status",
//                                                             "error_code"[, "error_message"]}:
//                                                             how texts to that number end
//   POST /control/number                                     {"phone_number", "status"}: sets the
//                                                             listed status of a number
//   POST /control/reply                                      {"From", "Body"[, "To"]}: publishes
//                                                             a reply as the phone From
//
// GET /control/messages?since=N lists the messages from the N-th on (0: all), oldest first:
//   [{"sid", "account_sid", "from", "to", "body", "direction", "status", "date_created",
//     "date_sent", "date_updated", "error_code", "error_message"}, ...]
// The REST routes answer as the public gateway does: JSON resources, JSON errors with "code",
// "message", "more_info" and "status" (20003 and 401 for wrong or missing credentials, 20404 for
// an unknown route or message, 21211 for an invalid To, 21212 for an invalid From, 21606 for a
// From the account does not own or that is not in service, 21604 and 21602 for a missing To or
// Body). A status forced by the Faults comes with the gateway's error body for it (20500 for 500,
// 20503, 20429, ...).
//
// The limits (Limits): at most `concurrency` requests of one account are in flight at once, each
// counted from its arrival until its answer is written; one more is answered 429 with error 20429
// and "Retry-After: 1" and not processed. A created message is "queued"; it waits in the line of
// its sending number (texts leave it in order, at most `send_rate` a second), is "sending", then
// "sent" with its date_sent, then "delivered", each step after its delay — or ends as the outcome
// set for its destination number says: "undelivered" after "sent", or "failed" in place of "sent",
// with the error code (30003 unreachable, 30005 unknown number, 30006 landline, 30007 filtered,
// ...) and its message. Delays and outcomes are fixed when a text is created; a change of the send
// rate applies to the texts still in the line. By default there is no send rate and no delay, so
// a message fetched after its creation is "delivered".
//
// The accounts file:
//   {"accounts": [{"sid": "AC…", "key": "SK…", "token": "…",
//                  "numbers": [{"sid": "PN…", "phone_number": "+1…", "status": "in-use"}]}]}
// A number's "sid" may be left out (one is made up) and its "status" defaults to "in-use".
//
// The server runs on its own thread and io_context; every method may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"
#include "tools/smsgateway/delivery.hpp"

namespace smsgateway {

struct Number {
  std::string sid;           // "PN…"
  std::string phone_number;  // E.164
  std::string status = "in-use";
};

struct Account {
  std::string sid;    // "AC…"
  std::string key;    // basic-authentication user
  std::string token;  // basic-authentication password
  std::vector<Number> numbers;
};

// Parses the accounts file's text (format above).
errors::Result<std::vector<Account>> accountsFromJson(std::string_view text);

// The gateway's limits; all may be changed while the server runs (setLimits, /control/limits).
struct Limits {
  int concurrency = 100;  // requests of one account in flight at once; 0: no limit
  double send_rate = 0;   // texts a second that leave each sending number; 0: unlimited
  std::chrono::milliseconds queued_for{0};   // the least time a text is "queued"
  std::chrono::milliseconds sending_for{0};  // "sending" -> "sent" (or "failed")
  std::chrono::milliseconds sent_for{0};     // "sent" -> "delivered" (or "undelivered")
};

using delivery::Outcome;

struct Options {
  std::string listen = "127.0.0.1:0";  // address:port; port 0 takes a free one
  std::string ca_out;                  // required: where the CA certificate is written as PEM
  std::string accounts;                // a JSON file of accounts; empty: setAccounts
  // Where replies typed on the phone page (or sent to /control/reply) are published as
  // {"From", "To", "Body"}; an empty broker URI records them only.
  std::string mqtt_uri;  // "tcp://127.0.0.1:1883"
  std::string mqtt_user;
  std::string mqtt_password;
  std::string reply_topic;
  bool log_requests = false;  // one line per request on standard error (never a secret)
  Limits limits;
  std::map<std::string, Outcome> outcomes;  // by destination number; others are delivered
  // The time of the messages' dates and of their progress; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// Failures on request; every field applies to every later request of its kind until changed.
struct Faults {
  int create_status = 0;  // 0: normal; else answer creates with this status and an error body
  int fetch_status = 0;   // the same for fetches
  std::chrono::milliseconds delay{0};  // every REST answer is held this long
  // A create is processed (its message recorded) and then its answer held this long: a client
  // that gives up meanwhile has sent a text all the same.
  std::chrono::milliseconds create_hold{0};
};

struct Message {
  std::string sid;      // "SM…"
  std::string account;  // the account SID
  std::string from;
  std::string to;
  std::string body;
  std::string direction;  // "outbound-api" (sent through the REST interface) or "inbound" (a reply)
  std::chrono::system_clock::time_point at;  // date_created
  // Its delivery when it was read: "queued", "sending", "sent", "delivered", "undelivered" or
  // "failed" ("received" for a reply), with the resource's date_sent, date_updated and error.
  std::string status;
  std::optional<std::chrono::system_clock::time_point> sent;
  std::chrono::system_clock::time_point updated;
  int error_code = 0;  // 0: none
  std::string error_message;
};

// The requests of one account as the concurrency limit saw them.
struct Load {
  int in_flight = 0;
  int peak = 0;             // the most in flight at once so far
  std::size_t refused = 0;  // answered 429 for the limit
};

class Server {
 public:
  // Makes the certificates, writes the CA file, binds the listener and starts the thread.
  static errors::Result<std::unique_ptr<Server>> start(Options options);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void stop();  // idempotent

  [[nodiscard]] unsigned short port() const;
  [[nodiscard]] std::string baseURL() const;  // "https://127.0.0.1:<port>"
  [[nodiscard]] std::string caFile() const;

  void setAccounts(std::vector<Account> accounts);
  void setFaults(Faults faults);
  void setLimits(Limits limits);
  [[nodiscard]] Limits limits() const;
  // How texts created from now on to `phone_number` end; "delivered" clears it.
  void setOutcome(const std::string& phone_number, Outcome outcome);
  [[nodiscard]] Load load(const std::string& account_sid) const;
  // Sets the status listed for `phone_number` ("inactive", "in-use", ...) on whichever account
  // owns it; false when no account does.
  bool setNumberStatus(const std::string& phone_number, const std::string& status);
  [[nodiscard]] std::vector<Message> messages() const;
  // Publishes a reply from `from` to the account number that last wrote to it, as the page does.
  errors::Status reply(const std::string& from, const std::string& body);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace smsgateway
