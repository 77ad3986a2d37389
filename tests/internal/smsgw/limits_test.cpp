// The gateway's limits: the line of an account's requests (its order and back-off as tables, its
// waiting coroutines on the loop) and sends against the stand-in at its limits over HTTPS.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/httpclient/multi.hpp"
#include "internal/smsgw/client.hpp"
#include "internal/smsgw/line.hpp"
#include "tests/support/keygen/keygen.hpp"
#include "tests/support/loop/loop.hpp"
#include "tools/smsgateway/smsgateway.hpp"
#include "tools/smsgateway/test_account.hpp"

namespace {

using namespace std::chrono_literals;
using smsgw::Lane;
using namespace smsgateway::testaccount;

TEST(GatewayLine, LanesGoInOrderAndEachLaneInOrderOfArrival) {
  struct Arrival {
    Lane lane;
    std::uint64_t id;
  };
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<Arrival> arrivals;    // in this order; the first `limit` take their slots at once
    std::vector<std::uint64_t> next;  // who goes as each slot frees, in turn
  };
  const Case cases[] = {
      {"one lane: first come, first served",
       1,
       {{Lane::page, 1}, {Lane::page, 2}, {Lane::page, 3}, {Lane::page, 4}},
       {2, 3, 4}},
      {"answers, critical pages, pages, polls",
       1,
       {{Lane::page, 1},
        {Lane::poll, 2},
        {Lane::page, 3},
        {Lane::critical_page, 4},
        {Lane::answer, 5},
        {Lane::critical_page, 6},
        {Lane::answer, 7}},
       {5, 7, 4, 6, 3, 2}},
      {"a wider line",
       3,
       {{Lane::poll, 1}, {Lane::poll, 2}, {Lane::page, 3}, {Lane::poll, 4}, {Lane::answer, 5}},
       {5, 4}},
  };
  for (const auto& c : cases) {
    smsgw::detail::LineOrder order(c.limit);
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
      EXPECT_EQ(order.arrive(c.arrivals[i].lane, c.arrivals[i].id), i < c.limit)
          << c.name << ": arrival " << i;
    }
    EXPECT_EQ(order.inFlight(), c.limit) << c.name;
    std::vector<std::uint64_t> went;
    while (auto next = order.release()) went.push_back(*next);
    EXPECT_EQ(went, c.next) << c.name;
    EXPECT_EQ(order.waiting(), 0u) << c.name;
    for (std::size_t i = 1; i < c.limit; ++i) EXPECT_FALSE(order.release()) << c.name;
    EXPECT_EQ(order.inFlight(), 0u) << c.name;
  }

  // Nobody jumps the line: a slot freed while requests wait goes to the first of them, and one
  // arriving meanwhile waits even though a slot looks free for an instant.
  smsgw::detail::LineOrder order(1);
  EXPECT_TRUE(order.arrive(Lane::page, 1));
  EXPECT_FALSE(order.arrive(Lane::page, 2));
  EXPECT_FALSE(order.arrive(Lane::page, 3));
  EXPECT_TRUE(order.leave(2));
  EXPECT_FALSE(order.leave(2));
  EXPECT_EQ(order.release(), std::optional<std::uint64_t>(3));
  EXPECT_FALSE(order.arrive(Lane::answer, 4));
  EXPECT_EQ(order.drain(), std::deque<std::uint64_t>{4});
}

TEST(GatewayBackoff, DoublesToEightSecondsWithJitterRetryAfterAndTheDeadline) {
  const auto now = std::chrono::steady_clock::time_point{} + 1h;
  struct Case {
    int retry;
    double jitter;
    std::optional<std::chrono::milliseconds> retry_after;
    std::chrono::milliseconds left;  // until the deadline
    std::optional<std::chrono::milliseconds> wait;
  };
  const Case cases[] = {
      {1, 1.0, std::nullopt, 2min, 250ms},
      {2, 1.0, std::nullopt, 2min, 500ms},
      {3, 1.0, std::nullopt, 2min, 1000ms},
      {4, 1.0, std::nullopt, 2min, 2000ms},
      {5, 1.0, std::nullopt, 2min, 4000ms},
      {6, 1.0, std::nullopt, 2min, 8000ms},
      {7, 1.0, std::nullopt, 2min, 8000ms},
      {60, 1.0, std::nullopt, 2min, 8000ms},
      // The jitter takes up to half of it off.
      {1, 0.0, std::nullopt, 2min, 125ms},
      {3, 0.5, std::nullopt, 2min, 750ms},
      {9, 0.0, std::nullopt, 2min, 4000ms},
      // The gateway's Retry-After when it is longer.
      {1, 1.0, 1000ms, 2min, 1000ms},
      {7, 1.0, 1000ms, 2min, 8000ms},
      {2, 0.0, 0ms, 2min, 250ms},
      // A try that would start after the deadline is none.
      {1, 1.0, std::nullopt, 250ms, 250ms},
      {1, 1.0, std::nullopt, 249ms, std::nullopt},
      {6, 1.0, std::nullopt, 7s, std::nullopt},
      {1, 1.0, 10s, 5s, std::nullopt},
      {1, 1.0, std::nullopt, -1s, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(smsgw::detail::retryDelay(c.retry, c.jitter, c.retry_after, now, now + c.left),
              c.wait)
        << "retry " << c.retry << ", jitter " << c.jitter << ", left " << c.left.count() << " ms";
  }
  const std::pair<const char*, std::optional<std::chrono::milliseconds>> headers[] = {
      {"1", 1s},
      {" 120 ", 120s},
      {"0", 0s},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}};
  for (const auto& [text, want] : headers)
    EXPECT_EQ(smsgw::detail::parseRetryAfter(text), want) << text;
}

// Waiting coroutines: a cancelled one leaves at once, a closed line drops those waiting and lets
// none wait until it opens again, and a slot goes on in the line's order.
TEST(GatewayLine, WaitersLeaveWhenCancelledOrDroppedAndSlotsGoOnInOrder) {
  testsupport::runLoop([]() -> task::Task<> {
    smsgw::Line line(1);
    auto first = co_await line.take(Lane::poll, std::nullopt);
    CO_ASSERT_TRUE(first.ok());
    std::vector<std::string> ended;
    auto wait = [](smsgw::Line& line, Lane lane, std::optional<task::Scope> scope,
                   std::vector<std::string>& ended, std::string name) -> task::Task<> {
      auto slot = co_await line.take(lane, std::move(scope));
      ended.push_back(name + (slot.ok() ? ": went" : ": " + slot.error().message));
    };
    auto scope = task::Scope::root();
    task::spawn("test", wait(line, Lane::page, std::nullopt, ended, "page"));
    task::spawn("test", wait(line, Lane::page, scope, ended, "cancelled page"));
    task::spawn("test", wait(line, Lane::answer, std::nullopt, ended, "answer"));
    co_await task::sleep(task::Scope::root(), 20ms);
    EXPECT_EQ(line.figures().waiting, 3u);
    scope.cancel();
    co_await task::sleep(task::Scope::root(), 20ms);
    EXPECT_EQ(ended, std::vector<std::string>{"cancelled page: context canceled"});
    EXPECT_EQ(line.figures().waiting, 2u);
    first->release();  // the answer goes first and holds the slot until its task ends
    co_await task::sleep(task::Scope::root(), 20ms);
    EXPECT_EQ(ended, (std::vector<std::string>{"cancelled page: context canceled", "answer: went",
                                               "page: went"}))
        << "the answer first, the page once the answer let go";

    auto held = co_await line.take(Lane::answer, std::nullopt);
    CO_ASSERT_TRUE(held.ok());
    task::spawn("test", wait(line, Lane::page, std::nullopt, ended, "dropped page"));
    co_await task::sleep(task::Scope::root(), 20ms);
    line.close();
    co_await task::sleep(task::Scope::root(), 20ms);
    EXPECT_EQ(ended.back(), "dropped page: " + smsgw::ErrDropped.message);
    auto refused = co_await line.take(Lane::answer, std::nullopt);
    CO_ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is(smsgw::ErrDropped)) << "a closed line lets nobody wait";
    held->release();
    auto free = co_await line.take(Lane::poll, std::nullopt);
    EXPECT_TRUE(free.ok()) << "a free slot is taken while the line is closed: nobody waits";
    free->release();
    line.open();
    const auto figures = line.figures();
    EXPECT_EQ(figures.in_flight, 0u);
    EXPECT_EQ(figures.waiting, 0u);
    EXPECT_EQ(figures.peak_in_flight, 1u);
  });
}

// The stand-in with the test account, and a client's settings for it.
class GatewayLimits : public ::testing::Test {
 public:
  void SetUp() override {
    smsgateway::Options o;
    o.ca_out = (dir_.path() / "ca.pem").string();
    auto s = smsgateway::Server::start(o);
    ASSERT_TRUE(s.ok()) << s.error().message;
    server_ = std::move(*s);
    server_->setAccounts({account()});
    settings_.base_url = server_->baseURL();
    settings_.ca_file = server_->caFile();
    settings_.pause = 10ms;
    settings_.line = line_;
  }

  // Sends `texts` texts at once in `lane` ("text 0", "text 1", ...) and returns the failures.
  std::vector<std::string> burst(int texts, Lane lane) {
    std::vector<std::string> failures;
    testsupport::runLoop(
        [&]() -> task::Task<> {
          auto c = client("Main");
          auto st = co_await c.Connect(settings_);
          CO_ASSERT_TRUE(st.ok()) << st.error().message;
          auto left = std::make_shared<int>(texts);
          auto done = std::make_shared<task::Event>();
          auto one = [](const smsgw::Client& c, int i, Lane lane,
                        std::vector<std::string>& failures, std::shared_ptr<int> left,
                        std::shared_ptr<task::Event> done) -> task::Task<> {
            smsgw::SendOptions options;
            options.lane = lane;
            auto scope = task::Scope::root();
            auto sent = co_await c.SendText(kTo, "text " + std::to_string(i), options, scope);
            if (!sent.ok()) failures.push_back(sent.error().message);
            if (sent.ok() && !sent->fetched.ok()) failures.push_back(sent->fetched.error().message);
            if (--*left == 0) done->set();
          };
          for (int i = 0; i < texts; ++i)
            task::spawn("test", one(c, i, lane, failures, left, done));
          co_await done->wait();
        },
        120s);
    return failures;
  }

  // Connects a client and sends one text; the loop goes on for `linger` after it. Nothing: the
  // connect failed (and the test with it).
  std::optional<errors::Result<smsgw::Sent>> sendOne(std::string body, smsgw::SendOptions options,
                                                     std::chrono::milliseconds linger = {}) {
    std::optional<errors::Result<smsgw::Sent>> sent;
    testsupport::runLoop([&]() -> task::Task<> {
      auto c = client("Main");
      auto st = co_await c.Connect(settings_);
      CO_ASSERT_TRUE(st.ok()) << st.error().message;
      auto scope = task::Scope::root();
      sent.emplace(co_await c.SendText(kTo, body, options, scope));
      if (linger.count() > 0) co_await task::sleep(task::Scope::root(), linger);
    });
    return sent;
  }

  // How many messages the stand-in recorded with each body.
  std::map<std::string, int> bodies() const {
    std::map<std::string, int> seen;
    for (const auto& m : server_->messages()) ++seen[m.body];
    return seen;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<smsgateway::Server> server_;
  std::shared_ptr<smsgw::Line> line_ = std::make_shared<smsgw::Line>(8);
  smsgw::Settings settings_;
};

// A burst of texts from a client whose own limit (8) is above the gateway's (3): every text is
// created exactly once, the 429s are tried again, and never more than the client's limit are in
// flight.
TEST_F(GatewayLimits, ABurstAboveTheGatewaysLimitCreatesEveryTextOnce) {
  auto limits = server_->limits();
  limits.concurrency = 3;
  server_->setLimits(limits);
  smsgateway::Faults slow;
  slow.delay = 50ms;  // each request holds its place at the gateway for a while
  server_->setFaults(slow);
  constexpr int kTexts = 30;
  const auto failures = burst(kTexts, Lane::critical_page);
  EXPECT_TRUE(failures.empty()) << failures.front();
  const auto seen = bodies();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kTexts));
  for (const auto& [body, n] : seen) EXPECT_EQ(n, 1) << body;
  const auto load = server_->load(kSid);
  EXPECT_GT(load.refused, 0u) << "the gateway's limit was met";
  EXPECT_LE(load.peak, 3);
  const auto figures = line_->figures();
  EXPECT_EQ(figures.retries_too_many_requests, load.refused) << "every 429 was tried again";
  EXPECT_EQ(figures.retries_connect, 0u);
  EXPECT_LE(figures.peak_in_flight, 8u);
  EXPECT_EQ(figures.peak_in_flight, 8u) << "the burst filled the client's own limit";
  EXPECT_EQ(figures.in_flight, 0u);
  EXPECT_EQ(figures.waiting, 0u);
}

// Against a gateway without a limit, the client's own limit is what the gateway sees at most.
TEST_F(GatewayLimits, TheGatewaySeesNoMoreRequestsAtOnceThanTheClientsLimit) {
  line_ = std::make_shared<smsgw::Line>(4);
  settings_.line = line_;
  auto limits = server_->limits();
  limits.concurrency = 0;
  server_->setLimits(limits);
  smsgateway::Faults slow;
  slow.delay = 50ms;
  server_->setFaults(slow);
  const auto failures = burst(20, Lane::page);
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(server_->messages().size(), 20u);
  EXPECT_EQ(server_->load(kSid).peak, 4);
  EXPECT_EQ(line_->figures().retries_too_many_requests, 0u);
}

// A gateway that answers every create 429 ("Retry-After: 1"): the create is tried again a second
// apart, never sooner, until the text's deadline, and then fails with the gateway's error. Without
// the Retry-After, the back-off would have tried 4 times within the 2.5 s.
TEST_F(GatewayLimits, RetryAfterIsHonouredUntilTheTextsDeadline) {
  settings_.retry_for = 2500ms;
  smsgateway::Faults throttled;
  throttled.create_status = 429;
  server_->setFaults(throttled);
  smsgw::SendOptions options;
  options.requested = task::Clock::now();
  const auto sent = sendOne("throttled", options);
  ASSERT_TRUE(sent.has_value());
  ASSERT_FALSE(sent->ok());
  EXPECT_EQ(sent->error().message.rfind("client Main Send Message: 20429: ", 0), 0u)
      << sent->error().message;
  const auto tries = line_->figures().retries_too_many_requests + 1;
  EXPECT_GE(tries, 2u);
  EXPECT_LE(tries, 3u) << "tries a second apart within 2.5 s";
  EXPECT_TRUE(server_->messages().empty());
}

// A create that reached the gateway and whose answer does not come within the client's time-out:
// the gateway has the text, and the client does not send it again.
TEST_F(GatewayLimits, ACreateWrittenAndNotAnsweredIsNotSentAgain) {
  settings_.timeout = 300ms;
  smsgateway::Faults hold;
  hold.create_hold = 1500ms;
  server_->setFaults(hold);
  // Lingering past the hold: a second create would have been recorded by then.
  const auto sent = sendOne("held", {}, 1800ms);
  ASSERT_TRUE(sent.has_value());
  ASSERT_FALSE(sent->ok());
  EXPECT_EQ(sent->error().message.rfind("client Main Send Message: Post \"", 0), 0u)
      << sent->error().message;
  EXPECT_EQ(bodies(), (std::map<std::string, int>{{"held", 1}}));
  EXPECT_EQ(line_->figures().retries_connect + line_->figures().retries_too_many_requests, 0u);
}

// The gateway goes away after Connect (its idle connection closes with it) and listens again a
// little later on the same port: the create, refused at connecting, is tried again and goes out
// once.
TEST_F(GatewayLimits, AConnectionRefusedIsTriedAgainUntilTheGatewayListens) {
  std::optional<errors::Result<smsgw::Sent>> sent;
  const auto port = server_->port();
  testsupport::runLoop([&]() -> task::Task<> {
    auto c = client("Main");
    auto st = co_await c.Connect(settings_);
    CO_ASSERT_TRUE(st.ok()) << st.error().message;
    server_.reset();
    auto restart = [](GatewayLimits& t, unsigned short port) -> task::Task<> {
      co_await task::sleep(task::Scope::root(), 700ms);
      smsgateway::Options o;
      o.ca_out = (t.dir_.path() / "ca.pem").string();
      o.listen = "127.0.0.1:" + std::to_string(port);
      auto s = smsgateway::Server::start(o);
      EXPECT_TRUE(s.ok()) << s.error().message;
      if (!s.ok()) co_return;
      t.server_ = std::move(*s);
      t.server_->setAccounts({account()});
    };
    task::spawn("test", restart(*this, port));
    smsgw::SendOptions options;
    auto scope = task::Scope::root();
    sent.emplace(co_await c.SendText(kTo, "after the restart", options, scope));
  });
  ASSERT_TRUE(sent.has_value());
  ASSERT_TRUE(sent->ok()) << sent->error().message;
  EXPECT_TRUE((*sent)->fetched.ok()) << (*sent)->fetched.error().message;
  ASSERT_TRUE(server_);
  EXPECT_EQ(bodies(), (std::map<std::string, int>{{"after the restart", 1}}));
  EXPECT_GT(line_->figures().retries_connect, 0u);
}

// An answer that comes while a burst of pages waits goes out next, before the pages.
TEST_F(GatewayLimits, AnAnswerIsNotHeldBehindABurstOfPages) {
  line_ = std::make_shared<smsgw::Line>(2);
  settings_.line = line_;
  smsgateway::Faults slow;
  slow.delay = 100ms;
  server_->setFaults(slow);
  constexpr int kPages = 20;
  testsupport::runLoop(
      [&]() -> task::Task<> {
        auto c = client("Main");
        auto st = co_await c.Connect(settings_);
        CO_ASSERT_TRUE(st.ok()) << st.error().message;
        auto left = std::make_shared<int>(kPages + 1);
        auto done = std::make_shared<task::Event>();
        auto one = [](const smsgw::Client& c, std::string body, Lane lane,
                      std::shared_ptr<int> left,
                      std::shared_ptr<task::Event> done) -> task::Task<> {
          smsgw::SendOptions options;
          options.lane = lane;
          auto scope = task::Scope::root();
          auto sent = co_await c.SendText(kTo, std::move(body), options, scope);
          EXPECT_TRUE(sent.ok()) << sent.error().message;
          if (--*left == 0) done->set();
        };
        for (int i = 0; i < kPages; ++i)
          task::spawn("test", one(c, "page " + std::to_string(i), Lane::page, left, done));
        co_await task::sleep(task::Scope::root(), 30ms);
        EXPECT_EQ(line_->figures().waiting, static_cast<std::size_t>(kPages - 2));
        task::spawn("test", one(c, "answer", Lane::answer, left, done));
        co_await done->wait();
      },
      120s);
  const auto messages = server_->messages();
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kPages + 1));
  std::size_t at = 0;
  while (at < messages.size() && messages[at].body != "answer") ++at;
  EXPECT_LE(at, 2u) << "created right after the two pages that were in flight when it came";
}

}  // namespace
