/*
 * Tests the agent that runs many HTTPS requests on one event loop: its answers and errors, its
 * reuse of connections, and how a request in flight is ended. The fixture starts a local server
 * and trusts its root certificate through the client settings. Each test enters the loop through
 * runLoop and awaits perform there, with results checked inside the coroutine or in outer
 * variables after the loop has ended. Proxies in front of the server, or with no answer to give,
 * make connections countable and requests hang.
 */
#include "internal/httpclient/multi.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/keygen/keygen.hpp"
#include "tests/support/loop/loop.hpp"
#include "tests/support/tcpproxy/tcpproxy.hpp"
#include "tools/authserver/authserver.hpp"

namespace {

using httpclient::Agent;
using httpclient::Request;
using httpclient::Settings;
using Answer = errors::Result<httpclient::Response>;

// Each test gets its own server and so an empty request log; the check of the last logged request
// relies on that.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    authserver::Options o;
    o.ca_out = (dir_.path() / "ca.pem").string();
    auto s = authserver::Server::start(o);
    // When this fails, GoogleTest does not run the test body, so server_ is set wherever a test
    // uses it.
    ASSERT_TRUE(s.ok()) << s.error().message;
    server_ = std::move(*s);
    trusted_.ca_file = server_->caFile();
    trusted_.timeout = std::chrono::seconds(20);
  }

  static std::string url(int port, std::string_view path) {
    return "https://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
  std::string url(std::string_view path) const { return url(server_->port(), path); }

  // Members are destroyed in reverse order, so the server goes first and the directory holding its
  // root file last.
  testsupport::TempDir dir_;
  std::unique_ptr<authserver::Server> server_;
  Settings trusted_;
};

TEST_F(AgentTest, AnswersAndFailsLikeTheBlockingClient) {
  struct Case {
    const char* name;
    Request request;
    bool trusted;
    int status;          // 0: an error is expected
    std::string prefix;  // of the error text
    bool invalid;
  };
  // Status 0 marks a row that must fail. Rows after the POST must not arrive as HTTP requests,
  // which the check of the log's last entry confirms.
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
      {"another scheme",
       {"GET", "ftp://127.0.0.1/x", {}, {}, {}},
       true,
       0,
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"",
       false},
  };
  testsupport::runLoop([&]() -> task::Task<> {
    for (const auto& c : cases) {
      // Trust is part of the settings passed at construction, so each row builds its own agent;
      // Settings{} leaves out the server's root.
      Agent agent(c.trusted ? trusted_ : Settings{});
      Request request = c.request;
      Answer r = co_await agent.perform(std::move(request));
      if (c.status != 0) {
        EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message;
        // The failed EXPECT above lets the coroutine run on, so the response is read only if there
        // is one.
        if (r.ok()) {
          EXPECT_EQ(r->status, c.status) << c.name;
          EXPECT_EQ(r->url, c.request.url) << c.name;
        }
        continue;
      }
      EXPECT_FALSE(r.ok()) << c.name;
      if (r.ok()) continue;
      EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << c.name << ": " << r.error().message;
      EXPECT_EQ(r.error().is(httpclient::ErrInvalidRequest), c.invalid) << c.name;
    }
  });
  auto seen = server_->requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().method + " " + seen.back().target + " " + seen.back().body,
            "POST /server/disconnect/s1 x");
}

// Many requests at once all proceed on the loop; the connections they opened serve the next
// wave and every later request, counted where the server accepts them.
TEST_F(AgentTest, ConcurrentRequestsReuseTheirConnections) {
  // Requests go through this proxy so that connections are counted from outside the agent.
  testsupport::TcpProxy counting(server_->port());
  constexpr int kAtOnce = 40;
  const std::string target = url(counting.port(), "/server");
  const auto loop_thread = std::this_thread::get_id();
  int answered = 0;
  int off_loop = 0;
  std::size_t opened_before = 0;
  testsupport::runLoop([&]() -> task::Task<> {
    Agent agent(trusted_);
    opened_before = agent.connectionsOpened();
    for (int wave = 0; wave < 2; ++wave) {
      auto all_done = std::make_shared<task::Event>();
      // Shared ownership keeps the counter and the event alive until the last task has let go of
      // them, whichever side finishes first.
      auto left = std::make_shared<int>(kAtOnce);
      // Without captures: the closure is gone before the request completes, its parameters are not.
      auto one = [](const Agent& agent, std::string target, std::thread::id loop_thread,
                    int& answered, int& off_loop, std::shared_ptr<int> left,
                    std::shared_ptr<task::Event> all_done) -> task::Task<> {
        Request request{"GET", std::move(target), {}, {}, {}};
        Answer r = co_await agent.perform(std::move(request));
        if (r.ok() && r->status == 200) ++answered;
        if (std::this_thread::get_id() != loop_thread) ++off_loop;
        // Counts failures as well as successes, so the wave ends even when requests fail; the
        // total of 80 answers is checked after the loop.
        if (--*left == 0) all_done->set();
      };
      for (int i = 0; i < kAtOnce; ++i) {
        task::spawn(one(agent, target, loop_thread, answered, off_loop, left, all_done));
      }
      // Holds this frame, and with it the agent that the tasks refer to, until all 40 have counted
      // down.
      co_await all_done->wait();
    }
    // An upper bound, not an exact number: a connection freed early in the first wave may already
    // serve a later request of the same wave.
    EXPECT_LE(counting.accepted(), kAtOnce);
    const int after_waves = counting.accepted();
    for (int i = 0; i < 10; ++i) {
      Request request{"GET", target, {}, {}, {}};
      Answer r = co_await agent.perform(std::move(request));
      CO_ASSERT_TRUE(r.ok()) << r.error().message;
    }
    EXPECT_EQ(counting.accepted(), after_waves)
        << "one after another, requests take idle connections";
    EXPECT_EQ(agent.connectionsOpened() - opened_before, static_cast<std::size_t>(after_waves));
  });
  EXPECT_EQ(answered, 2 * kAtOnce);
  EXPECT_EQ(off_loop, 0);
}

// A peer that accepts and never answers: the scope's cancellation or the time-out ends the
// request, and the multi handle goes on serving others.
TEST_F(AgentTest, CancellationAndTimeOutEndARequestInFlight) {
  testsupport::TcpProxy silent(0);
  const std::string hanging = url(silent.port(), "/server");
  testsupport::runLoop([&]() -> task::Task<> {
    Agent agent(trusted_);
    auto scope = task::Scope::root();
    // The closure's copy of the scope acts on the same cancellation as the one given to perform,
    // so cancelling here ends that request.
    auto cancel_soon = [scope]() -> task::Task<> {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                  std::chrono::milliseconds(200));
      co_await t.async_wait(boost::asio::use_awaitable);
      scope.cancel();
    };
    task::spawn(cancel_soon());
    Request request{"GET", hanging, {}, {}, {}};
    Answer cancelled = co_await agent.perform(std::move(request), scope);
    CO_ASSERT_FALSE(cancelled.ok());
    EXPECT_TRUE(cancelled.error().is(httpclient::ErrCancelled));
    EXPECT_EQ(cancelled.error().message, "Get \"" + hanging + "\": context canceled");

    Request again{"GET", hanging, {}, {}, {}};
    // The agent is unchanged but the scope is already cancelled, so this call reports the
    // cancellation without waiting for the silent peer.
    Answer at_once = co_await agent.perform(std::move(again), scope);
    EXPECT_TRUE(!at_once.ok() && at_once.error().is(httpclient::ErrCancelled))
        << "a cancelled scope sends nothing";

    Settings quick = trusted_;
    quick.timeout = std::chrono::milliseconds(300);
    Request slow{"GET", hanging, {}, {}, {}};
    // A second agent carries the 300 ms limit, which leaves the first with its 20 s for the final
    // request.
    Agent impatient(quick);
    Answer timed_out = co_await impatient.perform(std::move(slow), task::Scope::root());
    CO_ASSERT_FALSE(timed_out.ok());
    EXPECT_FALSE(timed_out.error().is(httpclient::ErrCancelled)) << timed_out.error().message;

    Request fine{"GET", url("/server"), {}, {}, {}};
    // The agent whose request was cancelled is used again with a new scope, to show that the
    // cancellation left it working.
    Answer answered = co_await agent.perform(std::move(fine), task::Scope::root());
    CO_ASSERT_TRUE(answered.ok()) << answered.error().message;
    EXPECT_EQ(answered->body, "authorization server\n");
  });
}

}  // namespace
