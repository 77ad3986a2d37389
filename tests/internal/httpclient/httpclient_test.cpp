/*
 * Drives an HTTP client in its blocking, coroutine and agent forms against servers that run inside
 * the test process, and checks both what the caller gets back and what the server side saw. The
 * fixture starts a TLS server and prepares settings that accept its certificate authority; a test
 * then builds a request, performs it, and compares the answer or error with the server's log of
 * requests. Tests of connection reuse put a counting or stallable TCP proxy in between, and the
 * resend test uses a small plain-HTTP server that drops a connection on purpose. Coroutine tests
 * run on an event loop, so their results are read after the loop returns. Parsing of media types
 * is checked last, without a server.
 */
#include "internal/httpclient/httpclient.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpclient/multi.hpp"
#include "tests/support/keygen/keygen.hpp"
#include "tests/support/loop/loop.hpp"
#include "tests/support/tcpproxy/tcpproxy.hpp"
#include "tools/authserver/authserver.hpp"

namespace {

using httpclient::Agent;
using httpclient::Request;
using httpclient::Settings;
using Answer = errors::Result<httpclient::Response>;

// GoogleTest builds a new fixture object for each test, so a test may script the server or stop it
// without affecting the next one.
class HttpClient : public ::testing::Test {
 protected:
  // The trusted settings take their CA path from the running server, so the start has to succeed
  // first. A failed assertion here makes GoogleTest skip the test body, which would otherwise
  // dereference a null server_.
  void SetUp() override {
    authserver::Options o;
    o.ca_out = (dir_.path() / "ca.pem").string();
    auto s = authserver::Server::start(o);
    ASSERT_TRUE(s.ok()) << s.error().message;
    server_ = std::move(*s);
    trusted_.ca_file = server_->caFile();
    // An upper bound for a request that hangs; tests that expect a time-out copy these settings
    // and shorten it.
    trusted_.timeout = std::chrono::seconds(20);
  }

  static std::string url(int port, std::string_view path) {
    return "https://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
  // Asks the server for its port on each call, so a test that stops the server builds its URL
  // beforehand.
  std::string url(std::string_view path) const { return url(server_->port(), path); }

  // Declared before server_ and therefore destroyed after it: the directory that holds the CA file
  // outlives the server.
  testsupport::TempDir dir_;
  std::unique_ptr<authserver::Server> server_;
  Settings trusted_;
};

TEST_F(HttpClient, VerifiesThePeerAgainstTheSystemRootsAndTheExtraFile) {
  // Default settings name no extra CA file, so the handshake has to fail on the same URL that
  // succeeds below with trusted_.
  auto untrusted = httpclient::perform(Request{"GET", url("/server"), {}, {}, {}}, Settings{});
  ASSERT_FALSE(untrusted.ok()) << "a certificate of an unknown authority is refused";
  EXPECT_FALSE(untrusted.error().is(httpclient::ErrInvalidRequest));
  // rfind with position 0 can match at the very start or not at all, so a result of 0 means
  // "begins with". The rest of the text is left open because it comes from the failed transfer.
  EXPECT_EQ(untrusted.error().message.rfind("Get \"" + url("/server") + "\": ", 0), 0u)
      << untrusted.error().message;

  // Verification also compares the host in the URL with the certificate, so the address and the
  // name are two separate checks of the same server.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    std::string u =
        "https://" + std::string(host) + ":" + std::to_string(server_->port()) + "/server";
    auto r = httpclient::perform(Request{"GET", u, {}, {}, {}}, trusted_);
    ASSERT_TRUE(r.ok()) << host << ": " << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->status_text, "200 OK");
    EXPECT_EQ(r->header("content-TYPE"), "text/plain") << "header names match in any letter case";
    EXPECT_EQ(r->header("X-Absent"), "");
    EXPECT_EQ(r->body, "authorization server\n");
  }
}

// Each case scripts one answer to the POST, lets the client follow it, and compares the requests
// the server logged with the expected trail.
TEST_F(HttpClient, FollowsRedirectsLikeAStandardClient) {
  struct Case {
    const char* name;
    int status;
    std::optional<std::string> location;
    int final_status;
    std::vector<std::string> seen;  // "METHOD target body" of every request the server got
  };
  // An expected entry such as "GET /server " ends in a blank because method, target and body are
  // joined by blanks and the body is empty. That is how a dropped body shows up, against "...
  // payload" where it is repeated.
  const Case cases[] = {
      {"302 turns a POST into a GET without body",
       302,
       "/server",
       200,
       {"POST /server/auth payload", "GET /server "}},
      {"303 likewise, with an absolute Location",
       303,
       url("/server"),
       200,
       {"POST /server/auth payload", "GET /server "}},
      {"307 repeats the POST with its body",
       307,
       "/server/disconnect/again",
       200,
       {"POST /server/auth payload", "POST /server/disconnect/again payload"}},
      {"302 without Location is the answer", 302, std::nullopt, 302, {"POST /server/auth payload"}},
  };
  for (const auto& c : cases) {
    // The server's log grows over the whole test, so the size before the request marks where this
    // case begins. If it held 2 entries, the loop below compares from index 2 on.
    std::size_t before = server_->requests().size();
    authserver::Scripted s;
    s.step = authserver::Step::open;
    s.status = c.status;
    s.location = c.location;
    // The script has to be in place before the request goes out. It sets the answer to the POST;
    // the redirect target then answers normally, hence the final 200.
    server_->script(s);
    auto r = httpclient::perform(
        Request{"POST", url("/server/auth"), {{"Content-Type", "application/json"}}, "payload", {}},
        trusted_);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->status, c.final_status) << c.name;
    auto seen = server_->requests();
    std::vector<std::string> got;
    for (std::size_t i = before; i < seen.size(); ++i) {
      got.push_back(seen[i].method + " " + seen[i].target + " " + seen[i].body);
    }
    EXPECT_EQ(got, c.seen) << c.name;
  }
  // The last case has no Location to follow, so the newest entry is the POST itself and shows that
  // the caller's header reached the server.
  auto last = server_->requests().back();
  EXPECT_EQ(last.content_type, "application/json");

  // A redirect loop ends after the allowed number of hops.
  Settings few = trusted_;
  few.max_redirects = 2;
  // One scripted 302 for every request the client may send: the first GET plus the two hops
  // allowed make 3. The third 302 asks for a hop beyond the limit and ends the request.
  for (int i = 0; i < 3; ++i) {
    authserver::Scripted s;
    s.step = authserver::Step::reach;
    s.status = 302;
    s.location = "/server";
    server_->script(s);
  }
  auto loop = httpclient::perform(Request{"GET", url("/server"), {}, {}, {}}, few);
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().message, "Get \"" + url("/server") + "\": stopped after 2 redirects");
}

// A request that cannot be formed must carry ErrInvalidRequest, while one that is well formed but
// cannot be carried out must not, so that a caller can tell them apart.
TEST_F(HttpClient, TellsRequestsThatCannotBeFormedFromTransportFailures) {
  struct Case {
    Request request;
    bool invalid;
    // Empty means that the text is not compared, just the kind of error.
    std::string error;
  };
  // The header value with a line break would otherwise put a second header on the wire. The ftp
  // URL parses correctly, so it counts as an unsupported scheme and not as an invalid request.
  const Case cases[] = {
      {{"GET", "https://bad host/x", {}, {}, {}}, true, ""},
      {{"GET", "", {}, {}, {}}, true, ""},
      {{"BAD METHOD", url("/server"), {}, {}, {}}, true, "net/http: invalid method \"BAD METHOD\""},
      {{"GET", url("/server"), {{"X-Test", "a\r\nInjected: 1"}}, {}, {}},
       true,
       "net/http: invalid header field \"X-Test\""},
      {{"GET", "ftp://127.0.0.1/file", {}, {}, {}},
       false,
       "Get \"ftp://127.0.0.1/file\": unsupported protocol scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    auto r = httpclient::perform(c.request, trusted_);
    ASSERT_FALSE(r.ok()) << c.request.url;
    EXPECT_EQ(r.error().is(httpclient::ErrInvalidRequest), c.invalid) << r.error().message;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST_F(HttpClient, ASilentOrAbsentServerFailsTheRequest) {
  // A listener that never accepts: the TLS handshake gets no answer, the time-out ends it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zero-initialised, so the port is 0 and bind lets the kernel pick a free one; getsockname below
  // writes the chosen port back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes TCP connections for a listening socket by itself, so the client connects
  // although nobody calls accept, and then waits for a handshake reply.
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string silent = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/server";
  Settings quick = trusted_;
  quick.timeout = std::chrono::milliseconds(300);
  auto r = httpclient::perform(Request{"GET", silent, {}, {}, {}}, quick);
  ::close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().is(httpclient::ErrInvalidRequest));

  // Built while the server still runs, because url() reads the port from it. After stop() the same
  // address has no listener.
  std::string gone = url("/server");
  server_->stop();
  auto refused = httpclient::perform(Request{"POST", gone, {}, {}, {}}, trusted_);
  ASSERT_FALSE(refused.ok());
  // The error text writes the method with just its first letter in upper case: POST becomes
  // "Post".
  EXPECT_EQ(refused.error().message.rfind("Post \"" + gone + "\": ", 0), 0u)
      << refused.error().message;
}

// co_spawn queues the coroutine and ctx.run() executes it on this thread until no work is left.
// The captured locals therefore outlive it and can be read afterwards without a lock.
TEST_F(HttpClient, AsyncFormCompletesOnTheCallersLoop) {
  boost::asio::io_context ctx;
  std::optional<errors::Result<httpclient::Response>> out;
  std::thread::id loop_thread;
  boost::asio::co_spawn(
      ctx,
      [&]() -> task::Task<> {
        // Named first: a braced temporary inside a co_await expression is miscompiled by GCC 12.
        Request request{"GET", url("/server"), {}, {}, {}};
        auto r = co_await httpclient::performAsync(std::move(request), trusted_);
        loop_thread = std::this_thread::get_id();
        out.emplace(std::move(r));
      },
      [](std::exception_ptr e) {
        // Rethrown from the completion handler, an exception leaves through ctx.run() and fails
        // the test instead of being lost.
        if (e) std::rethrow_exception(e);
      });
  ctx.run();
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->ok()) << out->error().message;
  EXPECT_EQ((*out)->status, 200);
  // Taken after the co_await, the thread id shows where the coroutine resumed: it must be the
  // thread that runs the loop, wherever the transfer itself was done.
  EXPECT_EQ(loop_thread, std::this_thread::get_id());
}

TEST_F(HttpClient, AgentAnswersAndFailsLikeTheBlockingClient) {
  struct Case {
    const char* name;
    Request request;
    bool trusted;
    int status;          // 0: an error is expected
    std::string prefix;  // of the error text
    bool invalid;
  };
  const Case cases[] = {
      {"GET with the extra roots", {"GET", url("/server"), {}, {}, {}}, true, 200, "", false},
      {"POST with a body",
       {"POST", url("/server/disconnect/s1"), {}, "x", {}},
       true,
       200,
       "",
       false},
      {"an unknown authority",
       {"GET", url("/server"), {}, {}, {}},
       false,
       0,
       "Get \"" + url("/server") + "\": ",
       false},
      {"a bad method",
       {"BAD METHOD", url("/server"), {}, {}, {}},
       true,
       0,
       "net/http: invalid method",
       true},
      {"a blank in the host", {"GET", "https://bad host/x", {}, {}, {}}, true, 0, "", true},
      {"another scheme",
       {"GET", "ftp://127.0.0.1/x", {}, {}, {}},
       true,
       0,
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"",
       false},
  };
  testsupport::runLoop([&]() -> task::Task<> {
    for (const auto& c : cases) {
      // Settings are given to an agent at construction, so a case with other trust needs an agent
      // of its own.
      Agent agent(c.trusted ? trusted_ : Settings{});
      // perform takes the request by move; the copy leaves the case intact for the URL comparison
      // below.
      Request request = c.request;
      Answer r = co_await agent.perform(std::move(request));
      if (c.status != 0) {
        // ASSERT macros contain a plain return, which a coroutine may not have. EXPECT followed by
        // an explicit check of r.ok() protects the dereference instead.
        EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message;
        if (r.ok()) {
          EXPECT_EQ(r->status, c.status) << c.name;
          EXPECT_EQ(r->url, c.request.url) << c.name;
        }
        continue;
      }
      EXPECT_FALSE(r.ok()) << c.name;
      if (r.ok()) continue;
      // An empty prefix matches at position 0 of any text, so the case of the blank in the host
      // checks just the kind of error.
      EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << c.name << ": " << r.error().message;
      EXPECT_EQ(r.error().is(httpclient::ErrInvalidRequest), c.invalid) << c.name;
    }
  });
  // The POST is the last case to get as far as a logged request: the one after it fails in the TLS
  // handshake, and the remaining ones are refused by the client.
  auto seen = server_->requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().method + " " + seen.back().target + " " + seen.back().body,
            "POST /server/disconnect/s1 x");
}

// Many requests at once all proceed on the loop; the connections they opened serve the next
// wave and every later request, counted where the server accepts them.
TEST_F(HttpClient, AgentConcurrentRequestsReuseTheirConnections) {
  // The proxy sits on another port of the same host, so the certificate still matches while the
  // proxy counts the connections that pass through it.
  testsupport::TcpProxy counting(server_->port());
  constexpr int kAtOnce = 40;
  const std::string target = url(counting.port(), "/server");
  const auto loop_thread = std::this_thread::get_id();
  int answered = 0;
  int off_loop = 0;
  std::size_t opened_before = 0;
  testsupport::runLoop([&]() -> task::Task<> {
    Agent agent(trusted_);
    // Baseline for the agent's counter; the comparison at the end uses the difference, so
    // connections counted earlier do not matter.
    opened_before = agent.connectionsOpened();
    for (int wave = 0; wave < 2; ++wave) {
      // Each wave gets its own event and countdown. The shared pointers go into every request's
      // coroutine, which keeps both alive until the last one has finished with them.
      auto all_done = std::make_shared<task::Event>();
      auto left = std::make_shared<int>(kAtOnce);
      // Without captures: the closure is gone before the request completes, its parameters are not.
      auto one = [](const Agent& agent, std::string target, std::thread::id loop_thread,
                    int& answered, int& off_loop, std::shared_ptr<int> left,
                    std::shared_ptr<task::Event> all_done) -> task::Task<> {
        Request request{"GET", std::move(target), {}, {}, {}};
        Answer r = co_await agent.perform(std::move(request));
        if (r.ok() && r->status == 200) ++answered;
        // Counts resumptions on a foreign thread. The plain int counters here rely on there being
        // none, as they are changed without a lock.
        if (std::this_thread::get_id() != loop_thread) ++off_loop;
        if (--*left == 0) all_done->set();
      };
      for (int i = 0; i < kAtOnce; ++i) {
        task::spawn("test", one(agent, target, loop_thread, answered, off_loop, left, all_done));
      }
      // Waiting here makes the second wave start with the first wave's connections idle. It also
      // keeps the agent, which the coroutines hold by reference, alive while they use it.
      co_await all_done->wait();
    }
    // Two waves make 80 requests but may open at most 40 connections. Fewer is fine, since an
    // early request can free its connection for a later one.
    EXPECT_LE(counting.accepted(), kAtOnce);
    const int after_waves = counting.accepted();
    for (int i = 0; i < 10; ++i) {
      Request request{"GET", target, {}, {}, {}};
      Answer r = co_await agent.perform(std::move(request));
      CO_ASSERT_TRUE(r.ok()) << r.error().message;
    }
    EXPECT_EQ(counting.accepted(), after_waves)
        << "one after another, requests take idle connections";
    // The agent's own count must agree with what the proxy accepted, so neither side misses a
    // connection.
    EXPECT_EQ(agent.connectionsOpened() - opened_before, static_cast<std::size_t>(after_waves));
  });
  EXPECT_EQ(answered, 2 * kAtOnce);
  EXPECT_EQ(off_loop, 0);
}

// Beyond the connections kept to one server (64), requests to it wait for one in curl: one
// cancelled while it waits ends at once, the others start as connections free up. A request to
// another server does not wait behind them.
TEST_F(HttpClient, AgentRequestsBeyondThoseRunningWaitTheirTurn) {
  testsupport::TcpProxy stalled(server_->port());
  // Stalled before the first request, so the 64 held requests stay in flight and keep their
  // connections busy.
  stalled.stall();
  const std::string held = url(stalled.port(), "/server");
  constexpr int kRunning = 64;
  testsupport::runLoop([&]() -> task::Task<> {
    Agent agent(trusted_);
    auto done = std::make_shared<task::Event>();
    auto results = std::make_shared<std::vector<std::string>>();
    // 64 held requests plus "gave up", "waited" and "elsewhere" make 67; the last to finish sets
    // the event.
    auto left = std::make_shared<int>(kRunning + 3);
    // Without captures: the closure is gone before the request completes, its parameters are not.
    auto one = [](const Agent& agent, std::string target, task::Scope scope, std::string name,
                  std::shared_ptr<std::vector<std::string>> results, std::shared_ptr<int> left,
                  std::shared_ptr<task::Event> done) -> task::Task<> {
      Request request{"GET", std::move(target), {}, {}, {}};
      Answer r = co_await agent.perform(std::move(request), scope);
      // Records outcomes in the order of completion, which the checks below rely on.
      results->push_back(name + (r.ok() ? " answered" : r.error().is(httpclient::ErrCancelled) ? " cancelled" : " failed"));
      if (--*left == 0) done->set();
    };
    for (int i = 0; i < kRunning; ++i) {
      task::spawn("test", one(agent, held, task::Scope::root(), "held", results, left, done));
    }
    // A scope of its own, so that cancelling it reaches this one request and leaves the others
    // running.
    auto gaveUp = task::Scope::root();
    task::spawn("test", one(agent, held, gaveUp, "gave up", results, left, done));
    task::spawn("test", one(agent, held, task::Scope::root(), "waited", results, left, done));
    task::spawn("test", one(agent, url("/server"), task::Scope::root(), "elsewhere", results, left, done));
    co_await task::sleep(task::Scope::root(), std::chrono::milliseconds(300));
    // After the pause the held requests are still stalled and the two behind them have no
    // connection, so the request to the other server must be the single result.
    EXPECT_EQ(*results, std::vector<std::string>{"elsewhere answered"});
    EXPECT_LE(stalled.accepted(), kRunning) << "the two behind the held ones have not connected";
    gaveUp.cancel();
    co_await task::sleep(task::Scope::root(), std::chrono::milliseconds(100));
    // With the proxy still stalled, no held request can finish, so the newest result has to be the
    // cancelled one.
    EXPECT_EQ(results->back(), "gave up cancelled");
    stalled.unstall();
    // Once traffic flows again, the held requests finish and free connections for "waited"; the
    // event fires when all 67 have reported.
    co_await done->wait();
    EXPECT_EQ(std::count(results->begin(), results->end(), "held answered"), kRunning);
    EXPECT_EQ(std::count(results->begin(), results->end(), "waited answered"), 1);
    EXPECT_EQ(results->size(), static_cast<std::size_t>(kRunning + 3));
  });
}

// A peer that accepts and never answers: the scope's cancellation or the time-out ends the
// request, and the multi handle goes on serving others.
TEST_F(HttpClient, AgentCancellationAndTimeOutEndARequestInFlight) {
  testsupport::TcpProxy silent(0);
  const std::string hanging = url(silent.port(), "/server");
  testsupport::runLoop([&]() -> task::Task<> {
    Agent agent(trusted_);
    auto scope = task::Scope::root();
    // This lambda does capture, and its coroutine reads the scope after suspending. That works
    // because the closure is a named local of the enclosing coroutine, which is still waiting for
    // its request when the timer fires.
    auto cancel_soon = [scope]() -> task::Task<> {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                  std::chrono::milliseconds(200));
      co_await t.async_wait(boost::asio::use_awaitable);
      scope.cancel();
    };
    task::spawn("test", cancel_soon());
    Request request{"GET", hanging, {}, {}, {}};
    // The cancellation comes after 200 ms, long before the 20 s time-out, so the error can be
    // attributed to the scope.
    Answer cancelled = co_await agent.perform(std::move(request), scope);
    CO_ASSERT_FALSE(cancelled.ok());
    EXPECT_TRUE(cancelled.error().is(httpclient::ErrCancelled));
    EXPECT_EQ(cancelled.error().message, "Get \"" + hanging + "\": context canceled");

    Request again{"GET", hanging, {}, {}, {}};
    // A cancelled scope stays cancelled, so reusing it must fail even though the request is new.
    Answer at_once = co_await agent.perform(std::move(again), scope);
    EXPECT_TRUE(!at_once.ok() && at_once.error().is(httpclient::ErrCancelled))
        << "a cancelled scope sends nothing";

    Settings quick = trusted_;
    quick.timeout = std::chrono::milliseconds(300);
    Request slow{"GET", hanging, {}, {}, {}};
    // The shorter time-out needs its own agent, and the fresh root scope makes sure that the
    // time-out, not a cancellation, ends the request.
    Agent impatient(quick);
    Answer timed_out = co_await impatient.perform(std::move(slow), task::Scope::root());
    CO_ASSERT_FALSE(timed_out.ok());
    EXPECT_FALSE(timed_out.error().is(httpclient::ErrCancelled)) << timed_out.error().message;

    Request fine{"GET", url("/server"), {}, {}, {}};
    // Goes through the first agent again, whose earlier request was cut off in flight, to show
    // that it still works.
    Answer answered = co_await agent.perform(std::move(fine), task::Scope::root());
    CO_ASSERT_TRUE(answered.ok()) << answered.error().message;
    EXPECT_EQ(answered->body, "authorization server\n");
  });
}

// A plain-HTTP server that answers the first POST of its first connection, keeps the connection,
// reads the second POST whole and closes without a word: to the client, a connection reused too
// late. Every later connection's POSTs are answered. It counts the POSTs it read.
class DyingConnectionServer {
 public:
  // Binds to port 0 and reads the chosen port back. The socket listens before the thread starts,
  // so url() is valid once the constructor returns, and an early client waits in the backlog until
  // serve() accepts it.
  DyingConnectionServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::listen(fd_, 8);
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down makes a blocked accept fail, which ends serve() and lets join
  // return. If serve() is still reading from a kept connection, it first has to see that
  // connection end.
  ~DyingConnectionServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  [[nodiscard]] std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/Messages.json";
  }
  [[nodiscard]] int posts() const { return posts_.load(); }

 private:
  // One request, head and body (by Content-Length); false when the connection ended first.
  bool readRequest(int c) {
    // Local to one call, so bytes beyond the current request are dropped; the client must wait for
    // an answer before it sends the next request.
    std::string got;
    char buf[4096];
    for (;;) {
      auto head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        auto at = got.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the line break. For the body
        // "To=1&Body=first" the header says 15, so the request is complete at head + 4 + 15 bytes,
        // 4 being the blank line. Without the header the body counts as empty.
        std::size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
        if (got.size() >= head + 4 + length) return true;
      }
      auto n = ::read(c, buf, sizeof buf);
      // 0 means that the client closed the connection, a negative value that the read failed;
      // either way no whole request arrived.
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  void serve() {
    // Serves one connection at a time: the next is accepted after the current one is closed. The
    // number decides which connection misbehaves, so it starts at 0 for each server object.
    for (int connection = 0;; ++connection) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      for (int request = 0; readRequest(c); ++request) {
        // Counted before the break below, so the POST that gets no answer is included.
        ++posts_;
        if (connection == 0 && request == 1) break;  // read, never answered
        // The stated length tells the client where the answer ends without a close, so it can keep
        // the connection for the next request.
        const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        if (::write(c, ok.data(), ok.size()) < 0) break;
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  unsigned short port_ = 0;
  // Atomic because the server thread increments it while the test thread reads it.
  std::atomic<int> posts_{0};
  std::thread thread_;
};

// A POST on a reused connection that the server closes after reading it: libcurl sends it again
// on a new connection by itself unless the request says never; then it fails, and its failure
// does not pass for one of a request never written.
TEST(HttpClientResend, ARequestThatMustNotBeSentTwiceFailsOnAConnectionReusedTooLate) {
  // A new server for each mode, since just its first connection is dropped. With resending allowed
  // it reads the first POST, the unanswered second and its repeat, 3 in all; with never it stops
  // at 2.
  for (auto resend : {httpclient::Resend::allowed, httpclient::Resend::never}) {
    DyingConnectionServer server;
    std::optional<Answer> second;
    testsupport::runLoop([&]() -> task::Task<> {
      // Both requests go through one agent; the second has to find the first one's idle
      // connection, or the server would not close on it.
      Agent agent;
      Request first{"POST", server.url(), {}, "To=1&Body=first", {}};
      first.resend = resend;
      auto answered = co_await agent.perform(std::move(first));
      CO_ASSERT_TRUE(answered.ok()) << answered.error().message;
      Request again{"POST", server.url(), {}, "To=1&Body=second", {}};
      again.resend = resend;
      second.emplace(co_await agent.perform(std::move(again)));
    });
    // Still empty if the first request failed and the coroutine left early, so this is checked
    // before any dereference.
    ASSERT_TRUE(second.has_value());
    if (resend == httpclient::Resend::allowed) {
      EXPECT_TRUE(second->ok()) << second->error().message;
      EXPECT_EQ(server.posts(), 3) << "curl sent the second POST again on a new connection";
    } else {
      ASSERT_FALSE(second->ok());
      EXPECT_FALSE(second->error().is(httpclient::ErrUnsent)) << second->error().message;
      EXPECT_EQ(server.posts(), 2) << second->error().message;
    }
  }
}

// Valid values are compared by type and parameters, invalid ones by the exact error text.
TEST(ParseMediaType, FollowsTheMediaTypeGrammar) {
  struct Case {
    const char* value;
    const char* type;  // nullptr: an error is expected
    const char* error;
    std::map<std::string, std::string> params;
  };
  // Type and parameter names are folded to lower case, while values keep theirs. Hence "a=1; A=2"
  // is a duplicate. Inside quotes a semicolon belongs to the value and a backslash escapes the
  // quote, and a trailing semicolon is accepted.
  const Case cases[] = {
      {"application/json", "application/json", "", {}},
      {"Application/JSON", "application/json", "", {}},
      {" application/json ; charset=utf-8", "application/json", "", {{"charset", "utf-8"}}},
      {"text/plain; Format=\"a;b \\\"c\\\"\";", "text/plain", "", {{"format", "a;b \"c\""}}},
      {"attachment", "attachment", "", {}},
      {"", nullptr, "mime: no media type", {}},
      {"/json", nullptr, "mime: no media type", {}},
      {"application json", nullptr, "mime: expected slash after first token", {}},
      {"application/", nullptr, "mime: expected token after slash", {}},
      {"application/json/x", nullptr, "mime: unexpected content after media subtype", {}},
      {"application/json; charset", nullptr, "mime: invalid media parameter", {}},
      {"application/json; charset=\"utf-8", nullptr, "mime: invalid media parameter", {}},
      {"application/json; a=1; A=2", nullptr, "mime: duplicate parameter name", {}},
  };
  for (const auto& c : cases) {
    auto m = httpclient::parseMediaType(c.value);
    if (c.type == nullptr) {
      ASSERT_FALSE(m.ok()) << c.value;
      EXPECT_EQ(m.error().message, c.error) << c.value;
      continue;
    }
    ASSERT_TRUE(m.ok()) << c.value << ": " << m.error().message;
    EXPECT_EQ(m->type, c.type) << c.value;
    EXPECT_EQ(m->params, c.params) << c.value;
  }
}

}  // namespace
