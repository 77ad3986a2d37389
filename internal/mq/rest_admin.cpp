// The broker's REST administration of its built-in user database.
#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <cctype>

#include "internal/mq/broker.hpp"

namespace mq {

namespace {

// Creates, looks up and deletes users in the broker's built-in database over HTTP. Each of the
// three Broker methods fills an HttpRequest and runs httpDo through task::offload, because libcurl
// blocks its thread for the whole exchange. httpDo collects the answer in an HttpResponse by way
// of two callbacks, and getContent then judges it by status and, for 2xx, by media type. An error
// carrying the code of kRequestNotFormed means nothing was sent; the callers word their message by
// it. User names pass through escapePathSegment before they go into a URL path.
const std::string kUsersPath = "/authentication/password_based:built_in_database/users";
const errors::Error kRequestNotFormed = errors::make("request not formed", "ErrRequestNotFormed");

struct HttpRequest {
  std::string method;
  std::string url;
  std::string user, password;  // basic authentication
  std::string body;
  std::string contentType;  // sent when not empty
  std::chrono::milliseconds timeout;
};

// libcurl may deliver the body in several pieces, none of them ended by a NUL, so each is appended
// by length. Returning a count other than the one received would make libcurl abort the transfer.
std::size_t collectBody(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line, including the status line and the blank line at the
// end, which matches neither branch. Names are lower-cased because HTTP header names ignore case:
// "Content-Type: text/html" sets contentType to "text/html".
std::size_t collectHeader(char* data, std::size_t size, std::size_t n, void* out) {
  auto* r = static_cast<HttpResponse*>(out);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim one): its status line and headers replace the earlier.
    auto sp = line.find(' ');
    // "HTTP/1.1 404 Not Found" gives "404 Not Found". Without a space the text stays empty and
    // httpDo puts the status number in its place.
    r->statusText = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
    r->contentType.reset();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-type") {
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      r->contentType = std::string(value);
    }
  }
  return size * n;
}

// One HTTP exchange, blocking. An error whose cause is kRequestNotFormed means the request could
// not be built; any other error is a transport failure.
errors::Result<HttpResponse> httpDo(const HttpRequest& req) {
  static std::once_flag once;
  // Exchanges can run on several pool threads at once, so the global set-up is done once, before
  // the first handle is made.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURLU* u = curl_url();
  // Parsing the URL beforehand lets a malformed one be reported as a request not formed instead of
  // a transport failure. With flags 0 a URL without a scheme is refused too.
  const bool formed = u && curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(u);
  if (!formed) return errors::Error{"parse \"" + req.url + "\": invalid URL", kRequestNotFormed.code};
  CURL* h = curl_easy_init();
  if (!h) return errors::Error{"curl_easy_init failed", kRequestNotFormed.code};
  HttpResponse resp;
  curl_slist* headers = nullptr;
  if (!req.contentType.empty()) {
    headers = curl_slist_append(headers, ("Content-Type: " + req.contentType).c_str());
  }
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "POST") {
    // libcurl does not copy this body, so req must outlive curl_easy_perform. The explicit size
    // below keeps it from measuring the body as a C string.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(h, CURLOPT_USERNAME, req.user.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, req.password.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Limits the whole exchange, connecting included; libcurl takes 0 as no limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  // Keeps libcurl from using signals for timeouts, which does not work well with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp);
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  // The handle only refers to the list, so it is freed after the transfer and not before.
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  // A status such as 404 is no failure here: rc is still CURLE_OK and getContent judges the
  // status.
  if (rc != CURLE_OK) {
    return errors::make(req.method + " \"" + req.url + "\": " + curl_easy_strerror(rc));
  }
  if (resp.statusText.empty()) resp.statusText = std::to_string(resp.status);
  return resp;
}

// The JSON object's text values; other values, and a body that is no JSON object, give nothing.
std::map<std::string, std::string> textFields(const std::string& body) {
  std::map<std::string, std::string> out;
  // With exceptions off, invalid JSON yields a discarded value, which is not an object, so the map
  // comes back empty.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return out;
  for (auto& [k, v] : j.items()) {
    if (v.is_string()) out.emplace(k, v.get<std::string>());
  }
  return out;
}

}  // namespace

// Returns nullopt only for a 2xx answer whose media type is application/json. The body is not
// examined, so a 204 without a Content-Type header counts as a "Content" error, which DeleteUser
// then accepts.
std::optional<RespError> getContent(const HttpResponse& r) {
  if (r.status >= 200 && r.status <= 299) {
    if (!r.contentType) return RespError{"Content", "no Content-Type header"};
    auto media = parseMediaType(*r.contentType);
    if (!media) return RespError{"Content", "response parse Content-Type: " + media.error().message};
    if (*media == "application/json") return std::nullopt;
    return RespError{"Content", "media type error: expected application/json, received " + *media};
  }
  if (r.status >= 400 && r.status <= 499) return RespError{"Client", r.statusText};
  if (r.status >= 500) return RespError{"Server", r.statusText};
  // Reached by statuses below 200 and by 3xx, since httpDo does not tell libcurl to follow
  // redirects.
  return RespError{"Other", r.statusText};
}

task::Task<errors::Status> Broker::CreateUser(const std::string& user, const std::string& pw) {
  // Keeps the broker alive while the coroutine is suspended; the code after the wait may still use
  // its members.
  auto self = shared_from_this();
  std::string body;
  try {
    // dump throws when a string is not valid UTF-8, so a bad name or password ends as an error
    // before a request is made.
    body = nlohmann::json{{"user_id", user}, {"password", pw}}.dump();
  } catch (const nlohmann::json::exception& e) {
    co_return errors::make(std::string("create User Json fail: ") + e.what());
  }
  HttpRequest req{"POST", cfg.APIKey.Endpoint + kUsersPath, cfg.APIKey.ID, cfg.APIKey.Secret,
                  std::move(body), "application/json", settings.restTimeout};
  // The lambda holds its own copy of req, so the strings libcurl points to live as long as the
  // call on the pool.
  auto exchange = [req] { return httpDo(req); };
  auto resp = co_await task::offload(std::move(exchange));
  if (!resp) {
    if (resp.error().is(kRequestNotFormed)) {
      co_return resp.error().wrap("create user unable to form request");
    }
    co_return resp.error().wrap("create User Do error");
  }
  if (auto bad = getContent(*resp)) co_return errors::make("create user response: " + bad->Err);
  (void)textFields(resp->body);  // the answer's content is not used
  co_return errors::Status{};
}

task::Task<errors::Result<bool>> Broker::UserExists(const std::string& user) {
  auto self = shared_from_this();
  HttpRequest req{"GET", cfg.APIKey.Endpoint + kUsersPath + "/" + escapePathSegment(user),
                  cfg.APIKey.ID, cfg.APIKey.Secret, "", "", settings.restTimeout};
  auto exchange = [req] { return httpDo(req); };
  auto resp = co_await task::offload(std::move(exchange));
  const std::string prefix = "broker " + cfg.Name + " REST client UserExists GET";
  if (!resp) {
    if (resp.error().is(kRequestNotFormed)) co_return resp.error().wrap(prefix + " error");
    co_return resp.error().wrap(prefix + " resp error");
  }
  // A 404 goes on to the body check, because a missing user is an answer and not a failure. With
  // code "NOT_FOUND" the result is false; a 404 whose body has neither that code nor a user_id
  // ends in the last error.
  if (auto bad = getContent(*resp); bad && resp->status != 404) {
    co_return errors::make("get user response: " + bad->Err);
  }
  auto fields = textFields(resp->body);
  if (auto it = fields.find("code"); it != fields.end() && it->second == "NOT_FOUND") co_return false;
  if (fields.contains("user_id")) co_return true;
  co_return errors::make("broker " + cfg.Name + " REST client UserExists response d.n.c user_id");
}

task::Task<errors::Status> Broker::DeleteUser(const std::string& user) {
  auto self = shared_from_this();
  logger->info("Broker API", {{"DELETE user " + user, "in process"}});
  HttpRequest req{"DELETE", cfg.APIKey.Endpoint + kUsersPath + "/" + escapePathSegment(user),
                  cfg.APIKey.ID, cfg.APIKey.Secret, "", "", settings.restTimeout};
  auto exchange = [req] { return httpDo(req); };
  auto resp = co_await task::offload(std::move(exchange));
  const std::string prefix = "broker " + cfg.Name + " REST client DeleteUser DELETE";
  if (!resp) {
    if (resp.error().is(kRequestNotFormed)) co_return resp.error().wrap(prefix + " error");
    co_return resp.error().wrap(prefix + " resp error");
  }
  if (auto bad = getContent(*resp)) {
    // Deleting a user who is already gone counts as success, so the call can be repeated. A 2xx
    // without JSON content, such as 204, passes as well; both are logged with their code and body.
    const bool success = resp->status == 404 || (resp->status >= 200 && resp->status <= 299);
    if (!success) {
      co_return errors::make("get user response code: " + std::to_string(resp->status) + ": " +
                             bad->Err);
    }
    logger->info("Broker " + cfg.Name + " API",
                 {{"DELETE USER response", "Code: " + std::to_string(resp->status) +
                                               "   Body: " + resp->body}});
  }
  co_return errors::Status{};
}

// Works byte by byte, so a UTF-8 character becomes several escapes. A slash (0x2F) turns into
// "%2F", so "a/b" stays one segment as "a%2Fb".
std::string escapePathSegment(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
        c == '+' || c == '=' || c == ':' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  // "." and ".." would be resolved as path steps, not sent as a name.
  if (out == "." || out == "..") {
    std::string dots;
    for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

namespace {

// Accepts printable ASCII except the space and the listed separators. "+" and "." pass, "/" and
// ";" do not; bytes from 0x80 up fail the range check, which relies on c being unsigned.
bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Counts the token characters at the front: 0 when s is empty or starts with another character,
// s.size() when all of s is a token.
std::size_t tokenLength(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}

}  // namespace

// Gives the type and subtype in lower case, so getContent can compare exactly: "Application/JSON;
// charset=utf-8" gives "application/json". Parameters are checked and then dropped, but a
// malformed one fails the whole value.
errors::Result<std::string> parseMediaType(const std::string& contentType) {
  std::string_view v(contentType);
  const auto semi = v.find(';');
  // Without a semicolon semi is npos, and substr then takes the whole string.
  std::string_view base = trim(v.substr(0, semi));
  const auto slash = base.find('/');
  if (base.empty()) return errors::make("mime: no media type");
  if (slash == std::string_view::npos) return errors::make("mime: expected slash after first token");
  const std::string_view type = base.substr(0, slash), sub = base.substr(slash + 1);
  if (type.empty() || tokenLength(type) != type.size()) {
    return errors::make("mime: expected token after slash");
  }
  // A second slash is refused here, as "/" is not a token character: "a/b/c" leaves sub as "b/c",
  // with a token length of 1 against a size of 3.
  if (sub.empty() || tokenLength(sub) != sub.size()) {
    return errors::make("mime: expected token after slash");
  }
  // Parameters: "; name=value", the value a token or a quoted string.
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : v.substr(semi);
  // Each round consumes one parameter. For "; charset=utf-8" nameLen is 7, the rest after "=" is
  // "utf-8", valueLen is 5, and the empty remainder ends the loop.
  while (!(rest = trim(rest)).empty()) {
    if (rest.front() != ';') return errors::make("mime: invalid media parameter");
    rest = trim(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";" is tolerated
    const std::size_t nameLen = tokenLength(rest);
    // The size test must come before the index, since a name running to the end leaves no
    // character at nameLen. Spaces before "=" are refused.
    if (nameLen == 0 || nameLen >= rest.size() || rest[nameLen] != '=') {
      return errors::make("mime: invalid media parameter");
    }
    rest = rest.substr(nameLen + 1);
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      while (i < rest.size() && rest[i] != '"') i += rest[i] == '\\' ? 2 : 1;
      // A backslash skips two characters, so i can end past the size and not just at it; either
      // way the closing quote is absent.
      if (i >= rest.size()) return errors::make("mime: invalid media parameter");
      rest = rest.substr(i + 1);
    } else {
      const std::size_t valueLen = tokenLength(rest);
      if (valueLen == 0) return errors::make("mime: invalid media parameter");
      rest = rest.substr(valueLen);
    }
  }
  std::string out(base);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace mq
