// The authorization handshake with the central server: the client proves its identity with its
// SSH private key (challenge and signed response over HTTPS) and receives the configuration
// document; at shutdown it tells the server that the session ends.
//
// All operations are coroutines for the start-up task, called one after the other on the event
// loop. File reading and every HTTP request run on the blocking pool; each request has its own
// time-out (Settings), so every operation completes within a bounded time. They are not
// cancellable.
#pragma once

#include <string>
#include <string_view>

#include "internal/authproto/authproto.hpp"
#include "internal/configdoc/configdoc.hpp"
#include "internal/errors/errors.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/logging/logging.hpp"
#include "internal/sshkey/sshkey.hpp"
#include "internal/task/task.hpp"

namespace auth {

// The setting that names the authorization server's base URL, and its default.
inline constexpr const char* kAuthURLSetting = "ALERT_CLIENT_AUTH_URL";
inline constexpr const char* kDefaultAuthURL = "https://auth.corvanta.example/server";
// ALERT_CLIENT_AUTH_URL when it is set and not empty, else the default.
std::string authServerURL();

struct Settings {
  // Time-outs (10 s per request) and the further trusted roots of ALERT_CLIENT_CA_FILE.
  httpclient::Settings http = httpclient::settingsFromEnvironment();
};

// The key of the status record for an answer's status code: "Success:" (200-299),
// "Client error:" (400-499), "Server error:" (500 and above), else "Other response:".
std::string_view statusKey(int code);

// Checks that a Content-Type value names application/json (letter case and parameters aside).
// `step` is "auth open" or "auth challenge" and starts the error texts.
errors::Status checkJSONContentType(std::string_view content_type, std::string_view step);

class AuthClient;

// Reads and parses the private key at `keyPath`, forms the public key that is sent, tests that
// the server at `baseURL` answers (any status; the answer is logged) and returns the client.
// `logger` must outlive the client. The first form uses Settings() (no default argument: GCC 12
// mishandles a braced default argument in an expression with co_await).
task::Task<errors::Result<AuthClient>> AuthInit(std::string keyPath, std::string baseURL,
                                                logging::Logger& logger);
task::Task<errors::Result<AuthClient>> AuthInit(std::string keyPath, std::string baseURL,
                                                logging::Logger& logger, Settings settings);

class AuthClient {
 public:
  AuthClient(AuthClient&&) noexcept = default;
  AuthClient& operator=(AuthClient&&) noexcept = default;

  // Opens a session and answers its challenge; returns the configuration document.
  // Errors start "auth connect: ".
  task::Task<errors::Result<configdoc::Document>> AuthConnect();

  // Tells the server that the session ends: one request, whatever its outcome. Failures are
  // logged (ERROR "Auth Disconnect"), never returned.
  task::Task<void> Disconnect();

  // The public key as sent: base64 of "<type> <base64 wire blob>".
  [[nodiscard]] const std::string& b64PubKey() const { return b64PubKey_; }
  // The base URL without a trailing slash.
  [[nodiscard]] const std::string& svrAddr() const { return svrAddr_; }
  // Empty until the open step succeeded.
  [[nodiscard]] const std::string& sessionID() const { return sessionID_; }
  // A value only the holder of the site's private key computes (sshkey::Signer::derive).
  [[nodiscard]] std::string derive(std::string_view label) const { return privkey_.derive(label); }

 private:
  friend task::Task<errors::Result<AuthClient>> AuthInit(std::string, std::string, logging::Logger&,
                                                         Settings);
  AuthClient(std::string b64PubKey, sshkey::Signer privkey, std::string svrAddr, logging::Logger& logger,
             Settings settings);

  // POST /auth with the public key; stores and returns the session and its challenge.
  task::Task<errors::Result<authproto::AuthResponseBody>> authOpen();
  // Signs the challenge and POSTs it to /auth/challenge; returns the decoded document.
  task::Task<errors::Result<configdoc::Document>> authChallenge(
      const authproto::AuthResponseBody& open);
  // A POST of `body` with Content-Type application/json.
  task::Task<errors::Result<httpclient::Response>> post(std::string url, std::string body) const;
  void logStatus(std::string_view message, const httpclient::Response& response) const;

  std::string b64PubKey_;
  sshkey::Signer privkey_;
  std::string svrAddr_;
  logging::Logger* logger_;
  std::string sessionID_;
  Settings settings_;
};

}  // namespace auth
