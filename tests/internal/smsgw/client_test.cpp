#include "internal/smsgw/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>
#include <vector>

#include "internal/smsgw/detail/rest.hpp"
#include "tests/support/keygen/keygen.hpp"
#include "tests/support/loop/loop.hpp"
#include "tools/smsgateway/smsgateway.hpp"
#include "tools/smsgateway/test_account.hpp"

namespace {

using namespace std::chrono_literals;

using namespace smsgateway::testaccount;

// The gateway stand-in with one account, and the requests it saw (its log on standard error).
class SmsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    smsgateway::Options o;
    o.ca_out = (dir_.path() / "ca.pem").string();
    o.log_requests = true;
    auto s = smsgateway::Server::start(o);
    ASSERT_TRUE(s.ok()) << s.error().message;
    server_ = std::move(*s);
    server_->setAccounts({smsgateway::testaccount::account()});
    settings_.base_url = server_->baseURL() + "/";  // a trailing slash is no part of the paths
    settings_.ca_file = server_->caFile();
    settings_.pause = 50ms;
  }

  static smsgw::Client account(std::string from = kFrom, std::string token = kToken) {
    smsgw::Client c;
    c.Sid = kSid;
    c.Key = kKey;
    c.Token = std::move(token);
    c.FromNumber = std::move(from);
    c.Name = "Main";
    return c;
  }

  // Runs `body` on the loop and returns the gateway's request lines ("POST .../Messages.json").
  template <class F>
  std::vector<std::string> requestsDuring(F&& body) {
    testing::internal::CaptureStderr();
    testsupport::runLoop(std::forward<F>(body));
    std::string log = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    const std::string prefix = "smsgateway: ";
    for (std::size_t at = log.find(prefix); at != std::string::npos;
         at = log.find(prefix, at + 1)) {
      std::size_t end = log.find('\n', at);
      std::string line = log.substr(at + prefix.size(), end - at - prefix.size());
      auto account_path = std::string("/2010-04-01/Accounts/") + kSid;
      if (auto p = line.find(account_path); p != std::string::npos)
        line.erase(p, account_path.size());
      lines.push_back(line);
    }
    return lines;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<smsgateway::Server> server_;
  smsgw::Settings settings_;
};

TEST_F(SmsClient, ConnectAcceptsOnlyAListedNumberInService) {
  struct Case {
    const char* name;
    std::string from;
    std::string listed_status;  // set on kFrom before connecting; empty: left alone
    std::string token;
    std::string error;  // empty: connects
  };
  const Case cases[] = {
      {"in-use", kFrom, "in-use", kToken, ""},
      {"In-Use", kFrom, "In-Use", kToken, ""},
      {"ACTIVE", kFrom, "ACTIVE", kToken, ""},
      {"aCtIvE", kFrom, "aCtIvE", kToken, ""},
      {"inactive", kInactive, "", kToken, "phone number inactive"},
      {"in use, without the hyphen", kFrom, "in use", kToken, "phone number inactive"},
      {"not the account's", "+15005550099", "", kToken,
       std::string("phone number +15005550099 is not listed by the account ") + kSid},
      {"wrong secret", kFrom, "in-use", "wrong", "get phone number: 20003: "},
  };
  testsupport::runLoop([&]() -> task::Task<> {
    for (const auto& c : cases) {
      if (!c.listed_status.empty()) server_->setNumberStatus(kFrom, c.listed_status);
      auto client = account(c.from, c.token);
      EXPECT_EQ(client.GetPhoneSid(), "") << c.name;
      auto st = co_await client.Connect(settings_);
      if (c.error.empty()) {
        EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message;
        EXPECT_EQ(client.GetPhoneSid(), "PN1") << c.name;
        EXPECT_EQ(client.status(), c.listed_status) << c.name;
        continue;
      }
      CO_ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message.substr(0, c.error.size()), c.error) << c.name;
      EXPECT_EQ(st.error().message.find(c.token), std::string::npos)
          << "the secret is never in a text";
      EXPECT_EQ(client.GetPhoneSid(), "") << c.name;
      // The REST client stays built: a send goes out (and is refused by the gateway).
      auto sent = co_await client.SendMessage(kTo, "x");
      EXPECT_TRUE(sent.ok() || sent.error().message.rfind("client Main Send Message: ", 0) == 0)
          << c.name << ": " << sent.error().message;
    }
  });
}

TEST_F(SmsClient, SendsByCreateAndFetchAndReportsEachStepsFailure) {
  struct Case {
    const char* name;
    smsgateway::Faults faults;
    std::string to;
    std::string error;  // the start of the error; empty: sent
    std::vector<std::string> requests;
    bool recorded;  // the gateway holds the message afterwards
  };
  const std::string body = "Alert 4711: pump & valve = 100% überlastet";
  const Case cases[] = {
      {"sent", {}, kTo, "", {"POST /Messages.json", "GET /Messages/SM"}, true},
      {"create refused",
       {.create_status = 400},
       kTo,
       "client Main Send Message: 21610: ",
       {"POST /Messages.json"},
       false},
      {"invalid To", {}, "12", "client Main Send Message: 21211: ", {"POST /Messages.json"}, false},
      {"fetch fails after the create",
       {.fetch_status = 503},
       kTo,
       "client Main Sent Message: 20503: ",
       {"POST /Messages.json", "GET /Messages/SM"},
       true},
  };
  for (const auto& c : cases) {
    server_->setFaults(c.faults);
    const std::size_t before = server_->messages().size();
    auto client = account();
    std::optional<errors::Status> sent;
    auto seen = requestsDuring([&]() -> task::Task<> {
      auto st = co_await client.Connect(settings_);
      CO_ASSERT_TRUE(st.ok()) << st.error().message;
      sent.emplace(co_await client.SendMessage(c.to, body));
    });
    ASSERT_TRUE(sent.has_value()) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(sent->ok()) << c.name << ": " << sent->error().message;
    } else {
      ASSERT_FALSE(sent->ok()) << c.name;
      EXPECT_EQ(sent->error().message.substr(0, c.error.size()), c.error)
          << c.name << ": " << sent->error().message;
    }
    ASSERT_GE(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen.front().rfind("GET /IncomingPhoneNumbers.json", 0), 0u) << seen.front();
    seen.erase(seen.begin());
    ASSERT_EQ(seen.size(), c.requests.size()) << c.name;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].rfind(c.requests[i], 0), 0u) << c.name << ": " << seen[i];
    }
    auto messages = server_->messages();
    ASSERT_EQ(messages.size(), before + (c.recorded ? 1 : 0)) << c.name;
    if (c.recorded) {
      EXPECT_EQ(messages.back().from, kFrom);
      EXPECT_EQ(messages.back().to, c.to);
      EXPECT_EQ(messages.back().body, body) << "the form carries the text unchanged";
    }
  }
}

TEST_F(SmsClient, SendBeforeConnectMakesNoRequest) {
  std::optional<errors::Status> sent;
  auto seen = requestsDuring([&]() -> task::Task<> {
    auto client = account();
    sent.emplace(co_await client.SendMessage(kTo, "x"));
  });
  ASSERT_TRUE(sent.has_value());
  ASSERT_FALSE(sent->ok());
  EXPECT_EQ(sent->error().message, "client rest api not set up");
  EXPECT_TRUE(seen.empty());
}

// Many sends in their pause hold no thread: the loop keeps ticking, and a cancelled scope ends a
// send in its pause at once.
TEST_F(SmsClient, ThePauseIsATimerOnTheLoop) {
  settings_.pause = 400ms;
  testsupport::runLoop([&]() -> task::Task<> {
    auto client = account();
    auto st = co_await client.Connect(settings_);
    CO_ASSERT_TRUE(st.ok()) << st.error().message;
    constexpr int kSends = 20;
    auto left = std::make_shared<int>(kSends);
    auto done = std::make_shared<task::Event>();
    int failed = 0;
    // Without captures: the closure is gone before the send completes, its parameters are not.
    auto one = [](const smsgw::Client& client, int& failed, std::shared_ptr<int> left,
                  std::shared_ptr<task::Event> done) -> task::Task<> {
      auto sent = co_await client.SendMessage(kTo, "paused");
      if (!sent.ok()) ++failed;
      if (--*left == 0) done->set();
    };
    for (int i = 0; i < kSends; ++i) task::spawn("test", one(client, failed, left, done));
    // The worst gap of a 10 ms ticker while the sends wait: a pause that held the loop would
    // stretch one gap to the whole pause.
    auto worst = task::Clock::duration::zero();
    auto ex = co_await boost::asio::this_coro::executor;
    auto last = task::Clock::now();
    while (!done->is_set()) {
      boost::asio::steady_timer tick(ex, 10ms);
      co_await tick.async_wait(boost::asio::use_awaitable);
      worst = std::max(worst, task::Clock::now() - last);
      last = task::Clock::now();
    }
    EXPECT_EQ(failed, 0);
    EXPECT_LT(worst, settings_.pause) << "the loop ran on while every send waited";

    auto scope = task::Scope::root();
    auto cancel_soon = [scope]() -> task::Task<> {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 100ms);
      co_await t.async_wait(boost::asio::use_awaitable);
      scope.cancel();
    };
    settings_.pause = std::chrono::hours(1);
    auto patient = account();
    st = co_await patient.Connect(settings_);
    CO_ASSERT_TRUE(st.ok()) << st.error().message;
    task::spawn("test", cancel_soon());
    auto cancelled = co_await patient.SendMessage(kTo, "never fetched", scope);
    CO_ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error().message, "client Main Sent Message: context canceled");
  });
}

TEST(SmsReply, DecodesKeysInAnyLetterCase) {
  struct Case {
    const char* payload;
    smsgw::SMSReplyMessage want;
    bool ok;
  };
  const Case cases[] = {
      {R"({"From":"+491511","To":"+15005550006","Body":"123456"})",
       {"+491511", "+15005550006", "123456"},
       true},
      {R"({"from":"+491511","to":"+1500","body":"Stop"})", {"+491511", "+1500", "Stop"}, true},
      {R"({"FROM":"+491511","bOdY":" yes ","MessageSid":"SM1"})", {"+491511", "", " yes "}, true},
      {R"({})", {}, true},
      {R"(["From"])", {}, false},
      {R"({"From": 491511})", {}, false},
      {R"({"From":"+49")", {}, false},
  };
  for (const auto& c : cases) {
    auto m = smsgw::decodeReply(c.payload);
    ASSERT_EQ(m.ok(), c.ok) << c.payload;
    if (!c.ok) continue;
    EXPECT_EQ(m->From, c.want.From) << c.payload;
    EXPECT_EQ(m->To, c.want.To) << c.payload;
    EXPECT_EQ(m->Body, c.want.Body) << c.payload;
  }
}

TEST(SmsGatewayAnswers, ErrorsCarryTheGatewaysCodeAndMessage) {
  struct Case {
    const char* body;
    const char* message;
    const char* code;
  };
  const Case cases[] = {
      {R"({"code": 21211, "message": "The 'To' number 12 is not a valid phone number.", "status": 400})",
       "21211: The 'To' number 12 is not a valid phone number.", "21211"},
      {R"({"message": "Bad things"})", "Bad things", ""},
      {"<html>Bad Gateway</html>", "502 Bad Gateway", ""},
      {R"({"code": "x", "message": "typed wrongly"})", "502 Bad Gateway", ""},
      {"", "502 Bad Gateway", ""},
  };
  for (const auto& c : cases) {
    auto e = smsgw::detail::answerError("502 Bad Gateway", c.body);
    EXPECT_EQ(e.message, c.message) << c.body;
    EXPECT_EQ(e.code, c.code) << c.body;
  }
  EXPECT_EQ(smsgw::detail::urlEncode("+49 151/ä&="), "%2B49%20151%2F%C3%A4%26%3D");

  struct SidCase {
    const char* body;
    const char* sid;  // nullptr: an error
  };
  const SidCase sids[] = {
      {R"({"account_sid":"AC1","subresource_uris":{"sid":"inner"},"sid":"SM1","x":[{"sid":"SM9"}]})",
       "SM1"},
      {R"({"sid":"SM2"})", "SM2"},
      {R"({"account_sid":"AC1"})", nullptr},
      {R"(["sid","SM3"])", nullptr},
      {R"({"sid":"SM4")", nullptr},
      {R"({"sid": 4})", nullptr},
  };
  for (const auto& c : sids) {
    auto sid = smsgw::detail::decodeMessageSid(c.body);
    ASSERT_EQ(sid.ok(), c.sid != nullptr) << c.body;
    if (c.sid != nullptr) {
      EXPECT_EQ(*sid, c.sid) << c.body;
    }
  }
}

TEST(SmsGatewayAnswers, DeliveryFieldsAndDatesAsTheGatewayWritesThem) {
  using namespace std::chrono;
  struct DateCase {
    const char* text;
    std::optional<sys_seconds> want;
  };
  const DateCase dates[] = {
      {"Mon, 04 Jan 2027 14:00:05 +0000", sys_days(2027y / January / 4) + 14h + 5s},
      {"Mon, 04 Jan 2027 14:00:05 +0130", sys_days(2027y / January / 4) + 12h + 30min + 5s},
      {"Sun, 03 Jan 2027 23:30:00 -0100", sys_days(2027y / January / 4) + 30min},
      {"Mon, 31 Feb 2027 14:00:05 +0000", std::nullopt},
      {"Mon, 04 Jax 2027 14:00:05 +0000", std::nullopt},
      {"Mon, 4 Jan 2027 14:00:05 +0000", std::nullopt},
      {"2027-01-04T14:00:05Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : dates) {
    auto at = smsgw::detail::parseDate(c.text);
    ASSERT_EQ(at.has_value(), c.want.has_value()) << c.text;
    if (c.want) {
      EXPECT_EQ(*at, *c.want) << c.text;
    }
  }

  struct DeliveryCase {
    const char* body;
    const char* status;  // nullptr: an error
    std::int64_t code;
    bool final;
  };
  const DeliveryCase deliveries[] = {
      {R"({"sid":"SM1","status":"queued","error_code":null,"error_message":null,)"
       R"("date_updated":"Mon, 04 Jan 2027 14:00:05 +0000"})",
       "queued", 0, false},
      {R"({"status":"undelivered","error_code":30003,"error_message":"Unreachable destination handset"})",
       "undelivered", 30003, true},
      {R"({"status":"failed","error_code":"30007"})", "failed", 30007, true},
      {R"({"status":"delivered"})", "delivered", 0, true},
      {R"({"sid":"SM1"})", nullptr, 0, false},
      {R"([1])", nullptr, 0, false},
  };
  for (const auto& c : deliveries) {
    auto d = smsgw::detail::decodeDelivery(c.body);
    ASSERT_EQ(d.ok(), c.status != nullptr) << c.body;
    if (c.status == nullptr) continue;
    EXPECT_EQ(d->status, c.status) << c.body;
    EXPECT_EQ(d->error_code, c.code) << c.body;
    EXPECT_EQ(d->final(), c.final) << c.body;
  }
  auto first = smsgw::detail::decodeDelivery(deliveries[0].body);
  ASSERT_TRUE(first.ok() && first->updated);
  EXPECT_EQ(*first->updated, sys_days(2027y / January / 4) + 14h + 5s);
}

}  // namespace
