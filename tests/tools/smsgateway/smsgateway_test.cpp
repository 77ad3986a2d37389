#include "tools/smsgateway/smsgateway.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/httpclient/httpclient.hpp"
#include "tests/support/keygen/keygen.hpp"
#include "tools/smsgateway/rest.hpp"
#include "tools/smsgateway/test_account.hpp"

namespace {

using nlohmann::json;

using namespace smsgateway::testaccount;

constexpr const char* kOtherSid = "AC22222222222222222222222222222222";

class SmsGateway : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(smsgateway::Options o) {
    o.ca_out = (dir_.path() / "ca.pem").string();
    auto s = smsgateway::Server::start(o);
    ASSERT_TRUE(s.ok()) << s.error().message;
    server_ = std::move(*s);
    server_->setAccounts({
        smsgateway::testaccount::account(),
        {kOtherSid, "SKother", "other-secret", {{"PN3", "+4915112345678", "in-use"}}},
    });
    settings_.ca_file = server_->caFile();
  }

  httpclient::Response call(std::string method, const std::string& path, std::string body = {},
                            std::optional<httpclient::BasicAuth> auth = httpclient::BasicAuth{
                                kKey, kToken}) {
    httpclient::Request r;
    r.method = std::move(method);
    r.url = server_->baseURL() + path;
    r.body = std::move(body);
    r.basic_auth = std::move(auth);
    if (r.method == "POST")
      r.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    auto res = httpclient::perform(r, settings_);
    EXPECT_TRUE(res.ok()) << res.error().message;
    return res.ok() ? *res : httpclient::Response{};
  }

  static std::string account(const char* sid = kSid) {
    return std::string("/2010-04-01/Accounts/") + sid;
  }

  json send(const std::string& form) {
    auto r = call("POST", account() + "/Messages.json", form);
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  json fetch(const std::string& sid) {
    auto r = call("GET", account() + "/Messages/" + sid + ".json");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  json control(const std::string& path, const std::string& body, int status = 200) {
    auto r = call("POST", path, body, std::nullopt);
    EXPECT_EQ(r.status, status) << path << " " << body << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  testsupport::TempDir dir_;
  std::unique_ptr<smsgateway::Server> server_;
  httpclient::Settings settings_;
};

TEST_F(SmsGateway, ListsOnlyTheNumbersTheAccountOwns) {
  struct Case {
    const char* query;
    std::vector<std::string> sids;
  };
  const Case cases[] = {
      {"?PhoneNumber=%2B15005550006", {"PN1"}},
      {"?PhoneNumber=+15005550006", {"PN1"}},  // an unencoded "+" arrives as a blank
      {"?PhoneNumber=%2B15005550001", {"PN2"}},
      {"?PhoneNumber=%2B15005550007", {}},
      {"?PhoneNumber=%2B4915112345678", {}},  // another account's number
      {"", {"PN1", "PN2"}},
  };
  for (const auto& c : cases) {
    auto r = call("GET", account() + "/IncomingPhoneNumbers.json" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    auto j = json::parse(r.body);
    EXPECT_EQ(j["page"], 0);
    EXPECT_EQ(j["page_size"], 50);
    std::vector<std::string> sids;
    for (const auto& n : j["incoming_phone_numbers"]) {
      sids.push_back(n["sid"]);
      EXPECT_EQ(n["account_sid"], kSid);
      EXPECT_EQ(n["status"], n["sid"] == "PN1" ? "in-use" : "inactive");
      EXPECT_EQ(n["phone_number"], n["sid"] == "PN1" ? kFrom : kInactive);
    }
    EXPECT_EQ(sids, c.sids) << c.query;
  }
}

TEST_F(SmsGateway, CreatesRecordsAndFetchesAMessage) {
  auto created = send("To=%2B4917612345678&From=%2B15005550006&Body=Alarm+in+hall+2%3A+code+1234");
  std::string sid = created["sid"];
  ASSERT_EQ(sid.size(), 34u);
  EXPECT_EQ(sid.substr(0, 2), "SM");
  EXPECT_EQ(created["status"], "queued");
  EXPECT_EQ(created["direction"], "outbound-api");
  EXPECT_EQ(created["to"], "+4917612345678");
  EXPECT_EQ(created["from"], kFrom);
  EXPECT_EQ(created["body"], "Alarm in hall 2: code 1234");
  EXPECT_EQ(created["account_sid"], kSid);
  EXPECT_EQ(created["uri"], account() + "/Messages/" + sid + ".json");
  EXPECT_TRUE(created["date_sent"].is_null());
  EXPECT_EQ(created["date_created"].get<std::string>().substr(26), "+0000")
      << created["date_created"];

  auto fetched = call("GET", account() + "/Messages/" + sid + ".json");
  ASSERT_EQ(fetched.status, 200) << fetched.body;
  auto f = json::parse(fetched.body);
  EXPECT_EQ(f["sid"], sid);
  EXPECT_EQ(f["status"], "delivered");
  EXPECT_EQ(f["body"], "Alarm in hall 2: code 1234");

  auto other = call("GET", account(kOtherSid) + "/Messages/" + sid + ".json", {},
                    httpclient::BasicAuth{"SKother", "other-secret"});
  EXPECT_EQ(other.status, 404) << "another account does not see the message";

  auto recorded = server_->messages();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].sid, sid);
  EXPECT_EQ(recorded[0].to, "+4917612345678");
  EXPECT_EQ(recorded[0].direction, "outbound-api");
  auto listed = json::parse(call("GET", "/control/messages", {}, std::nullopt).body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["sid"], sid);
  EXPECT_EQ(listed[0]["body"], "Alarm in hall 2: code 1234");
  EXPECT_EQ(json::parse(call("GET", "/control/messages?since=1", {}, std::nullopt).body).size(),
            0u);
}

TEST_F(SmsGateway, RefusesAsTheGatewayDoes) {
  const std::string create = account() + "/Messages.json";
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    std::optional<httpclient::BasicAuth> auth;
    int status;
    int code;
    std::string message;  // empty: not compared
  };
  const httpclient::BasicAuth good{kKey, kToken};
  const Case cases[] = {
      {"wrong token", "GET", account() + "/IncomingPhoneNumbers.json", "",
       httpclient::BasicAuth{kKey, "nope"}, 401, 20003, "Authenticate"},
      {"no credentials", "POST", create, "To=%2B4917612345678&From=%2B15005550006&Body=x",
       std::nullopt, 401, 20003, "Authenticate"},
      {"another account's SID", "GET", account(kOtherSid) + "/IncomingPhoneNumbers.json", "", good,
       401, 20003, "Authenticate"},
      {"invalid To", "POST", create, "To=12345&From=%2B15005550006&Body=x", good, 400, 21211,
       "The 'To' number 12345 is not a valid phone number."},
      {"To with an unencoded plus", "POST", create, "To=+4917612345678&From=%2B15005550006&Body=x",
       good, 400, 21211, "The 'To' number  4917612345678 is not a valid phone number."},
      {"To too short", "POST", create, "To=%2B1234567&From=%2B15005550006&Body=x", good, 400, 21211,
       ""},
      {"To missing", "POST", create, "From=%2B15005550006&Body=x", good, 400, 21604, ""},
      {"From not owned", "POST", create, "To=%2B4917612345678&From=%2B4915112345678&Body=x", good,
       400, 21606, ""},
      {"From not in service", "POST", create, "To=%2B4917612345678&From=%2B15005550001&Body=x",
       good, 400, 21606, ""},
      {"From not a number", "POST", create, "To=%2B4917612345678&From=alerts&Body=x", good, 400,
       21212, ""},
      {"Body missing", "POST", create, "To=%2B4917612345678&From=%2B15005550006", good, 400, 21602,
       "Message body is required."},
      {"unknown message", "GET", account() + "/Messages/SM00000000000000000000000000000000.json",
       "", good, 404, 20404,
       "The requested resource " + account() +
           "/Messages/SM00000000000000000000000000000000.json was not found"},
      {"unknown route", "GET", account() + "/Calls.json", "", good, 404, 20404, ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body, c.auth);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    auto j = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << c.name << ": " << r.body;
    EXPECT_EQ(j["code"], c.code) << c.name;
    EXPECT_EQ(j["status"], c.status) << c.name;
    EXPECT_EQ(j["more_info"], "https://www.twilio.com/docs/errors/" + std::to_string(c.code))
        << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(j["message"], c.message) << c.name;
    }
  }
  EXPECT_TRUE(server_->messages().empty()) << "no refused message is recorded";
}

TEST_F(SmsGateway, FaultsFailTheirKindOfRequestUntilCleared) {
  auto before = send("To=%2B4917612345678&From=%2B15005550006&Body=first");
  auto set = call("POST", "/control/faults", R"({"create_status": 500})", std::nullopt);
  ASSERT_EQ(set.status, 200) << set.body;

  auto refused = call("POST", account() + "/Messages.json",
                      "To=%2B4917612345678&From=%2B15005550006&Body=second");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(json::parse(refused.body)["code"], 20500);
  EXPECT_EQ(server_->messages().size(), 1u) << "a failed create records nothing";
  EXPECT_EQ(
      call("GET", account() + "/Messages/" + before["sid"].get<std::string>() + ".json").status,
      200)
      << "fetches still work";

  smsgateway::Faults f;
  f.fetch_status = 503;
  server_->setFaults(f);
  auto created = send("To=%2B4917612345678&From=%2B15005550006&Body=third");
  auto fetch = call("GET", account() + "/Messages/" + created["sid"].get<std::string>() + ".json");
  EXPECT_EQ(fetch.status, 503);
  EXPECT_EQ(json::parse(fetch.body)["code"], 20503);

  server_->setFaults({});
  EXPECT_EQ(
      call("GET", account() + "/Messages/" + created["sid"].get<std::string>() + ".json").status,
      200);

  auto inactive = call("POST", "/control/number",
                       R"({"phone_number": "+15005550006", "status": "inactive"})", std::nullopt);
  ASSERT_EQ(inactive.status, 200) << inactive.body;
  auto listed = json::parse(
      call("GET", account() + "/IncomingPhoneNumbers.json?PhoneNumber=%2B15005550006").body);
  ASSERT_EQ(listed["incoming_phone_numbers"].size(), 1u);
  EXPECT_EQ(listed["incoming_phone_numbers"][0]["status"], "inactive");
}

TEST_F(SmsGateway, ADelayedAnswerHoldsNoOtherConnection) {
  smsgateway::Faults f;
  f.delay = std::chrono::seconds(3);
  server_->setFaults(f);
  auto slow = std::async(std::launch::async, [this] {
    return call("GET", account() + "/IncomingPhoneNumbers.json?PhoneNumber=%2B15005550006").status;
  });
  // A second connection is answered while the first still waits out its delay.
  auto quick = call("GET", "/control/messages", {}, std::nullopt);
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the delayed answer held the other request";
  EXPECT_EQ(slow.get(), 200);
}

TEST_F(SmsGateway, AReplyGoesToTheAccountNumberThatLastWroteToThePhone) {
  send("To=%2B4917612345678&From=%2B15005550006&Body=code+1234");
  auto other = call("POST", account(kOtherSid) + "/Messages.json",
                    "To=%2B4917699999999&From=%2B4915112345678&Body=code+5678",
                    httpclient::BasicAuth{"SKother", "other-secret"});
  ASSERT_EQ(other.status, 201) << other.body;

  ASSERT_TRUE(server_->reply("+4917612345678", "1234").ok());
  auto page =
      call("POST", "/control/reply", R"({"From": "+4917699999999", "Body": "5678"})", std::nullopt);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(json::parse(page.body)["To"], "+4915112345678");

  auto recorded = server_->messages();
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[2].direction, "inbound");
  EXPECT_EQ(recorded[2].from, "+4917612345678");
  EXPECT_EQ(recorded[2].to, kFrom);
  EXPECT_EQ(recorded[2].account, kSid);
  EXPECT_EQ(recorded[3].to, "+4915112345678");
  EXPECT_EQ(recorded[3].account, kOtherSid);

  EXPECT_FALSE(server_->reply("+4917600000000", "hello").ok()) << "no account wrote to that phone";
  EXPECT_EQ(
      call("POST", "/control/reply", R"({"From": "+4917612345678", "Body": ""})", std::nullopt)
          .status,
      400);
  EXPECT_EQ(server_->messages().size(), 4u);
}

TEST(SmsGatewayAccounts, StartsFromTheExampleAccountsFile) {
  testsupport::TempDir dir;
  smsgateway::Options o;
  o.ca_out = (dir.path() / "ca.pem").string();
  o.accounts = SMSGATEWAY_EXAMPLE_ACCOUNTS;
  auto s = smsgateway::Server::start(o);
  ASSERT_TRUE(s.ok()) << s.error().message;
  httpclient::Request r;
  r.url = (*s)->baseURL() +
          "/2010-04-01/Accounts/AC0a1b2c3d4e5f60718293a4b5c6d7e8f9/IncomingPhoneNumbers.json";
  r.basic_auth = httpclient::BasicAuth{kKey, "wrong"};
  httpclient::Settings settings;
  settings.ca_file = (*s)->caFile();
  auto refused = httpclient::perform(r, settings);
  ASSERT_TRUE(refused.ok()) << refused.error().message;
  EXPECT_EQ(refused->status, 401);
  r.basic_auth =
      httpclient::BasicAuth{"SK0a1b2c3d4e5f60718293a4b5c6d7e8f9", "demo-token-not-a-secret"};
  auto listed = httpclient::perform(r, settings);
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  EXPECT_EQ(json::parse(listed->body)["incoming_phone_numbers"].size(), 2u);

  EXPECT_FALSE(smsgateway::accountsFromJson(R"({"accounts": [{"sid": "AC1"}]})").ok())
      << "key and token are required";
  EXPECT_FALSE(smsgateway::accountsFromJson("[]").ok());
}

// The stand-in at the gateway's limits, on a clock the test moves: the status of a text depends on
// the time only, so every step is looked at exactly.
class SmsGatewayAtItsLimits : public SmsGateway {
 protected:
  void SetUp() override {}

  void start(smsgateway::Options o) {
    o.clock = [this] { return kT0 + std::chrono::milliseconds(elapsed_ms_.load()); };
    SmsGateway::start(std::move(o));
  }

  void advanceTo(std::chrono::milliseconds since_start) { elapsed_ms_ = since_start.count(); }

  // A request is released just after its answer is written, so possibly after the client read it.
  bool waitForInFlight(int n) {
    for (int i = 0; i < 1000; ++i) {
      if (server_->load(kSid).in_flight == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static std::string at(std::chrono::milliseconds since_start) {
    return smsgateway::rest::rfc2822(kT0 + since_start);
  }

  json sendTo(const std::string& to, const std::string& from = "%2B15005550006") {
    return send("To=" + to + "&From=" + from + "&Body=pressure+high");
  }

  // A whole second, so that the resource's dates name the test's times exactly.
  static inline const auto kT0 =
      std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 57);
  std::atomic<long long> elapsed_ms_{0};
};

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST_F(SmsGatewayAtItsLimits, EachTextMovesToItsNumbersOutcomeAfterTheDelays) {
  smsgateway::Options o;
  o.limits.sending_for = seconds(2);
  o.limits.sent_for = seconds(3);
  o.outcomes["+4917600030003"] = *smsgateway::delivery::parseOutcome("undelivered:30003");
  o.outcomes["+4917600030007"] = *smsgateway::delivery::parseOutcome("failed:30007");
  start(o);
  // Set while it runs, for the texts created from now on.
  control("/control/outcome",
          R"({"phone_number": "+4917600030005", "status": "undelivered", "error_code": 30005})");
  control("/control/outcome",
          R"({"phone_number": "+4917600030006", "status": "undelivered", "error_code": 30006})");
  control("/control/limits", R"({"queued_ms": 1000})");

  struct Text {
    const char* to;
    const char* outcome;
    int code;
    const char* message;
  };
  const Text texts[] = {
      {"+4917612345678", "delivered", 0, ""},
      {"+4917600030003", "undelivered", 30003, "Unreachable destination handset"},
      {"+4917600030005", "undelivered", 30005, "Unknown destination handset"},
      {"+4917600030006", "undelivered", 30006, "Landline or unreachable carrier"},
      {"+4917600030007", "failed", 30007, "Message filtered"},
  };
  std::vector<std::string> sids;
  for (const auto& t : texts) {
    std::string to = t.to;
    json created = sendTo("%2B" + to.substr(1));
    EXPECT_EQ(created["status"], "queued") << t.to;
    EXPECT_TRUE(created["date_sent"].is_null()) << t.to;
    EXPECT_EQ(created["date_updated"], at(seconds(0))) << t.to;
    EXPECT_TRUE(created["error_code"].is_null()) << t.to;
    sids.push_back(created["sid"]);
  }

  // Queued 1 s, sending 2 s, sent 3 s.
  struct Step {
    seconds now;
    const char* status;  // nullptr: the text's outcome
    const char* failed;  // the status of the text that fails, where it differs
    std::optional<seconds> date_sent;
    seconds date_updated;
  };
  const Step steps[] = {
      {seconds(0), "queued", nullptr, {}, seconds(0)},
      {seconds(1), "sending", nullptr, {}, seconds(1)},
      {seconds(2), "sending", nullptr, {}, seconds(1)},
      {seconds(3), "sent", "failed", seconds(3), seconds(3)},
      {seconds(5), "sent", "failed", seconds(3), seconds(3)},
      {seconds(6), nullptr, "failed", seconds(3), seconds(6)},
      {seconds(90), nullptr, "failed", seconds(3), seconds(6)},
  };
  for (const auto& step : steps) {
    advanceTo(step.now);
    for (std::size_t i = 0; i < sids.size(); ++i) {
      const Text& t = texts[i];
      const bool fails = std::string(t.outcome) == "failed";
      const std::string expected = fails && step.failed ? step.failed
                                   : step.status        ? step.status
                                                        : t.outcome;
      const bool ended = expected == t.outcome;
      const std::string where =
          std::string(t.to) + " at " + std::to_string(step.now.count()) + " s";
      json m = fetch(sids[i]);
      EXPECT_EQ(m["status"], expected) << where;
      if (fails || !step.date_sent) {
        EXPECT_TRUE(m["date_sent"].is_null()) << where << ": " << m["date_sent"];
      } else {
        EXPECT_EQ(m["date_sent"], at(*step.date_sent)) << where;
      }
      EXPECT_EQ(m["date_updated"], at(fails && ended ? seconds(3) : step.date_updated)) << where;
      EXPECT_EQ(m["date_created"], at(seconds(0))) << where;
      if (ended && t.code != 0) {
        EXPECT_EQ(m["error_code"], t.code) << where;
        EXPECT_EQ(m["error_message"], t.message) << where;
      } else {
        EXPECT_TRUE(m["error_code"].is_null()) << where << ": " << m["error_code"];
        EXPECT_TRUE(m["error_message"].is_null()) << where;
      }
    }
  }

  // The control listing and the recorded messages carry the same.
  auto listed = json::parse(call("GET", "/control/messages", {}, std::nullopt).body);
  ASSERT_EQ(listed.size(), sids.size());
  EXPECT_EQ(listed[1]["status"], "undelivered");
  EXPECT_EQ(listed[1]["error_code"], 30003);
  EXPECT_EQ(listed[4]["date_sent"], nullptr);
  auto recorded = server_->messages();
  ASSERT_EQ(recorded.size(), sids.size());
  EXPECT_EQ(recorded[4].status, "failed");
  EXPECT_EQ(recorded[4].error_code, 30007);
  EXPECT_EQ(recorded[0].sent, kT0 + seconds(3));

  // Cleared at run time: the next text to that number is delivered, the earlier one stays failed.
  control("/control/outcome", R"({"phone_number": "+4917600030007", "status": "delivered"})");
  control("/control/limits", R"({"queued_ms": 0, "sending_ms": 0, "sent_ms": 0})");
  json again = sendTo("%2B4917600030007");
  EXPECT_EQ(fetch(again["sid"])["status"], "delivered");
  EXPECT_EQ(fetch(sids[4])["status"], "failed");

  control("/control/outcome", R"({"phone_number": "+4917600030007", "status": "failed"})", 400);
  control("/control/outcome",
          R"({"phone_number": "+4917600030007", "status": "lost", "error_code": 1})", 400);
  control("/control/limits", R"({"sent_ms": -1})", 400);
}

TEST_F(SmsGatewayAtItsLimits, TextsBeyondTheSendRateStayQueuedAndLeaveInOrder) {
  smsgateway::Options o;
  o.limits.send_rate = 1;  // a text a second from each number
  start(o);
  ASSERT_TRUE(server_->setNumberStatus(kInactive, "in-use"));  // a second sending number

  std::vector<std::string> first;
  for (int i = 0; i < 3; ++i) first.push_back(sendTo("%2B4917612345678")["sid"]);
  std::string other = sendTo("%2B4917612345678", "%2B15005550001")["sid"];
  auto statuses = [&](const std::vector<std::string>& sids) {
    std::vector<std::string> out;
    for (const auto& sid : sids) out.push_back(fetch(sid)["status"]);
    return out;
  };
  using Statuses = std::vector<std::string>;
  EXPECT_EQ(statuses(first), (Statuses{"delivered", "queued", "queued"}));
  EXPECT_EQ(fetch(other)["status"], "delivered") << "another number has a line of its own";

  advanceTo(milliseconds(999));
  EXPECT_EQ(statuses(first), (Statuses{"delivered", "queued", "queued"}));
  advanceTo(seconds(1));
  EXPECT_EQ(statuses(first), (Statuses{"delivered", "delivered", "queued"}));
  // Looked at late: the third left a second after the second, in its turn.
  advanceTo(seconds(30));
  EXPECT_EQ(statuses(first), (Statuses{"delivered", "delivered", "delivered"}));
  EXPECT_EQ(fetch(first[1])["date_sent"], at(seconds(1)));
  EXPECT_EQ(fetch(first[2])["date_sent"], at(seconds(2)));

  // Half a text a second, set while texts wait: they follow two seconds apart.
  control("/control/limits", R"({"send_rate": 0.5})");
  std::vector<std::string> later;
  for (int i = 0; i < 3; ++i) later.push_back(sendTo("%2B4917612345678")["sid"]);
  EXPECT_EQ(statuses(later), (Statuses{"delivered", "queued", "queued"}));
  advanceTo(seconds(31));
  EXPECT_EQ(statuses(later), (Statuses{"delivered", "queued", "queued"}));
  advanceTo(seconds(32));
  EXPECT_EQ(statuses(later), (Statuses{"delivered", "delivered", "queued"}));
  // No rate any more: what still waits goes at once.
  auto set = control("/control/limits", R"({"send_rate": 0})");
  EXPECT_EQ(set["send_rate"], 0);
  EXPECT_EQ(statuses(later), (Statuses{"delivered", "delivered", "delivered"}));
  EXPECT_EQ(fetch(later[2])["date_sent"], at(seconds(32)));
  EXPECT_EQ(server_->limits().send_rate, 0);
}

TEST_F(SmsGatewayAtItsLimits, OneRequestBeyondTheConcurrencyLimitIsRefusedWith429) {
  start({});
  EXPECT_EQ(server_->limits().concurrency, 100);
  auto limits = control("/control/limits", R"({"concurrency": 3})");
  EXPECT_EQ(limits["concurrency"], 3);
  smsgateway::Faults slow;
  slow.delay = seconds(3);
  server_->setFaults(slow);

  const std::string list = account() + "/IncomingPhoneNumbers.json?PhoneNumber=%2B15005550006";
  std::vector<std::future<int>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::async(std::launch::async, [&] { return call("GET", list).status; }));
  }
  ASSERT_TRUE(waitForInFlight(3));

  // Every kind of request counts, and the refused one is not processed.
  auto refused = call("POST", account() + "/Messages.json",
                      "To=%2B4917612345678&From=%2B15005550006&Body=one+too+many");
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_EQ(refused.header("Retry-After"), "1");
  EXPECT_EQ(refused.header("Content-Type"), "application/json; charset=utf-8");
  auto body = json::parse(refused.body, nullptr, false);
  EXPECT_EQ(body["code"], 20429);
  EXPECT_EQ(body["status"], 429);
  EXPECT_EQ(body["message"], "Too Many Requests");
  EXPECT_EQ(body["more_info"], "https://www.twilio.com/docs/errors/20429");
  EXPECT_TRUE(server_->messages().empty());
  // The limit is the account's: another account's request is taken.
  auto other = std::async(std::launch::async, [&] {
    return call("GET", account(kOtherSid) + "/IncomingPhoneNumbers.json", {},
                httpclient::BasicAuth{"SKother", "other-secret"})
        .status;
  });

  for (auto& f : held) EXPECT_EQ(f.get(), 200);
  EXPECT_EQ(other.get(), 200);
  server_->setFaults({});
  // A request counts until its answer is written: once all are answered the account is free.
  ASSERT_TRUE(waitForInFlight(0));
  EXPECT_EQ(call("GET", list).status, 200);
  ASSERT_TRUE(waitForInFlight(0));
  auto load = server_->load(kSid);
  EXPECT_EQ(load.in_flight, 0);
  EXPECT_EQ(load.peak, 3);
  EXPECT_EQ(load.refused, 1u);
  auto seen = json::parse(call("GET", "/control/limits", {}, std::nullopt).body);
  EXPECT_EQ(seen["accounts"][kSid]["peak_in_flight"], 3);
  EXPECT_EQ(seen["accounts"][kSid]["refused"], 1);
  EXPECT_EQ(seen["accounts"][kOtherSid]["refused"], 0);

  // Lowered to one while it runs: a second request at once is refused, the limit off takes both.
  server_->setFaults(slow);
  for (int concurrency : {1, 0}) {
    control("/control/limits", "{\"concurrency\": " + std::to_string(concurrency) + "}");
    ASSERT_TRUE(waitForInFlight(0));
    auto first = std::async(std::launch::async, [&] { return call("GET", list).status; });
    ASSERT_TRUE(waitForInFlight(1));
    auto second = std::async(std::launch::async, [&] { return call("GET", list).status; });
    EXPECT_EQ(second.get(), concurrency == 1 ? 429 : 200) << "limit " << concurrency;
    EXPECT_EQ(first.get(), 200);
  }
}

}  // namespace
