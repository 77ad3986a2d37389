// A stand-in for the central authorization server, for tests and the demo: an HTTPS server with
// its own certificate authority that speaks the authorization handshake for real.
//
//   GET  /server                      200, a short text
//   POST /server/auth                 {"key": base64 of an authorized-keys line}: 403 unless the
//                                     key is authorized; else 200 {"challenge", "session-id"}
//   POST /server/auth/challenge       {"signed", "session-id"}: the signature over the challenge
//                                     is verified; 200 with the configuration document, else 403
//   POST /server/disconnect/<id>      200; the session id is recorded
//   POST /control/next                a Scripted answer as JSON (see scriptFromJson)
//   GET  /control/requests            the requests seen so far, as JSON
//
// The server runs on its own thread and io_context; every method may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"

namespace authserver {

struct Options {
  std::string listen = "127.0.0.1:0";  // address:port; port 0 takes a free one
  std::string ca_out;                  // required: where the CA certificate is written as PEM
  std::string authorized_keys;         // an authorized_keys file, read at every open; may be empty
  std::string config;                  // a file holding the document served; empty: setDocument's
  bool log_requests = false;           // one line per request on standard error
};

enum class Step { reach, open, challenge, disconnect };

// Answers the next request of `step` differently. A status outside 200 to 299 replaces the
// normal handling; otherwise the step runs normally and the other fields alter its answer.
struct Scripted {
  Step step = Step::open;
  int status = 0;                           // 0: the normal status
  std::optional<std::string> content_type;  // replaces the Content-Type
  bool omit_content_type = false;           // sends no Content-Type at all
  std::optional<std::string> location;      // adds a Location header
  bool bad_challenge = false;               // the challenge is not valid base64
  std::optional<std::string> body;          // replaces the body
};

// {"step": "reach"|"open"|"challenge"|"disconnect", "status": 403, "content_type": "...",
//  "omit_content_type": true, "location": "...", "bad_challenge": true, "body": "..."}
errors::Result<Scripted> scriptFromJson(std::string_view text);

struct Seen {
  std::string method;
  std::string target;
  std::string content_type;
  std::string body;
};

class Server {
 public:
  // Makes the certificates, writes the CA file, binds the listener and starts the thread.
  static errors::Result<std::unique_ptr<Server>> start(Options options);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Ends the thread; connections are dropped. Idempotent.
  void stop();

  [[nodiscard]] unsigned short port() const;
  // "https://127.0.0.1:<port>/server"
  [[nodiscard]] std::string baseURL() const;
  [[nodiscard]] std::string caFile() const;

  // Adds an authorized-keys line ("<type> <base64> [comment]").
  errors::Status authorize(std::string_view line);
  // The configuration document served when no config file is set.
  void setDocument(std::string json);
  void script(Scripted answer);

  [[nodiscard]] std::vector<Seen> requests() const;
  [[nodiscard]] std::vector<std::string> disconnects() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace authserver
