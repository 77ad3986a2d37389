// A stand-in for the SMS gateway, for tests and the demo: an HTTPS server with its own certificate
// authority that speaks the gateway's REST interface (version 2010-04-01) on the accounts it is
// given, records every message, fails on request, and serves a phone page on which a person reads
// the conversation of each number and types replies, published as SMS replies over MQTT.
//
//   GET  /2010-04-01/Accounts/{Sid}/IncomingPhoneNumbers.json?PhoneNumber=...
//   POST /2010-04-01/Accounts/{Sid}/Messages.json            form fields To, From, Body
//   GET  /2010-04-01/Accounts/{Sid}/Messages/{MessageSid}.json
//   GET  /phone                                              the phone page (GET / leads there)
//   GET  /control/messages                                   every message so far, as JSON
//   POST /control/faults                                     {"create_status", "fetch_status",
//                                                             "delay_ms"}: replaces the Faults
//   POST /control/number                                     {"phone_number", "status"}: sets the
//                                                             listed status of a number
//   POST /control/reply                                      {"From", "Body"[, "To"]}: publishes
//                                                             a reply as the phone From
//
// GET /control/messages?since=N lists the messages from the N-th on (0: all), oldest first:
//   [{"sid", "account_sid", "from", "to", "body", "direction", "status", "date_created"}, ...]
// The REST routes answer as the public gateway does: JSON resources, JSON errors with "code",
// "message", "more_info" and "status" (20003 and 401 for wrong or missing credentials, 20404 for
// an unknown route or message, 21211 for an invalid To, 21212 for an invalid From, 21606 for a
// From the account does not own or that is not in service, 21604 and 21602 for a missing To or
// Body). A created message is "queued"; fetched later it is "delivered". A status forced by the
// Faults comes with the gateway's error body for it (20500 for 500, 20503, 20429, ...).
//
// The accounts file:
//   {"accounts": [{"sid": "AC…", "key": "SK…", "token": "…",
//                  "numbers": [{"sid": "PN…", "phone_number": "+1…", "status": "in-use"}]}]}
// A number's "sid" may be left out (one is made up) and its "status" defaults to "in-use".
//
// The server runs on its own thread and io_context; every method may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"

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
};

// Failures on request; every field applies to every later request of its kind until changed.
struct Faults {
  int create_status = 0;  // 0: normal; else answer creates with this status and an error body
  int fetch_status = 0;   // the same for fetches
  std::chrono::milliseconds delay{0};  // every REST answer is held this long
};

struct Message {
  std::string sid;      // "SM…"
  std::string account;  // the account SID
  std::string from;
  std::string to;
  std::string body;
  std::string direction;  // "outbound-api" (sent through the REST interface) or "inbound" (a reply)
  std::chrono::system_clock::time_point at;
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
