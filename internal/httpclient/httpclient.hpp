// A small HTTP(S) client on libcurl: one request, one fresh connection handle, one overall time-out
// that covers connecting, sending, following redirects and reading the body. TLS peers are
// verified against the system's trusted roots plus, when set, a PEM file of further roots.
//
// Redirects are followed as browsers and Go's client do: 301, 302 and 303 continue as GET
// without body (GET and HEAD stay), 307 and 308 repeat the method and body; at most
// `Settings::max_redirects` hops; credentials are not carried to another host. A redirect status
// without a Location header is returned as the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/task/task.hpp"

namespace httpclient {

struct Settings {
  // The whole exchange, redirects included.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // Establishing one connection (TCP and TLS); never more than what is left of `timeout`.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
  int max_redirects = 10;
  // A PEM file of certificate authorities trusted beside the system's roots; empty: none.
  std::string ca_file;
};

// The name of the setting that names a PEM file of further trusted roots.
inline constexpr const char* kCAFileSetting = "ALERT_CLIENT_CA_FILE";
// Default settings, with `ca_file` taken from ALERT_CLIENT_CA_FILE when that is set.
Settings settingsFromEnvironment();

struct BasicAuth {
  std::string user;
  std::string password;
};

using Header = std::pair<std::string, std::string>;

// Whether the client may send a request again by itself. A connection taken from the idle ones
// may turn out to have been closed by the server: libcurl then sends the request once more on a
// new connection, body and all. `never` lets curl begin one request per transfer only, so that
// such a request fails instead: one that the server may already have acted on (a message
// created) is never sent twice behind its caller's back. (A redirect fails the same way.)
enum class Resend : std::uint8_t { allowed, never };
// Which connection a request takes: an idle one to the same server when there is one, or a new one.
enum class Connection : std::uint8_t { any, fresh };

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent when not empty, and always (possibly empty) with POST
  std::optional<BasicAuth> basic_auth;
  Resend resend = Resend::allowed;
  Connection connection = Connection::any;
};

struct Response {
  int status = 0;
  std::string status_text;      // "200 OK": the code and the server's reason, or the standard one
  std::vector<Header> headers;  // of the final answer, in the order received
  std::string body;
  std::string url;  // where the final answer came from

  // The first value of header `name`, compared without regard to letter case; empty when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
};

// Errors whose request could not be formed (bad method, URL or header) carry this code; every
// other failure (connection, TLS, time-out, too many redirects) is a transport failure.
inline const errors::Error ErrInvalidRequest{"invalid request", "httpclient.ErrInvalidRequest"};
// A transport failure before any byte of the request was written (the connection could not be
// made or broke before the request went out, by the transfer's own counters): the server has not
// seen it, so it is safe to send again. The message is the failure's as usual.
inline const errors::Error ErrUnsent{"request not written", "httpclient.ErrUnsent"};

// Runs the request on the calling thread, blocking until the answer or the time-out.
// Error texts name the request like `Post "https://host/path": <reason>`.
errors::Result<Response> perform(const Request& request, const Settings& settings = {});

// perform() on the blocking pool. Completes on the caller's executor when perform() returns;
// not cancellable (the time-out bounds it).
//
// GCC 12 copies a braced temporary (`Request{...}`, `{}`) bitwise when it stands in an
// expression with co_await, and destroys it twice: build the request in a named variable, not
// inside `co_await performAsync(...)`. (There is no default argument for the same reason.)
task::Task<errors::Result<Response>> performAsync(Request request, Settings settings);
task::Task<errors::Result<Response>> performAsync(Request request);

// The standard reason phrase of a status code ("Not Found"), or empty for an unknown code.
std::string_view statusText(int code);

struct MediaType {
  std::string type;  // "type/subtype", lower case
  std::map<std::string, std::string> params;  // names lower case, values as given
};

// Parses a Content-Type value: a media type and its parameters (tokens or quoted texts).
// Errors start "mime: ".
errors::Result<MediaType> parseMediaType(std::string_view value);

}  // namespace httpclient
