// The portal's HTTP server: the listener, one coroutine per connection, the route table and the
// close. The only translation unit of the portal that sees Beast.
#include "cmd/client/portal/portal.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <utility>

#include "cmd/client/portal/forms/forms.hpp"
#include "cmd/client/telemetry/telemetry.hpp"

namespace portal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// What ServeMux calls the error with which serving ends after Close.
constexpr const char* kServerClosed = "http: Server closed";
// A request's head (request line and fields): larger ones are answered 431.
constexpr std::uint32_t kHeaderLimit = 16 << 10;
// What a connection buffers at once: a whole head, or a slice of a body on its way to the
// request. Bounds the memory of a connection that sends and never finishes its head.
constexpr std::size_t kReadBufferLimit = kHeaderLimit + 4096;
// Connections served at once, and the descriptors always left free for the rest of the program
// (database, broker, gateway, log, time-zone files). A connection beyond either is closed at once.
constexpr int kMaxConnections = 1000;
constexpr int kDescriptorReserve = 64;
// So many connections at once make a crowd whose memory is given back once it has gone.
constexpr int kCrowd = 64;
// How often refused connections, and connections timed out, are logged at most.
constexpr auto kTallyLogEvery = std::chrono::minutes(1);
// How long a connection closed after an error answer still takes what the client sends, so that
// the client reads the answer instead of a reset.
constexpr auto kLingerOnClose = 500ms;

// A counter that a coroutine can wait to see at zero. Event loop only.
class Counter {
 public:
  explicit Counter(task::Executor ex) : zero_(std::move(ex)) {}
  void add() { ++n_; }
  void done() {
    if (--n_ == 0) zero_.cancel();
  }
  [[nodiscard]] int value() const { return n_; }
  // True when the count is zero, false when `limit` passed first.
  task::Task<bool> waitZero(std::optional<task::Clock::duration> limit = std::nullopt) {
    const auto deadline = limit ? task::Clock::now() + *limit : task::Clock::time_point::max();
    while (n_ > 0) {
      if (task::Clock::now() >= deadline) co_return false;
      zero_.expires_at(deadline);
      error_code ec;
      co_await zero_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return true;
  }

 private:
  int n_ = 0;
  asio::steady_timer zero_;
};

// Events that anyone who reaches the portal can cause by the thousand (connections refused,
// connections timed out): counted, and logged at most once a minute. Event loop only.
struct Tally {
  std::uint64_t total = 0;
  std::uint64_t unlogged = 0;
  std::optional<task::Clock::time_point> logged_at;
  // Counts one event; true when a record is due now, which then carries `unlogged` (the events
  // since the last record, this one included) and must be followed by logged().
  bool count() {
    ++total;
    ++unlogged;
    return !logged_at || task::Clock::now() - *logged_at >= kTallyLogEvery;
  }
  void logged() {
    unlogged = 0;
    logged_at = task::Clock::now();
  }
};

// A share of one of the portal's memory budgets (bodies, answers), held while what it stands for
// is in memory and given back when it goes. Event loop only.
class BudgetShare {
 public:
  BudgetShare(std::size_t& held, std::size_t budget) : held_(held), budget_(budget) {}
  ~BudgetShare() { held_ -= mine_; }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  // Holds `bytes` in all from now; false, holding what it held, when more would pass the budget.
  bool hold(std::size_t bytes) {
    if (bytes > mine_ && held_ - mine_ + bytes > budget_) return false;
    held_ = held_ - mine_ + bytes;
    mine_ = bytes;
    return true;
  }

 private:
  std::size_t& held_;
  std::size_t budget_;
  std::size_t mine_ = 0;
};

// The answer to a request beyond a budget.
Answer overBudget() {
  auto a = errorAnswer(503, "Service Unavailable");
  a.headers.emplace_back("Retry-After", "1");
  return a;
}

struct HostPort {
  std::string host;
  std::string port;
};

HostPort splitAddress(const std::string& addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return {addr, ""};
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {host, addr.substr(colon + 1)};
}

// Text for an HTML attribute or element.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string endpointText(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "unknown";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

struct Server::Impl {
  explicit Impl(task::Executor ex) : acceptor(ex), requests(ex), connections(ex), closeret(0, ex) {}

  struct Connection {
    beast::tcp_stream* stream = nullptr;
    bool busy = false;  // between having read a request and having written its answer
  };

  std::string addr;
  Settings settings;
  tcp::acceptor acceptor;
  std::optional<tcp::endpoint> endpoint;  // a numeric address, bound at once
  std::optional<errors::Error> listen_error;
  Counter requests;     // requests in progress (withWaitGroup)
  Counter connections;  // connection tasks
  std::list<std::shared_ptr<Connection>> open;
  int descriptor_limit = 0;  // the process's soft limit on descriptors, read at start
  Tally refused;             // connections closed at once, over the portal's life
  Tally read_timeouts;       // connections whose request did not arrive within the read time-out
  Tally write_timeouts;      // connections whose client did not take its answer in time
  std::size_t bodies_held = 0;   // bytes of request bodies in memory (Settings::body_budget)
  std::size_t answers_held = 0;  // bytes of answers not yet written (Settings::answer_budget)
  int peak_connections = 0;      // the most connections at once since memory was last given back
  bool closing = false;
  bool close_started = false;
  bool operations = false;  // the operations listener: not counted, listen failures are errors
  task::Event close_done;
  task::Queue<std::string> closeret;

  errors::Error listenError(std::string_view op, const error_code& ec) const {
    return errors::make("listen tcp " + addr + ": " + std::string(op) + ": " + ec.message());
  }
  // Opens, binds and listens; the error as the listener reports it.
  std::optional<errors::Error> listen(const tcp::endpoint& ep) {
    error_code ec;
    if (acceptor.open(ep.protocol(), ec); ec) return listenError("socket", ec);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (acceptor.bind(ep, ec); ec) return listenError("bind", ec);
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
      return listenError("listen", ec);
    }
    return std::nullopt;
  }
};

namespace {

task::Task<> serverTask(std::shared_ptr<Server> self, Server::Impl& im,
                        std::shared_ptr<logging::Logger> log);

}  // namespace

Server::Server(store::AlertStore* store, std::shared_ptr<sms::SMSManager> sms,
                     std::shared_ptr<logging::Logger> logger, Settings settings)
    : tm_(store),
      sms_(std::move(sms)),
      logger_(std::move(logger)),
      settings_(settings),
      impl_(std::make_unique<Impl>(task::executor())) {}

Server::~Server() = default;

int Server::requestsInProgress() const { return impl_->requests.value(); }

std::uint64_t Server::connectionsRefused() const { return impl_->refused.total; }

std::size_t Server::bodyBytesHeld() const { return impl_->bodies_held; }

std::size_t Server::answerBytesHeld() const { return impl_->answers_held; }

std::shared_ptr<Server> Server::Start(const std::string& addr,
                                            store::AlertStore& store,
                                            std::shared_ptr<sms::SMSManager> sms,
                                            std::shared_ptr<logging::Logger> logger,
                                            Settings settings) {
  static std::shared_ptr<Server> started;
  if (!started) started = create(addr, store, std::move(sms), std::move(logger), settings);
  return started;
}

std::shared_ptr<Server> Server::create(const std::string& addr,
                                             store::AlertStore& store,
                                             std::shared_ptr<sms::SMSManager> sms,
                                             std::shared_ptr<logging::Logger> logger,
                                             Settings settings) {
  std::shared_ptr<Server> api(new Server(&store, std::move(sms), logger, settings));
  api->routes();
  return listen(std::move(api), addr, std::move(logger));
}

std::shared_ptr<Server> Server::createOperations(const std::string& addr,
                                                 std::shared_ptr<logging::Logger> logger,
                                                 Settings settings) {
  std::shared_ptr<Server> api(new Server(nullptr, nullptr, logger, settings));
  api->operations_ = true;
  return listen(std::move(api), addr, std::move(logger));
}

std::shared_ptr<Server> Server::listen(std::shared_ptr<Server> api, const std::string& addr,
                                       std::shared_ptr<logging::Logger> logger) {
  auto& im = *api->impl_;
  im.addr = addr;
  im.settings = api->settings_;
  im.operations = api->operations_;
  rlimit files{};
  im.descriptor_limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                            ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 30))
                            : 1 << 30;

  // A numeric address is bound here, so that the port is known when Start returns; a host name
  // is looked up by the server task.
  const auto [host, port] = splitAddress(addr);
  char* end = nullptr;
  const unsigned long portNumber = std::strtoul(port.c_str(), &end, 10);
  if (port.empty() || end == nullptr || *end != '\0' || portNumber > 65535) {
    im.listen_error = errors::make("listen tcp " + addr + ": address " + addr + ": invalid port");
  } else {
    error_code ec;
    auto ip = host.empty() ? asio::ip::address(asio::ip::address_v4::any())
                           : asio::ip::make_address(host, ec);
    if (!ec) {
      im.endpoint = tcp::endpoint(ip, static_cast<unsigned short>(portNumber));
      im.listen_error = im.listen(*im.endpoint);
      if (!im.listen_error) api->port_ = im.acceptor.local_endpoint(ec).port();
    }
  }

  // The operations listener keeps the log to the records of the program's own work: it writes
  // only its listen failure.
  if (!api->operations_) logger->info("Starting Client API", {{"addr", addr}});
  task::spawn("portal", serverTask(api, im, logger));
  return api;
}

task::Task<> Server::Close() {
  auto self = shared_from_this();
  auto& im = *impl_;
  if (im.close_started) {
    co_await im.close_done.wait();
    co_return;
  }
  im.close_started = true;
  // Logins waiting for their reply answer "Server closing." now.
  ctx_.cancel();
  // No new connection, and no further request on a connection that is not serving one.
  im.closing = true;
  error_code ec;
  im.acceptor.close(ec);
  for (auto& c : im.open) {
    if (!c->busy) c->stream->close();
  }
  (void)co_await im.requests.waitZero(settings_.close_wait);
  for (auto& c : im.open) c->stream->close();
  (void)co_await im.closeret.receive();
  im.close_done.set();
}

// --- routing ---------------------------------------------------------------------------------

void Server::addRoute(const std::string& method, const std::string& path, Handler h) {
  exact_[path][method] = std::move(h);
  methods_[path].push_back(method);
}

void Server::routes() {
  const auto add = [this](const std::string& method, const std::string& path, Handler h) {
    addRoute(method, path, std::move(h));
  };
  add("GET", "/api/entries", withWaitGroup([this](Request&) { return getAllowedEntries(*tm_); }));
  add("POST", "/api/submit", withWaitGroup([](Request& r) -> task::Task<Answer> {
        co_return handleSubmit(r.content_type, r.body);
      }));
  add("GET", "/api/auth",
      withWaitGroup(withPhoneQuery([this](Request& r) { return GetPortalAuth(r); })));
  add("POST", "/api/keepalive", withWaitGroup([this](Request& r) { return PostKeepAlive(r); }));
  add("GET", "/api/alerts",
      withWaitGroup(withPhoneQuery(withAuthCheck([this](Request& r) { return GetAlerts(r); }))));
  add("POST", "/api/alerts",
      withWaitGroup(withPhoneQuery(withAuthCheck([this](Request& r) { return PostAlerts(r); }))));
  add("POST", "/api/logout",
      withWaitGroup(withPhoneQuery(
          withAuthCheck([this](Request& r) { return PostLogout(r); }, LoginWindow::ignored))));
}

Handler Server::withWaitGroup(Handler next) {
  return [this, next = std::move(next)](Request& r) { return waitGroup(next, r); };
}
Handler Server::withPhoneQuery(Handler next) {
  return [this, next = std::move(next)](Request& r) { return phoneQuery(next, r); };
}
Handler Server::withAuthCheck(Handler next, LoginWindow window) {
  return [this, window, next = std::move(next)](Request& r) { return authCheck(next, r, window); };
}

task::Task<Answer> Server::waitGroup(const Handler& next, Request& r) {
  struct InProgress {
    Counter& c;
    explicit InProgress(Counter& counter) : c(counter) { c.add(); }
    ~InProgress() { c.done(); }
    InProgress(const InProgress&) = delete;
    InProgress& operator=(const InProgress&) = delete;
  };
  InProgress counted(impl_->requests);
  co_return co_await next(r);
}

task::Task<Answer> Server::serve(Request& r) {
  if (standby_ && !operations_) {
    r.route = "standby";
    auto a = errorAnswer(503, "standby");
    a.headers.emplace_back("Retry-After", "1");
    co_return a;
  }
  auto route = matchRoute(r.method, r.path, methods_);
  if (operations_ && (route.kind == Route::Kind::static_files || route.kind == Route::Kind::form)) {
    route.kind = Route::Kind::not_found;
  }
  switch (route.kind) {
    case Route::Kind::exact: {
      auto found = exact_.find(r.path);
      r.route = found->first;
      auto& byMethod = found->second;
      auto it = byMethod.find(r.method);
      if (it == byMethod.end()) it = byMethod.find("GET");  // HEAD
      co_return co_await it->second(r);
    }
    case Route::Kind::static_files:
      r.route = "/static";
      co_return serveStaticFiles(route.param, r.range);
    case Route::Kind::form:
      r.route = "/forms";
      co_return formHandler(route.param, r.path);
    case Route::Kind::method_not_allowed: {
      r.route = "method_not_allowed";
      auto a = errorAnswer(405, "Method Not Allowed");
      a.headers.emplace_back("Allow", route.allow);
      co_return a;
    }
    case Route::Kind::redirect: {
      r.route = "redirect";
      std::string location;
      for (unsigned char c : route.param) {
        if (std::isalnum(c) != 0 ||
            std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                std::string_view::npos) {
          location.push_back(static_cast<char>(c));
        } else {
          char hex[4];
          std::snprintf(hex, sizeof hex, "%%%02X", c);
          location += hex;
        }
      }
      if (!r.raw_query.empty()) location += "?" + r.raw_query;
      Answer a;
      a.status = 301;
      a.headers = {{"Location", location}};
      if (r.method == "GET" || r.method == "HEAD") {
        a.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
        a.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
      }
      co_return a;
    }
    case Route::Kind::not_found:
      break;
  }
  r.route = "not_found";
  co_return notFound();
}

// --- the server ------------------------------------------------------------------------------

namespace {

using Response = http::response<http::string_body>;

Response toResponse(Answer a, unsigned version) {
  Response res;
  res.version(version);
  res.result(a.status);
  for (auto& [k, v] : a.headers) res.insert(k, v);
  res.body() = std::move(a.body);
  res.prepare_payload();
  return res;
}

// Closes the connection's sending side and takes what the client still sends for a moment, so
// that an answer sent before the request was read to its end reaches the client.
task::Task<> lingeringClose(beast::tcp_stream& stream) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kLingerOnClose);
  char sink[4096];
  for (;;) {
    co_await stream.async_read_some(asio::buffer(sink),
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
}

// Why a request's head cannot be served as it stands (a 400 that closes the connection), or
// nothing. HTTP/1.1 asks for exactly one Host. A body must be framed by exactly one of a
// Content-Length or a chunked last coding: anything else could let the rest of the body be read as
// a second request.
std::optional<std::string_view> badFraming(const http::request_parser<http::string_body>& parser) {
  const auto& req = parser.get();
  if (req.version() >= 11 && req.count(http::field::host) == 0) return "missing Host";
  // Two could name two sites, and a proxy in front and this server could each take another.
  if (req.count(http::field::host) > 1) return "more than one Host";
  if (req.count(http::field::transfer_encoding) == 0) return std::nullopt;
  if (req.count(http::field::content_length) != 0) return "Transfer-Encoding beside Content-Length";
  std::string_view last;
  for (auto it = req.find(http::field::transfer_encoding);
       it != req.end() && it->name() == http::field::transfer_encoding; ++it) {
    for (auto coding : http::token_list(it->value())) last = coding;
  }
  if (!beast::iequals(last, "chunked")) return "Transfer-Encoding not ending in chunked";
  return std::nullopt;
}

// When a crowd of connections has mostly gone, the heap pages their buffers held are handed back
// to the system (on the blocking pool): otherwise the few allocations made among them while they
// lived would keep those pages in the process for good.
void giveBackAfterCrowd(Server::Impl& im) {
  const int now = im.connections.value();
  if (im.peak_connections < kCrowd || now > im.peak_connections / 4) return;
  im.peak_connections = now;
  asio::post(task::blocking_pool(), [] { ::malloc_trim(0); });
}

// Counts a connection's time-out and logs it, at most once a minute: the record carries the
// time-outs since the last one.
void timedOut(Server::Impl& im, Tally& tally, std::string_view phase, const std::string& record,
              logging::Logger& log) {
  if (!im.operations) telemetry::metrics().portal_timeouts(phase).inc();
  if (!tally.count()) return;
  log.error(record, {{"count", tally.unlogged}});
  tally.logged();
}

// Serves the requests of one connection until it closes, fails or the portal closes. `answering`
// is set while an answer is being written (a failure from there on cannot answer any more).
task::Task<> serveConnection(Server& api, Server::Impl& im, const Settings& settings,
                             logging::Logger& log, const std::string& remote,
                             beast::tcp_stream& stream, Server::Impl::Connection& conn,
                             bool& answering, bool& linger) {
  beast::flat_buffer buffer(kReadBufferLimit);
  bool first = true;
  error_code ec;

  while (!im.closing) {
    answering = false;
    // A kept-alive connection waits for its next request's first bytes within the idle time-out;
    // from there the whole request has the read time-out.
    if (!first && buffer.size() == 0) {
      stream.expires_after(settings.idle_timeout);
      const auto n = co_await stream.async_read_some(buffer.prepare(4096),
                                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buffer.commit(n);
    }
    first = false;

    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(settings.body_limit);
    stream.expires_after(settings.read_timeout);
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    const auto headerRead = task::Clock::now();
    std::optional<std::string_view> badHead;
    if (!ec) badHead = badFraming(parser);
    // The body's share of the budget: a declared length at once (the body reserves it whole as
    // it starts), a chunked body as it grows.
    BudgetShare body(im.bodies_held, settings.body_budget);
    bool bodyOverBudget = false;
    if (!ec && !badHead && !parser.is_done()) {
      const auto length = parser.content_length();
      bodyOverBudget = length && !body.hold(static_cast<std::size_t>(*length));
      // A client that waits for leave to send its body gets it.
      const auto& req = parser.get();
      if (!bodyOverBudget && req.version() >= 11 &&
          beast::iequals(req[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, req.version()};
        co_await http::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec && !bodyOverBudget && length) {
        co_await http::async_read(stream, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
      }
      while (!ec && !bodyOverBudget && !length && !parser.is_done()) {
        co_await http::async_read_some(stream, buffer, parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
        bodyOverBudget = !body.hold(parser.get().body().capacity());
      }
    }
    if (ec || badHead || bodyOverBudget) {
      std::optional<Answer> refusal;
      if (bodyOverBudget) {
        if (!im.operations)
          telemetry::metrics().portal_over_budget(telemetry::budget::bodies).inc();
        refusal = overBudget();
      } else if (badHead) {
        refusal = errorAnswer(400, "400 Bad Request");
      } else if (ec == http::error::body_limit) {
        refusal = errorAnswer(413, "Request Entity Too Large");
      } else if (ec == http::error::header_limit ||
                 (ec == http::error::buffer_overflow && !parser.is_header_done())) {
        refusal = errorAnswer(431, "Request Header Fields Too Large");
      } else if (ec == beast::error::timeout) {
        timedOut(im, im.read_timeouts, telemetry::timeout::read,
                 "http: read request from " + remote + ": i/o timeout", log);
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        refusal = errorAnswer(400, "400 Bad Request");
      }
      if (refusal) {
        auto res = toResponse(std::move(*refusal), 11);
        res.keep_alive(false);
        stream.expires_after(settings.write_timeout);
        answering = true;
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        linger = true;
      }
      break;
    }

    auto req = parser.release();
    Request r;
    r.method = std::string(req.method_string());
    const std::string_view target = req.target();
    const auto question = target.find('?');
    auto path = unescapePath(target.substr(0, question));
    if (question != std::string_view::npos) r.raw_query = std::string(target.substr(question + 1));
    r.content_type = std::string(req[http::field::content_type]);
    r.authorization = std::string(req[http::field::authorization]);
    r.range = std::string(req[http::field::range]);
    r.body = std::move(req.body());

    conn.busy = true;
    Answer answer;
    if (target.empty() || target.front() != '/' || !path) {
      answer = errorAnswer(400, "400 Bad Request");
    } else {
      r.path = std::move(*path);
      answer = co_await api.serve(r);
    }
    // Held until the client has taken the answer; beyond the budget the answer goes unsent.
    BudgetShare held(im.answers_held, settings.answer_budget);
    if (!held.hold(answer.body.size())) {
      if (!im.operations) telemetry::metrics().portal_over_budget(telemetry::budget::answers).inc();
      answer = overBudget();
    }
    if (!im.operations) {
      auto& m = telemetry::metrics();
      char status[8];
      const auto end = std::to_chars(status, status + sizeof status, answer.status).ptr;
      m.portal_requests(r.route, std::string_view(status, static_cast<std::size_t>(end - status))).inc();
      m.portal_duration(r.route).observe(
          std::chrono::duration<double>(task::Clock::now() - headerRead).count());
    }
    auto res = toResponse(std::move(answer), req.version());
    const bool keepAlive = req.keep_alive() && !im.closing;
    res.keep_alive(keepAlive);
    stream.expires_at(headerRead + settings.write_timeout);
    answering = true;
    if (r.method == "HEAD") {
      http::response_serializer<http::string_body> sr(res);
      co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    }
    conn.busy = false;
    if (ec) {
      if (ec == beast::error::timeout) {
        timedOut(im, im.write_timeouts, telemetry::timeout::write,
                 "http: write response to " + remote + ": i/o timeout", log);
      }
      break;
    }
    if (!keepAlive) {
      linger = true;
      break;
    }
  }
}

// One connection's task. A failure of the connection or of one of its requests ends that
// connection only: answered 500 when nothing of an answer was written yet, logged once, closed.
task::Task<> connection(std::shared_ptr<Server> self, Server::Impl& im, Settings settings,
                        std::shared_ptr<logging::Logger> log, tcp::socket socket) {
  const std::string remote = endpointText(socket);
  beast::tcp_stream stream(std::move(socket));
  auto conn = std::make_shared<Server::Impl::Connection>();
  conn->stream = &stream;
  auto registered = im.open.insert(im.open.end(), conn);
  bool answering = false;
  bool linger = false;

  std::exception_ptr failure;
  try {
    co_await serveConnection(*self, im, settings, *log, remote, stream, *conn, answering, linger);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log->error("http: panic serving " + remote + ": " + task::describe(failure));
    if (!answering && stream.socket().is_open()) {
      try {
        auto res = toResponse(errorAnswer(500, "Internal Server Error"), 11);
        res.keep_alive(false);
        stream.expires_after(settings.write_timeout);
        error_code ec;
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        linger = !ec;
      } catch (...) {
        linger = false;
      }
    }
  }

  if (linger && !im.closing) co_await lingeringClose(stream);
  stream.close();
  im.open.erase(registered);
  im.connections.done();
  giveBackAfterCrowd(im);
}

// True when a connection just accepted must be closed at once: the portal serves as many as it
// may, or the process is within its reserve of descriptors (descriptors are handed out lowest
// first, so the new one's number tells how close the process is to its limit).
bool overLimit(const Server::Impl& im, tcp::socket& socket) {
  return im.connections.value() >= kMaxConnections ||
         socket.native_handle() >= im.descriptor_limit - kDescriptorReserve;
}

// Counts a refused connection and logs the count, at most once a minute.
void refuse(Server::Impl& im, tcp::socket& socket, logging::Logger& log) {
  error_code ec;
  socket.close(ec);
  if (!im.refused.count()) return;
  log.error("http: connections refused",
            {{"count", im.refused.unlogged}, {"limit", std::to_string(kMaxConnections)}});
  im.refused.logged();
}

task::Task<> serverTask(std::shared_ptr<Server> self, Server::Impl& im,
                        std::shared_ptr<logging::Logger> log) {
  auto ex = co_await asio::this_coro::executor;
  if (!im.endpoint && !im.listen_error) {
    // A host name: looked up first, the first address taken.
    const auto [host, port] = splitAddress(im.addr);
    tcp::resolver resolver(ex);
    error_code ec;
    auto results =
        co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || results.empty()) {
      im.listen_error = errors::make("listen tcp " + im.addr + ": lookup " + host + ": " +
                                     (ec ? ec.message() : std::string("no such host")));
    } else {
      im.endpoint = results.begin()->endpoint();
      im.listen_error = im.listen(*im.endpoint);
    }
  }

  std::string reason;
  if (im.listen_error) {
    reason = im.listen_error->message;
  } else {
    auto backoff = 5ms;
    while (!im.closing) {
      error_code ec;
      tcp::socket socket(ex);
      co_await im.acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (im.closing) break;
      if (ec) {
        // Out of descriptors and the like: try again a little later.
        log->error("http: Accept error: " + ec.message() + "; retrying in " +
                   std::to_string(backoff.count()) + "ms");
        asio::steady_timer pause(ex, backoff);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
        continue;
      }
      backoff = 5ms;
      if (overLimit(im, socket)) {
        refuse(im, socket, *log);
        continue;
      }
      im.connections.add();
      im.peak_connections = std::max(im.peak_connections, im.connections.value());
      task::spawn(ex, "portal connection", connection(self, im, im.settings, log, std::move(socket)));
    }
    reason = kServerClosed;
    (void)co_await im.connections.waitZero();
  }
  if (!im.operations) {
    log->info("client API exited", {{"reason", reason}});
  } else if (im.listen_error) {
    log->error("operations listener", {{"listen", reason}});
  }
  (void)co_await im.closeret.send(reason);
}

}  // namespace

}  // namespace portal
