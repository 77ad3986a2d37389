// The employee portal: a plain-HTTP server with a fixed route table, the guards in front of its API
// routes, SMS-confirmed login and keep-alive, and the alert list and acknowledgement routes.
//
//   GET  /api/entries     withWaitGroup                                getAllowedEntries
//   POST /api/submit      withWaitGroup                                handleSubmit
//   GET  /api/auth        withWaitGroup, withPhoneQuery                GetPortalAuth
//   POST /api/keepalive   withWaitGroup                                PostKeepAlive
//   GET  /api/alerts      withWaitGroup, withPhoneQuery, withAuthCheck GetAlerts
//   POST /api/alerts      withWaitGroup, withPhoneQuery, withAuthCheck PostAlerts
//   POST /api/logout      withWaitGroup, withPhoneQuery, withAuthCheck PostLogout
//                         (the token only: an expired login window ends too)
//   GET  /static/<rest>                                                serveStaticFiles
//   GET  /forms/{file}                                                 formHandler
//
// Paths match exactly; anything else is 404 "404 page not found", a known path asked with another
// method 405 with an Allow header. The alert routes also require the token of the employee's
// login as "Authorization: Bearer <token>" (401 "Unauthorized." otherwise), checked after the
// phone and before the login window.
//
// Limits, so that nobody who reaches the portal can stop the program: a request's head at most
// 16 KiB (431 and closed beyond), its body at most Settings::body_limit (413); a body framed by
// anything but one Content-Length or a last coding "chunked", an HTTP/1.1 request without Host
// and any request with two, are answered 400 and the connection closed; at most 1,000 connections
// at once, and none within 64 descriptors of the process's limit (beyond: closed at once and
// counted). Bodies in memory and answers not yet taken have budgets of all connections together
// (Settings::body_budget, answer_budget; beyond: 503 with "Retry-After: 1"). A request or
// connection that fails with an exception is answered 500 (when nothing was written yet) and its
// connection closed; the portal goes on. Time-outs of connections and refused connections are
// counted and logged at most once a minute.
//
// Every connection and every request runs as a coroutine on the event loop; a login waiting for
// its SMS reply holds no thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/client/portal/answer.hpp"
#include "cmd/client/portal/routing.hpp"
#include "cmd/client/sms/sms.hpp"
#include "cmd/client/store/store.hpp"
#include "internal/logging/logging.hpp"
#include "internal/task/task.hpp"
#include "internal/uuid/uuid.hpp"

namespace portal {

using namespace std::chrono_literals;

// Texts of the login.
inline constexpr const char* kLoginQuestion =
    "Are you attempting to login to the Corvanta Client Alert System?\n\tPlease reply YES or NO.";
inline constexpr const char* kLoginTimeout =
    "Login timeout due to inactivity.  Please re-attempt login";

struct Settings {
  // Whole request, header and body.
  std::chrono::milliseconds read_timeout = 10s;
  // From the end of the request's header to the end of the answer.
  std::chrono::milliseconds write_timeout = 120s;
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout = 60s;
  // How long Close waits for the requests in progress.
  std::chrono::milliseconds close_wait = 30s;
  // How long a login waits for the SMS reply.
  std::chrono::milliseconds login_wait = 60s;
  // An employee's login lasts this long after the login or the last keep-alive.
  std::chrono::nanoseconds auth_window = 10min;
  std::size_t body_limit = 1 << 20;
  // The request bodies being read or served, of all connections together: a request whose body
  // would pass it is answered 503 with Retry-After and its connection closed, unread.
  std::size_t body_budget = 64 << 20;
  // The answers written and not yet taken by their clients, of all connections together: an answer
  // that would pass it is replaced by a 503 with Retry-After.
  std::size_t answer_budget = 64 << 20;
};

// A request as the handlers see it: the decoded path, the raw query, the few header fields they
// read, the whole body, and the values the guards add.
struct Request {
  std::string method;
  std::string path;
  std::string raw_query;
  std::string content_type;   // empty when absent
  std::string authorization;  // empty when absent
  std::string range;          // empty when absent
  std::string body;
  // The route that served it, as the metrics name it: a path of the route table, "/static",
  // "/forms", "redirect", "not_found" or "bad_request". Set by serve.
  std::string_view route = "bad_request";
  // Set by withPhoneQuery.
  std::optional<uuid::UUID> employee;
  std::optional<std::string> phone;
};

using Handler = std::function<task::Task<Answer>(Request&)>;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // The process-wide portal: the first call starts serving on `addr` ("host:port"; port 0 takes a
  // free one), later calls return that portal and do nothing else. A listen failure shows only as
  // the "client API exited" record; the portal is then absent. `store` and `sms` must outlive the
  // portal. Called on the event loop.
  static std::shared_ptr<Server> Start(const std::string& addr, store::AlertStore& store,
                                          std::shared_ptr<sms::SMSManager> sms,
                                          std::shared_ptr<logging::Logger> logger,
                                          Settings settings = {});
  // Start's work without the process-wide guard: a new portal on every call (tests).
  static std::shared_ptr<Server> create(const std::string& addr, store::AlertStore& store,
                                           std::shared_ptr<sms::SMSManager> sms,
                                           std::shared_ptr<logging::Logger> logger,
                                           Settings settings = {});

  // A server with the portal's connection handling and limits and none of its routes (no static
  // files either): the routes are added with addRoute. Its requests are not counted in the
  // portal's metrics; it writes no record but its listen failure (an ERROR "operations
  // listener" record).
  static std::shared_ptr<Server> createOperations(const std::string& addr,
                                                  std::shared_ptr<logging::Logger> logger,
                                                  Settings settings = {});

  // Cancels the waiting logins (501 "Server closing."), closes the listener and the idle
  // connections, waits at most Settings::close_wait for the requests in progress, closes the
  // remaining connections and completes when the server task has ended. Must not be called from
  // a handler. A second call waits as well.
  task::Task<> Close();

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port the server listens on; 0 when listening failed.
  [[nodiscard]] unsigned short port() const { return port_; }
  // Requests that have entered withWaitGroup and not yet left it.
  [[nodiscard]] int requestsInProgress() const;
  // Connections closed at once because the portal served as many as it may, or the process was
  // within its reserve of descriptors.
  [[nodiscard]] std::uint64_t connectionsRefused() const;
  // Bytes of request bodies, and of answers not yet taken, held now against their budgets.
  [[nodiscard]] std::size_t bodyBytesHeld() const;
  [[nodiscard]] std::size_t answerBytesHeld() const;

  // Called with each alert that a POST /api/alerts acknowledged and the employee who did, so
  // that the alert's paging learns of it at once. Set before requests come.
  using AckHandler = std::function<void(uuid::UUID alert, uuid::UUID employee)>;
  void OnAcknowledged(AckHandler handler) { on_acknowledged_ = std::move(handler); }

  // While standing by (another process of the site is active), every route answers 503 "standby"
  // with a Retry-After, so that a load balancer in front turns to the active process. Event loop.
  void SetStandby(bool standby) { standby_ = standby; }
  [[nodiscard]] bool standby() const { return standby_; }

  // Adds a route to the table (the program's own are added by create; tests add theirs).
  void addRoute(const std::string& method, const std::string& path, Handler h);

  // The route table's handler for a request (exposed for the server and tests).
  task::Task<Answer> serve(Request& request);

  struct Impl;

 private:
  Server(store::AlertStore* store, std::shared_ptr<sms::SMSManager> sms,
            std::shared_ptr<logging::Logger> logger, Settings settings);
  // create's work after the routes are set.
  static std::shared_ptr<Server> listen(std::shared_ptr<Server> api, const std::string& addr,
                                        std::shared_ptr<logging::Logger> logger);
  // Fills the route table.
  void routes();

  // Guards.
  enum class LoginWindow { checked, ignored };
  Handler withWaitGroup(Handler next);
  Handler withPhoneQuery(Handler next);
  Handler withAuthCheck(Handler next, LoginWindow window = LoginWindow::checked);
  task::Task<Answer> waitGroup(const Handler& next, Request& r);
  task::Task<Answer> phoneQuery(const Handler& next, Request& r);
  task::Task<Answer> authCheck(const Handler& next, Request& r, LoginWindow window);

  // Handlers.
  task::Task<Answer> GetPortalAuth(Request& r);
  task::Task<Answer> PostKeepAlive(Request& r);
  task::Task<Answer> GetAlerts(Request& r);
  task::Task<Answer> PostAlerts(Request& r);
  task::Task<Answer> PostLogout(Request& r);

  store::AlertStore* tm_;  // null for the operations listener
  bool operations_ = false;
  std::shared_ptr<sms::SMSManager> sms_;
  std::shared_ptr<logging::Logger> logger_;
  Settings settings_;
  task::Scope ctx_ = task::Scope::root();
  std::map<std::string, std::map<std::string, Handler>> exact_;  // path -> method -> handler
  std::map<std::string, std::vector<std::string>> methods_;      // path -> methods
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
  AckHandler on_acknowledged_;
  bool standby_ = false;
};

}  // namespace portal
