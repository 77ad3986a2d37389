#include "tools/smsgateway/smsgateway.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "internal/httpclient/httpclient.hpp"
#include "tests/support/keygen/keygen.hpp"
#include "tools/smsgateway/test_account.hpp"

namespace {

using nlohmann::json;

using namespace smsgateway::testaccount;

constexpr const char* kOtherSid = "AC22222222222222222222222222222222";

class SmsGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    smsgateway::Options o;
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
    return json::parse(r.body);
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

}  // namespace
