/*
 * Proves possession of a private key to a server and receives a configuration document in return.
 * AuthInit loads the key, tries the server once and builds an AuthClient. AuthConnect then posts
 * the public key, signs the challenge that comes back and posts the signature. The session id from
 * the first answer is kept for Disconnect, which therefore belongs after AuthConnect. Failures are
 * returned with a prefix naming the step, except in Disconnect, which logs them.
 */
#include "cmd/client/auth/auth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base64/base64.hpp"

namespace auth {

namespace {

constexpr std::string_view kJSON = "application/json";

// Takes the error number as an argument, so that a caller can save errno before another call
// changes it.
std::string os_error(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

// Overwrites text that held key material before it is released.
void wipe(std::string& s) {
  // A plain memset may be dropped by the optimizer when the buffer is not read again;
  // explicit_bzero is not.
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// What is left of the key file once it is read: the public key in the form the server gets, and
// the signer for the challenge.
struct LoadedKey {
  std::string b64PubKey;
  sshkey::Signer signer;
};

// Steps 1 to 5 of AuthInit: everything up to the public key that is sent. Blocking (file I/O).
errors::Result<LoadedKey> loadKey(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errors::make("auth init private key (" + os_error("stat", path, errno) + ")");
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::make("auth init priv key file read: " + os_error("open", path, errno));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno and the message would then name the wrong
      // cause.
      int err = errno;
      ::close(fd);
      explicit_bzero(buf, sizeof buf);
      wipe(text);
      return errors::make("auth init priv key file read: " + os_error("read", path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  explicit_bzero(buf, sizeof buf);

  // Decoded only to learn the block's type; the signer below parses the text itself, so the
  // decoded bytes can be wiped at once. A file without a PEM block and one with another type end
  // in the same error.
  auto block = sshkey::decodeFirstPem(text);
  bool is_openssh = block && block->type == sshkey::kOpenSSHBlockType;
  if (block) wipe(block->bytes);
  if (!is_openssh) {
    wipe(text);
    return errors::make("auth init unable to decode PEM block");
  }
  auto signer = sshkey::Signer::parse(text);
  // Wiped before the result is looked at, so a key that fails to parse is cleared as well.
  wipe(text);
  if (!signer.ok()) return signer.error().wrap("auth init parse private key");

  std::string line = signer->authorizedKey();
  // Trailing white space would change the encoded text: "abc" becomes "YWJj", but "abc" with a
  // newline becomes "YWJjCg==".
  while (!line.empty() && std::string_view(" \t\n\r").find(line.back()) != std::string_view::npos) {
    line.pop_back();
  }
  return LoadedKey{base64::encode(line), std::move(*signer)};
}

}  // namespace

std::string authServerURL() {
  const char* url = std::getenv(kAuthURLSetting);
  // A variable that is set but empty counts as unset and gives the default.
  return url != nullptr && *url != '\0' ? std::string(url) : std::string(kDefaultAuthURL);
}

// Labels a status for the log: 204 is a success, 404 a client error, 503 a server error, as is
// anything above 599, and 302 falls to the last line. The views point at literals, so they never
// expire.
std::string_view statusKey(int code) {
  if (code >= 200 && code <= 299) return "Success:";
  if (code >= 400 && code <= 499) return "Client error:";
  if (code >= 500) return "Server error:";
  return "Other response:";
}

// Fails on a missing header, one that does not parse, or a type other than JSON. The step, such as
// "auth open", starts each message, so one check serves both exchanges.
errors::Status checkJSONContentType(std::string_view content_type, std::string_view step) {
  const std::string prefix(step);
  if (content_type.empty()) return errors::make(prefix + " response: no Content-Type header");
  auto media = httpclient::parseMediaType(content_type);
  if (!media.ok()) return media.error().wrap(prefix + " response parse Content-Type");
  if (media->type != kJSON) {
    return errors::make(prefix + " response media type error: expected application/json, received " +
                        media->type);
  }
  return {};
}

task::Task<errors::Result<AuthClient>> AuthInit(std::string keyPath, std::string baseURL,
                                                logging::Logger& logger) {
  return AuthInit(std::move(keyPath), std::move(baseURL), logger, Settings());
}

task::Task<errors::Result<AuthClient>> AuthInit(std::string keyPath, std::string baseURL,
                                                logging::Logger& logger, Settings settings) {
  // The call holds a pointer only: GCC 12 copies a temporary that owns resources bitwise when it
  // stands in an expression with co_await.
  const std::string* path = &keyPath;
  // File reads block, so they run off the event loop. keyPath lives in this coroutine's frame,
  // which keeps the pointer good until the await returns.
  auto key = co_await task::offload([path] { return loadKey(*path); });
  if (!key.ok()) co_return key.error();

  httpclient::Request test;
  test.method = "GET";
  // Copied, not moved: the address is needed again below for the client.
  test.url = baseURL;
  auto answer = co_await httpclient::performAsync(std::move(test), settings.http);
  if (!answer.ok()) {
    if (answer.error().is(httpclient::ErrInvalidRequest)) {
      co_return errors::make("auth init unable to form test request");
    }
    co_return answer.error().wrap("auth init test connect failed");
  }
  // The reachability test decides nothing: every status goes on.
  logger.info("Server Response:", {{statusKey(answer->status), answer->status_text}});

  std::string svrAddr = std::move(baseURL);
  while (!svrAddr.empty() && svrAddr.back() == '/') svrAddr.pop_back();
  co_return AuthClient(std::move(key->b64PubKey), std::move(key->signer), std::move(svrAddr), logger,
                       std::move(settings));
}

// Only the logger's address is kept, so the logger must outlive the client; everything else is
// owned.
AuthClient::AuthClient(std::string b64PubKey, sshkey::Signer privkey, std::string svrAddr,
                       logging::Logger& logger, Settings settings)
    : b64PubKey_(std::move(b64PubKey)),
      privkey_(std::move(privkey)),
      svrAddr_(std::move(svrAddr)),
      logger_(&logger),
      settings_(std::move(settings)) {}

void AuthClient::logStatus(std::string_view message, const httpclient::Response& response) const {
  logger_->info(message, {{statusKey(response.status), response.status_text}});
}

// An error here means that no response was obtained. A response with a failing status is still a
// success at this level, and the callers judge the status themselves.
task::Task<errors::Result<httpclient::Response>> AuthClient::post(std::string url, std::string body) const {
  httpclient::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"Content-Type", std::string(kJSON)}};
  r.body = std::move(body);
  co_return co_await httpclient::performAsync(std::move(r), settings_.http);
}

task::Task<errors::Result<configdoc::Document>> AuthClient::AuthConnect() {
  auto open = co_await authOpen();
  if (!open.ok()) co_return open.error().wrap("auth connect");
  // The first answer carries both the challenge and the session id, so the second step cannot
  // start without it.
  auto doc = co_await authChallenge(*open);
  if (!doc.ok()) co_return doc.error().wrap("auth connect");
  co_return std::move(*doc);
}

task::Task<errors::Result<authproto::AuthResponseBody>> AuthClient::authOpen() {
  auto body = authproto::encode(authproto::AuthRequestBody{b64PubKey_});
  if (!body.ok()) co_return body.error().wrap("auth open unable to marshal map");
  auto answer = co_await post(svrAddr_ + "/auth", std::move(*body));
  if (!answer.ok()) {
    if (answer.error().is(httpclient::ErrInvalidRequest)) {
      co_return answer.error().wrap("auth open unable to form request");
    }
    co_return answer.error().wrap("auth open response");
  }
  logStatus("Server auth Response:", *answer);
  // Tested before the content type, so that an HTML error page is reported by its status and not
  // as a wrong media type. Redirects are refused here too.
  if (answer->status < 200 || answer->status > 299) {
    co_return errors::make("auth open server response: " + std::to_string(answer->status));
  }
  if (auto st = checkJSONContentType(answer->header("Content-Type"), "auth open"); !st.ok()) {
    co_return st.error();
  }
  auto open = authproto::decodeAuthResponse(answer->body);
  if (!open.ok()) co_return open.error().wrap("auth open body json unmarshal");
  // Stored before the challenge is answered, so Disconnect can name the session even when that
  // second step fails.
  sessionID_ = open->SessionID;
  co_return std::move(*open);
}

task::Task<errors::Result<configdoc::Document>> AuthClient::authChallenge(
    const authproto::AuthResponseBody& open) {
  // The signature covers the decoded bytes, not the base64 text that arrived; it is encoded again
  // for the JSON body.
  auto challenge = base64::decode(open.Challenge);
  if (!challenge.ok()) co_return challenge.error().wrap("authChallenge challenge base64 decode");
  auto signature = privkey_.sign(*challenge);
  if (!signature.ok()) co_return signature.error().wrap("authChallenge challenge signature");
  auto body = authproto::encode(authproto::AuthChallengeRequestBody{base64::encode(*signature), open.SessionID});
  if (!body.ok()) co_return body.error().wrap("auth challenge unable to marshal map");

  auto answer = co_await post(svrAddr_ + "/auth/challenge", std::move(*body));
  if (!answer.ok()) {
    if (answer.error().is(httpclient::ErrInvalidRequest)) {
      co_return answer.error().wrap("auth challenge unable to form request");
    }
    co_return answer.error().wrap("auth challenge response");
  }
  logStatus("Server auth Response:", *answer);
  if (answer->status < 200 || answer->status > 299) {
    co_return errors::make("auth challenge server response: " + std::to_string(answer->status));
  }
  if (auto st = checkJSONContentType(answer->header("Content-Type"), "auth challenge"); !st.ok()) {
    co_return st.error();
  }
  // The document holds secrets: it is decoded, never logged.
  auto doc = configdoc::decode(answer->body);
  // Comes before the check of doc, so the text is cleared whether or not it decoded.
  wipe(answer->body);
  if (!doc.ok()) co_return doc.error().wrap("auth challenge response body json unmarshal");
  co_return std::move(*doc);
}

// Ends the session named in the path, with an empty body. The caller gets no result: a failed
// request is logged as an error, and a response is logged whatever its status.
task::Task<void> AuthClient::Disconnect() {
  std::string url = svrAddr_ + "/disconnect/" + sessionID_;
  logging::print("Sending disconnect to " + url + "\n");
  auto answer = co_await post(std::move(url), std::string());
  if (!answer.ok()) {
    if (answer.error().is(httpclient::ErrInvalidRequest)) {
      logger_->error("Auth Disconnect", {{"unable to form request", answer.error()}});
    } else {
      logger_->error("Auth Disconnect", {{"response", answer.error()}});
    }
    co_return;
  }
  logStatus("Server auth Response:", *answer);
}

}  // namespace auth
