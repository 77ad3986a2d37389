/*
 * Sends HTTP requests through libcurl and parses Content-Type values. perform checks the request,
 * then loops over one_hop, which gives each hop its own easy handle: configure sets the options,
 * on_header and on_body fill a Collected while curl runs, and answer turns that into a Response.
 * Curl is not told to follow redirects; the loop does so itself and thereby decides on the method,
 * the body and the credentials of each next hop. One deadline, fixed before the first hop, is
 * shared by all of them. Failures come back as error values whose code tells a malformed request
 * or an unwritten one from the rest.
 */
#include "internal/httpclient/httpclient.hpp"

#include "internal/httpclient/detail/easy.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace httpclient {

namespace {

using Clock = std::chrono::steady_clock;

// The sizes are compared first because std::equal takes its length from `a` alone and would read
// past the end of a shorter `b`. The casts to unsigned char matter as well: std::tolower is
// undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips spaces and tabs in front, and at the back CR and LF too, because curl hands header lines
// over with their line ending. The result is a view into the caller's text and lives no longer
// than that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// RFC 7230 token characters.
bool is_token_char(char c) {
  auto u = static_cast<unsigned char>(c);
  // Going through unsigned char makes bytes from 0x80 up compare as large values, so they are
  // refused along with control characters, space and DEL.
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// "Post", "Get": how an error names the request's method.
std::string method_word(std::string_view method) {
  std::string out = lower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Keeps the specific text but attaches the shared code, so a caller can recognise a malformed
// request by code whatever the message says.
errors::Error invalid(std::string text) { return errors::make(std::move(text), ErrInvalidRequest.code); }

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct ParsedUrl {
  std::string scheme;
  std::string host;
};

// Splits out only the scheme and host, both in lower case so that perform can compare them with
// ==. A part curl cannot supply stays empty. With flags 0, curl refuses a text that has no scheme
// instead of guessing one.
errors::Result<ParsedUrl> parse_url(std::string_view url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  // curl needs a terminated string, which a string_view does not promise.
  std::string text(url);
  if (!u) return invalid("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) return invalid("parse \"" + text + "\": " + curl_url_strerror(rc));
  ParsedUrl out;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    out.scheme = lower(part);
    // curl allocated this string for the caller, so it is freed here once lower has made its copy.
    curl_free(part);
  }
  part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    out.host = lower(part);
    curl_free(part);
  }
  return out;
}

// Curl calls this once per complete header line, status lines included; `data` is not
// null-terminated, hence the view with an explicit length. Returning anything other than size *
// count would make curl abort the transfer, so ignored lines, such as the blank one that ends the
// headers, also report their full size.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<detail::Collected*>(user);
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after an interim 1xx answer or a redirect, too): start over.
    c->headers.clear();
    c->reason.clear();
    // For "HTTP/1.1 404 Not Found" the cut at the first space and the trim leave "404 Not Found",
    // and the part after the next space, "Not Found", is the reason. "HTTP/2 200" leaves just
    // "200", so the reason stays empty and answer supplies the standard phrase.
    std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' '));
    rest = trim(rest);
    std::size_t sp = rest.find(' ');
    c->reason = sp == std::string_view::npos ? std::string() : std::string(trim(rest.substr(sp + 1)));
    return size * count;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    c->headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

// Runs once for each chunk that arrives, so it appends. The body is held in memory as a whole.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<detail::Collected*>(user)->body.append(data, size * count);
  return size * count;
}

// A request that must not be sent twice (Resend::never) is let through once. Curl calls this
// before each request it makes on a connection: a second call within one transfer is its own
// resend (on a new connection, after the idle one it took turned out closed) or a redirect, and
// is refused, which fails the transfer.
int once_only(void* user, char*, char*, int, int) {
  return ++static_cast<detail::Collected*>(user)->requests > 1 ? CURL_PREREQFUNC_ABORT
                                                               : CURL_PREREQFUNC_OK;
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return iequals(h.first, name); });
}

// One hop: the request as it stands, without following a redirect. `redirect` receives the
// resolved Location of a redirect answer.
errors::Result<Response> one_hop(const Request& r, const Settings& s, Clock::time_point deadline,
                                 bool send_credentials, std::string& redirect) {
  // The cast drops fractions: 0.4 ms left becomes 0. Zero must not reach configure, because curl
  // reads a time-out of 0 as no limit at all, so the hop is refused here instead.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) {
    return detail::requestError(r, r.url, "timeout exceeded while following redirects");
  }
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return detail::requestError(r, r.url, "cannot create a connection handle");
  CURL* h = easy.get();
  detail::Collected got;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // `headers` is not read again but has to stay alive until the transfer ends: curl keeps only the
  // pointer to the list. The same goes for `got` and `errbuf`.
  auto headers = detail::configure(h, r, s, left, send_credentials, got, errbuf);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK)
    return detail::requestError(r, r.url, detail::failureReason(rc, errbuf),
                                detail::failureCode(h, rc));
  char* location = nullptr;
  // With redirect following off, curl reports here the absolute URL it would have gone to next.
  // The string belongs to the handle and is therefore copied before the handle goes away.
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
  redirect = location != nullptr ? std::string(location) : std::string();
  return detail::answer(h, std::move(got), r.url);
}

}  // namespace

namespace detail {

// The once_flag lets any number of threads call this: one runs the initialisation and the others
// wait until it has finished.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

errors::Error requestError(const Request& r, std::string_view url, std::string_view reason, std::string code) {
  return errors::make(method_word(r.method) + " \"" + std::string(url) + "\": " + std::string(reason),
                      std::move(code));
}

errors::Status checkRequest(const Request& r) {
  if (r.method.empty() || !std::all_of(r.method.begin(), r.method.end(), is_token_char)) {
    return invalid("net/http: invalid method \"" + r.method + "\"");
  }
  for (const auto& [name, value] : r.headers) {
    bool bad_name = name.empty() || !std::all_of(name.begin(), name.end(), is_token_char);
    // A CR or LF in a value would end the header line and let the remainder pass as further
    // headers. A NUL would cut the value short, since configure hands each line to curl as a C
    // string.
    bool bad_value = value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos;
    if (bad_name || bad_value) return invalid("net/http: invalid header field \"" + name + "\"");
  }
  return {};
}

errors::Status checkURL(const Request& r) {
  // The common case without parsing; curl parses the URL anyway.
  const bool plain = r.url.find_first_of(" \t\r\n") == std::string::npos;
  if (plain && (lower(r.url.substr(0, 8)) == "https://" || lower(r.url.substr(0, 7)) == "http://")) return {};
  // Reached by texts with blanks in them and by those starting with neither prefix. A scheme that
  // curl knows but this client does not send, such as ftp, can get through parse_url and is then
  // refused by the comparison below.
  auto url = parse_url(r.url);
  if (!url.ok()) return url.error();
  if (url->scheme != "http" && url->scheme != "https") {
    return requestError(r, r.url, "unsupported protocol scheme \"" + url->scheme + "\"");
  }
  return {};
}

// Curl copies most string options, but not the body, the header list, the error buffer or the
// callback data. These stay pointers into `r`, the returned list, `errbuf` and `got`, none of
// which may move or be freed before the transfer is over.
HeaderList configure(CURL* h, const Request& r, const Settings& s, std::chrono::milliseconds timeout,
                     bool send_credentials, Collected& got, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its time-outs, which would be unsafe in a program with
  // several threads; performAsync runs this code on pool threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // The smaller value wins: with 2 s left of the deadline and a connect limit of 5 s, connecting
  // may take 2 s.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(timeout, s.connect_timeout).count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &got);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate match the host name; VERIFYPEER alone checks just the
  // chain of trust.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!s.ca_file.empty()) {
    // The file's roots and the system's directory of roots are both trusted.
    curl_easy_setopt(h, CURLOPT_CAINFO, s.ca_file.c_str());
    // CAINFO replaces curl's default bundle file, so the system's roots have to be named again
    // through the directory.
    curl_easy_setopt(h, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  if (r.basic_auth && send_credentials) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, r.basic_auth->user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, r.basic_auth->password.c_str());
  }

  // POST counts as having a body even when that is empty, so a length of 0 is set explicitly and
  // curl does not wait for data from a read callback.
  const bool with_body = r.method == "POST" || !r.body.empty();
  if (r.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (r.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    // CUSTOMREQUEST changes only the method word on the request line. For PUT or DELETE, whether a
    // body goes along is settled by the POSTFIELDS options below.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (with_body) {
    // The explicit size lets a body contain NUL bytes; without it curl would measure the data with
    // strlen.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
  }
  if (r.resend == Resend::never) {
    got.requests = 0;
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, once_only);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &got);
  }
  if (r.connection == Connection::fresh) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);

  curl_slist* list = nullptr;
  for (const auto& [name, value] : r.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // A header name with a colon and nothing after it tells curl to leave out the header it would
  // otherwise add by itself.
  list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
  if (with_body && !has_header(r.headers, "Content-Type")) {
    list = curl_slist_append(list, "Content-Type:");  // curl would invent a form type
  }
  HeaderList headers(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  return headers;
}

// Expects `errbuf` to start out as an empty string, as one_hop sets it up, because curl may fail
// without writing any text into it.
std::string failureReason(CURLcode rc, const char* errbuf) {
  return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
}

std::string failureCode(CURL* h, CURLcode rc) {
  // These codes can occur before or after the request went out, so the code alone proves nothing
  // and the byte counters decide. A time-out while connecting shows 0 and 0 and yields ErrUnsent's
  // code; one that strikes while waiting for the answer to a 180-byte request yields none. Other
  // codes yield none without a look at the counters.
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    // The TLS handshake broke off (a certificate refused is another code).
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      break;
    default:
      return {};
  }
  long request_bytes = 0;
  curl_off_t body_bytes = 0;
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_bytes);
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &body_bytes);
  if (request_bytes != 0 || body_bytes != 0) return {};
  return ErrUnsent.code;
}

Response answer(CURL* h, Collected&& got, std::string url) {
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  Response out;
  out.status = static_cast<int>(code);
  // A reason sent by the server wins over the standard phrase. Status 200 without a reason becomes
  // "200 OK"; a code unknown to statusText and without a reason stays a bare number, with no
  // trailing space.
  std::string reason = got.reason.empty() ? std::string(statusText(out.status)) : got.reason;
  out.status_text = std::to_string(out.status) + (reason.empty() ? "" : " " + reason);
  out.headers = std::move(got.headers);
  out.body = std::move(got.body);
  out.url = std::move(url);
  return out;
}

}  // namespace detail

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

Settings settingsFromEnvironment() {
  Settings s;
  // A variable that is set but empty leaves `ca_file` empty, which configure treats as no extra
  // roots.
  if (const char* ca = std::getenv(kCAFileSetting); ca != nullptr) s.ca_file = ca;
  return s;
}

// Answers with an error status such as 404 or 500 are successful results here; an error is
// returned only when no final answer was obtained. The caller's request stays untouched, since
// redirects rewrite the copy `hop`.
errors::Result<Response> perform(const Request& request, const Settings& settings) {
  detail::globalInit();
  if (auto st = detail::checkRequest(request); !st.ok()) return st.error();
  auto first = parse_url(request.url);
  if (!first.ok()) return first.error();
  const auto deadline = Clock::now() + settings.timeout;

  Request hop = request;
  // Copied before the loop, because the first round moves `first` away to save a second parse.
  std::string host = first->host;
  for (int redirects = 0;; ++redirects) {
    auto url = redirects == 0 ? std::move(first) : parse_url(hop.url);
    if (!url.ok()) return detail::requestError(request, hop.url, url.error().message);
    if (url->scheme != "http" && url->scheme != "https") {
      return detail::requestError(request, hop.url, "unsupported protocol scheme \"" + url->scheme + "\"");
    }
    std::string location;
    // The comparison is with the first host, not the previous hop's: on a path from a to b and
    // back to a, credentials go out on the first and third request but not on the second. Only the
    // host name counts, not the port.
    auto answer = one_hop(hop, settings, deadline, url->host == host, location);
    if (!answer.ok()) return answer;
    const int status = answer->status;
    const bool is_redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!is_redirect || location.empty()) return answer;
    // Checked after a redirect answer arrived, so a limit of 10 allows up to 11 requests: the
    // first and ten redirects. With a limit of 0, the first redirect is already an error.
    if (redirects == settings.max_redirects) {
      return detail::requestError(request, location,
                           "stopped after " + std::to_string(settings.max_redirects) + " redirects");
    }
    // Only redirect codes get this far, so <= 303 means 301, 302 or 303. A PUT answered with 302
    // goes on as GET, and the headers describing the dropped body go with it; after 307 or 308
    // this block is skipped and method and body are repeated.
    if (status <= 303 && hop.method != "GET" && hop.method != "HEAD") {
      hop.method = "GET";
      hop.body.clear();
      std::erase_if(hop.headers, [](const Header& h) {
        return iequals(h.first, "Content-Type") || iequals(h.first, "Content-Length");
      });
    }
    hop.url = std::move(location);
  }
}

// The closure owns the request and the settings, so perform, which takes both by reference, does
// not depend on the caller's objects while it runs on another thread.
task::Task<errors::Result<Response>> performAsync(Request request, Settings settings) {
  auto call = [request = std::move(request), settings = std::move(settings)] { return perform(request, settings); };
  return task::offload(std::move(call));
}

task::Task<errors::Result<Response>> performAsync(Request request) {
  return performAsync(std::move(request), Settings());
}

// The views point to string literals and stay valid for the whole run of the program. answer
// relies on the empty result for unknown codes.
std::string_view statusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

namespace {

// Takes the longest run of token characters off the front of `v`: "text/html" returns "text" and
// leaves "/html". An empty result means no token stood there, and `v` is then unchanged.
std::string_view consume_token(std::string_view& v) {
  std::size_t n = 0;
  while (n < v.size() && is_token_char(v[n])) ++n;
  auto token = v.substr(0, n);
  v.remove_prefix(n);
  return token;
}

std::string_view trim_left(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return v;
}

// A token or a quoted text with backslash escapes; nothing when neither stands at the front.
std::optional<std::string> consume_value(std::string_view& v) {
  if (v.empty()) return std::nullopt;
  if (v.front() != '"') {
    auto token = consume_token(v);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return out;
    }
    // Skips the backslash and takes the next character literally, so an escaped quote does not end
    // the text. A backslash at the very end is kept as it is, and the missing closing quote then
    // fails the value.
    if (c == '\\' && i + 1 < v.size()) c = v[++i];
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

}  // namespace

// As an example, Text/HTML; Charset="UTF-8" gives type "text/html" and the parameter charset with
// value UTF-8. The first bad part ends the parse with an error, so no partial result is returned.
errors::Result<MediaType> parseMediaType(std::string_view value) {
  std::size_t semi = value.find(';');
  MediaType out;
  out.type = lower(trim(value.substr(0, semi)));
  // A view into out.type, used only to check its form; out.type must not change while `t` is in
  // use. A single token without a slash, such as "text", is accepted.
  std::string_view t = out.type;
  if (consume_token(t).empty()) return errors::make("mime: no media type");
  if (!t.empty()) {
    if (t.front() != '/') return errors::make("mime: expected slash after first token");
    t.remove_prefix(1);
    if (consume_token(t).empty()) return errors::make("mime: expected token after slash");
    if (!t.empty()) return errors::make("mime: unexpected content after media subtype");
  }
  // Keeps the semicolon in front, so that each round of the loop begins at one. That also catches
  // leftovers: in "a/b; x=1 y" the second round meets "y" instead of a semicolon and fails.
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : value.substr(semi);
  for (;;) {
    rest = trim_left(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return errors::make("mime: invalid media parameter");
    rest = trim_left(rest.substr(1));
    if (rest.empty()) break;  // a trailing semicolon is tolerated
    std::string name = lower(consume_token(rest));
    rest = trim_left(rest);
    if (name.empty() || rest.empty() || rest.front() != '=') return errors::make("mime: invalid media parameter");
    rest = trim_left(rest.substr(1));
    auto v = consume_value(rest);
    if (!v) return errors::make("mime: invalid media parameter");
    // Names are already in lower case here, so "a=1; A=1" counts as a duplicate even though the
    // values agree.
    if (out.params.count(name) != 0) return errors::make("mime: duplicate parameter name");
    out.params.emplace(std::move(name), std::move(*v));
  }
  return out;
}

}  // namespace httpclient
