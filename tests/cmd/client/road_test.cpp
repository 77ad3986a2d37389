// The road of an alert through the whole program, started as an operator starts it: alerts
// published by hives, texts through the gateway's stand-in, replies on the broker, the portal over
// HTTP, rows in the database, signals. The program runs its real timings (ten minutes between
// pages, an hour of paging), so every case here is one that settles within seconds of them.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/installed/installed.hpp"
#include "tests/support/postgres/postgres.hpp"
#include "tests/support/postgres/postgres_env.hpp"
#include "tests/support/process/process.hpp"

namespace {

const auto* const kPostgres = ::testing::AddGlobalTestEnvironment(new testsupport::PostgresEnvironment);

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Installed;
using testsupport::Postgres;
using testsupport::publishOn;
using testsupport::siteDocument;
using testsupport::waitForLog;

// The seeded site (db/seed.sql).
constexpr const char* kFargo1 = "3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161";
constexpr const char* kFargo2 = "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
constexpr const char* kBerlinDach = "b2c3d4e5-f607-4819-a2b3-c4d5e6f70819";
constexpr const char* kMaja = "+17015550101";   // Beekeeper over Fargo, may acknowledge
constexpr const char* kChidi = "+17015550102";  // Site Manager over every hive, may acknowledge
constexpr const char* kAnna = "+491715550104";  // Observer of Berlin Dach, may not acknowledge
constexpr const char* kLinh = "+17015550105";   // Technician, inactive
constexpr const char* kMajaId = "0e5f2c1a-8b3d-4f6e-9a7b-1c2d3e4f5a6b";

std::string nowRfc3339() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string alert(const std::string& id, const std::string& level, const std::string& message,
                  const std::string& hive) {
  return nlohmann::json{{"id", id}, {"level", level}, {"message", message}, {"time", nowRfc3339()}, {"hive_id", hive}}
      .dump();
}

void reply(const std::string& from, const std::string& body) {
  publishOn("site/sms/reply", nlohmann::json{{"From", from}, {"To", "+15550001000"}, {"Body", body}}.dump());
}

// One HTTP exchange with the portal.
struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string contentType;
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

HttpAnswer http(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
                const std::string& body = {}) {
  HttpAnswer a;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (const auto rc = curl_easy_perform(curl); rc != CURLE_OK) {
    a.body = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    if (type != nullptr) a.contentType = type;
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return a;
}

// The TCP port on which the process listens (the portal is its only listening socket), found from
// its sockets in /proc: the program logs the address it was given, which names port 0 here. 0 when
// it does not listen within the limit.
int listeningPort(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      const auto target = fs::read_symlink(fd.path(), ec).string();
      if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::istringstream lines(testsupport::readFile(table));
      std::string line;
      std::getline(lines, line);  // the heading
      while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state == "0A" && inodes.count(inode) != 0) return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

class Road : public Installed {
 protected:
  // The next text to `phone` that is not a page.
  std::optional<smsgateway::Message> answerTo(const std::string& phone, std::size_t seen) const {
    return nextTo(phone, seen, [](const std::string& body) { return body.rfind("Alert for hive ", 0) != 0; });
  }
  // Reads `read` until it gives `expected`, within the limit; its last value otherwise.
  template <typename Read, typename T>
  static T settles(Read read, const T& expected, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    T got = read();
    while (got != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      got = read();
    }
    return got;
  }

  std::optional<std::string> value(const std::string& sql) const { return Postgres::shared().scalar(db_, sql); }
  std::optional<std::string> becomes(const std::string& sql, const std::optional<std::string>& expected) const {
    return settles([&] { return value(sql); }, expected);
  }
  // An alert's acknowledgement as "ack/ack_user/comments", "-" for nothing.
  std::string ackOf(const std::string& id) const { return testsupport::ackOf(db_, id); }
  std::string ackBecomes(const std::string& id, const std::string& expected) const {
    return settles([&] { return ackOf(id); }, expected);
  }

  std::unique_ptr<testsupport::Process> startProgram(const authserver::Server& server) {
    if (!work_.empty()) removeLater_.push_back(work_);
    const auto from = log().size();
    auto p = std::make_unique<testsupport::Process>(siteOptions(server));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (log().find("msg=main initialization=complete", from) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << log();
        return nullptr;
      }
      std::this_thread::sleep_for(50ms);
    }
    return p;
  }

  void TearDown() override {
    for (const auto& d : removeLater_) testsupport::removeTree(d);
    Installed::TearDown();
  }

  std::string db_;
  std::vector<std::string> removeLater_;
};

// An SMS account published on the broker takes over the sending; an employee logs in to the
// portal by answering the SMS question, lists the open alerts of the hives she covers and
// acknowledges one with the token she got. The program is then killed while it pages: started
// again, it pages on from the kept state, and the code of that alert acknowledges it.
TEST_F(Road, AccountUpdatePortalAndARestartAfterAKill) {
  auto server = startAuthServer(siteDocument(&db_));
  ASSERT_TRUE(server);
  auto client = startProgram(*server);
  ASSERT_TRUE(client);

  // A second account of the gateway, owning another number.
  gateway_->setAccounts({{"ACsite", "SKsite", kSmsToken, {{"PNsite", kSiteNumber, "in-use"}}},
                         {"ACother", "SKother", "other-s3cr3t", {{"PNother", "+15550002222", "in-use"}}}});
  publishOn("site/sms/update", nlohmann::json{{"sid", "ACother"},
                                              {"key", "SKother"},
                                              {"token", "other-s3cr3t"},
                                              {"from_number", "+15550002222"},
                                              {"name", "other"}}
                                   .dump());
  // The account is taken over beside the replies (it connects to the gateway first, which takes
  // longer on a loaded machine); ask until an answer comes from the new one.
  bool switched = false;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!switched && std::chrono::steady_clock::now() < giveUp) {
    const auto seen = sentTo(kChidi).size();
    reply(kChidi, "no such code");
    const auto answer = answerTo(kChidi, seen);
    ASSERT_TRUE(answer) << log();
    EXPECT_EQ(answer->body, "Unknown alert code.  Contact Corvanta");
    switched = answer->account == "ACother";
  }
  ASSERT_TRUE(switched) << log();

  const std::string k1 = "e0000000-0000-4000-8000-000000000001";
  publishOn("site/alerts", alert(k1, "E101", "brood too hot", kFargo1));
  for (const char* phone : {kMaja, kChidi}) {
    const auto page = nextTo(phone, 0, [](const std::string& b) { return b.find("brood too hot") != std::string::npos; });
    ASSERT_TRUE(page) << phone << log();
    EXPECT_EQ(page->account, "ACother") << phone;
    EXPECT_EQ(page->from, "+15550002222") << phone;
  }

  // The portal: login by SMS.
  const int port = listeningPort(client->pid(), 10s);
  ASSERT_NE(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto seenByMaja = sentTo(kMaja).size();
  HttpAnswer login;
  std::thread browser([&] { login = http("GET", base + "/api/auth?phone=(701)%20555-0101"); });
  const auto question = answerTo(kMaja, seenByMaja);
  if (question) reply(kMaja, "Yes");
  browser.join();
  ASSERT_TRUE(question) << login.status << " " << login.body << log();
  EXPECT_EQ(question->body,
            "Are you attempting to login to the Corvanta Client Alert System?\n\tPlease reply YES or NO.");
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(login.contentType, "application/json");
  const auto answer = nlohmann::json::parse(login.body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << login.body;
  const std::string token = answer.value("token", "");
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9A-Z]{16}"))) << login.body;
  EXPECT_EQ(login.body, R"({"phone":"+17015550101","token":")" + token + R"(","response":"YES"})");
  EXPECT_EQ(value(std::string("SELECT auth_token FROM public.employees WHERE id = '") + kMajaId + "'"), token);
  EXPECT_EQ(value(std::string("SELECT last_auth_time IS NOT NULL FROM public.employees WHERE id = '") + kMajaId + "'"),
            "t");

  // The alert routes take the token as a bearer token and nothing else.
  const std::string alerts = base + "/api/alerts?phone=7015550101";
  const std::string json = "Content-Type: application/json";
  const std::string ackK1 = nlohmann::json{{k1, {{"ack", true}, {"comments", "on my way"}}}}.dump();
  struct Refused {
    const char* name;
    std::string method;
    std::vector<std::string> headers;
  };
  for (const auto& r : std::vector<Refused>{
           {"list without token", "GET", {}},
           {"list with a wrong token", "GET", {"Authorization: Bearer ABCDEFGHIJKLMNOP"}},
           {"list with the token not as bearer", "GET", {"Authorization: " + token}},
           {"ack without token", "POST", {json}},
           {"ack with a wrong token", "POST", {json, "Authorization: Bearer ABCDEFGHIJKLMNOP"}},
       }) {
    const auto a = http(r.method, alerts, r.headers, ackK1);
    EXPECT_EQ(a.status, 401) << r.name;
    EXPECT_EQ(a.body, "Unauthorized.\n") << r.name;
  }
  EXPECT_EQ(ackOf(k1), "-/-/-") << "a refused acknowledgement writes nothing";

  const std::string bearer = "Authorization: Bearer " + token;
  auto listed = http("GET", alerts, {bearer});
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.contentType, "application/json");
  auto document = nlohmann::json::parse(listed.body, nullptr, false);
  ASSERT_TRUE(document.is_object() && document.contains(k1)) << listed.body;
  EXPECT_EQ(document[k1]["alert_level"], "critical");
  EXPECT_EQ(document[k1]["hive"], "Fargo North 1");
  EXPECT_EQ(document[k1]["message"], "[E101] brood too hot");
  EXPECT_TRUE(document[k1]["comments"].is_null());

  const auto acked = http("POST", alerts, {json, bearer}, ackK1);
  ASSERT_EQ(acked.status, 200) << acked.body;
  EXPECT_EQ(nlohmann::json::parse(acked.body, nullptr, false), nlohmann::json({{k1, true}})) << acked.body;
  // Acknowledged, the paging ends its active phase and appends its comment after Maja's.
  const std::string ackedInPortal = std::string("true/") + kMajaId + "/[Lindqvist, Maja] on my way";
  EXPECT_EQ(ackOf(k1).rfind(ackedInPortal, 0), 0u) << ackOf(k1);
  listed = http("GET", alerts, {bearer});
  document = nlohmann::json::parse(listed.body, nullptr, false);
  ASSERT_TRUE(document.is_object()) << listed.body;
  EXPECT_FALSE(document.contains(k1)) << listed.body;

  // Killed while it pages a second alert: that alert stays coded and open.
  const std::string k2 = "e0000000-0000-4000-8000-000000000002";
  publishOn("site/alerts", alert(k2, "E102", "hive tipped over", kFargo2));
  const std::string codeOfK2 = "SELECT sms_code FROM protected.alerts WHERE id = '" + k2 + "'";
  const auto code = settles([&] { return value(codeOfK2).has_value(); }, true) ? value(codeOfK2) : std::nullopt;
  ASSERT_TRUE(code) << log();
  client->signal(SIGKILL);
  ASSERT_EQ(client->wait(30s), -1000 - SIGKILL);
  EXPECT_EQ(ackOf(k2), "-/-/-");

  client = startProgram(*server);
  ASSERT_TRUE(client);
  EXPECT_EQ(ackOf(k2), "-/-/-") << "a paging with kept state is not closed by a restart";
  EXPECT_EQ(ackOf(k1).rfind(ackedInPortal, 0), 0u) << "acknowledged: untouched; " << ackOf(k1);
  const auto seen = sentTo(kMaja).size();
  reply(kMaja, *code);
  const auto thanked = answerTo(kMaja, seen);
  ASSERT_TRUE(thanked) << log();
  EXPECT_EQ(thanked->body, "Thank you for acknowledging " + *code + " and responding to this issue.");
  EXPECT_EQ(ackOf(k2).rfind(std::string("true/") + kMajaId, 0), 0u) << ackOf(k2);
  EXPECT_EQ(thanked->account, "ACsite") << "a new start sends from the configured account again";

  client->signal(SIGTERM);
  ASSERT_EQ(client->wait(30s), 0) << log();
  const auto text = log();
  EXPECT_EQ(text.find(token), std::string::npos) << "the token is never logged";
  EXPECT_EQ(text.find("other-s3cr3t"), std::string::npos) << "the new account's secret is never logged";
}

// One run: tables published on the broker are applied; a third warning within the hour is
// escalated and paged as an error; late codes, keywords and text that is neither are answered
// from the database; a duplicate of an alert being paged is closed at once; SIGTERM while two
// alerts are paged writes their cancellation and ends with status 0.
TEST_F(Road, OneRunFromTablesToASigtermDuringPagings) {
  auto server = startAuthServer(siteDocument(&db_));
  ASSERT_TRUE(server);
  auto client = startProgram(*server);
  ASSERT_TRUE(client);

  // Tables: errors become a level paged by SMS, covered by the site managers.
  publishOn("site/tables", nlohmann::json{{"name", "topics"},
                                          {"schema", "protected"},
                                          {"chksum", "AA=="},
                                          {"columns", {{"name", 0}, {"sms_delivery", 1}}},
                                          {"data", nlohmann::json::array({nlohmann::json::array({"error", true})})}}
                               .dump());
  publishOn("site/tables", nlohmann::json{{"name", "roles"},
                                          {"schema", "public"},
                                          {"chksum", "AA=="},
                                          {"columns", {{"title", 0}, {"topics", 1}, {"active", 2}, {"can_ack", 3}, {"gone", 4}}},
                                          {"data", {{"Site Manager", {"critical", "warning", "info", "error"}, true, true, 7}}}}
                               .dump());
  EXPECT_EQ(becomes("SELECT array_to_string(topics, ',') FROM protected.roles WHERE title = 'Site Manager'",
                    "critical,warning,info,error"),
            "critical,warning,info,error")
      << log();
  EXPECT_EQ(value("SELECT sms_delivery::text FROM protected.topics WHERE name = 'error'"), "true");
  EXPECT_EQ(value("SELECT count(*) FROM protected.roles"), "5") << "a row with a present key replaces it";
  EXPECT_TRUE(waitForLog(logPath(), "\"received update for table\"=public.roles", 10s)) << log();

  // Codes of alerts whose paging is over (left by an earlier run), a code nobody has, and text
  // that is no keyword: each answered from the database.
  Postgres::shared().exec(
      db_,
      "INSERT INTO protected.alerts (id, hive_id, alert_level, message, received, sms_code) VALUES "
      "('f0000000-0000-4000-8000-000000000001', '" + std::string(kFargo1) +
          "', 'critical', '[E102] hive tipped over', now() - interval '3 hours', '481516'),"
          "('f0000000-0000-4000-8000-000000000002', '" + kBerlinDach +
          "', 'warning', '[E207] battery low', now() - interval '3 hours', '234234')");
  const std::string at = " at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d C[SD]T";
  struct Late {
    const char* from;
    const char* body;
    std::string answer;  // a pattern
    const char* first;   // the first alert's acknowledgement afterwards
  };
  const std::string byMaja = std::string("true/") + kMajaId + "/post alert window";
  const std::vector<Late> replies = {
      {kAnna, "234234", "Sorry, you are unauthorized to acknowledge", "-/-/-"},
      {kMaja, "481516", "Thank you for acknowledging 481516", byMaja.c_str()},
      {kMaja, "481516", "This alert has already been acknowledged by you" + at, byMaja.c_str()},
      {kChidi, "481516", "This alert has already been acknowledged by Lindqvist, Maja" + at, byMaja.c_str()},
      {kChidi, "stop now", "Unknown alert code\\.  Contact Corvanta", byMaja.c_str()},
  };
  for (const auto& r : replies) {
    const auto seen = sentTo(r.from).size();
    reply(r.from, r.body);
    const auto answer = answerTo(r.from, seen);
    ASSERT_TRUE(answer) << r.from << " " << r.body << log();
    EXPECT_TRUE(std::regex_match(answer->body, std::regex(r.answer))) << r.body << ": " << answer->body;
    EXPECT_EQ(ackOf("f0000000-0000-4000-8000-000000000001"), r.first) << r.body;
  }
  EXPECT_EQ(ackOf("f0000000-0000-4000-8000-000000000002"), "-/-/-");

  // Keywords switch delivery; they are not answered.
  struct Keyword {
    const char* from;
    const char* body;
    const char* active;  // afterwards
  };
  const std::size_t toMaja = sentTo(kMaja).size();
  for (const auto& k : std::vector<Keyword>{{kMaja, "Stop", "false"},
                                            {kMaja, "stop", "false"},
                                            {kMaja, "START", "true"},
                                            {kLinh, "resume", "true"},
                                            {kLinh, "quit", "false"},
                                            {kMaja, "QUIT", "false"},
                                            {kMaja, "Resume", "true"}}) {
    reply(k.from, k.body);
    const std::string sql = std::string("SELECT active::text FROM public.employees WHERE country_code || phone = '") +
                            k.from + "'";
    EXPECT_EQ(becomes(sql, k.active), k.active) << k.from << " " << k.body << log();
  }
  EXPECT_EQ(value("SELECT initialized::text FROM public.employees WHERE phone = '7015550105'"), "true");

  // Escalation: two unacknowledged warnings of the hive within the hour, then a third.
  Postgres::shared().exec(
      db_, "INSERT INTO protected.alerts (id, hive_id, alert_level, message, received) VALUES "
           "('f0000000-0000-4000-8000-000000000011', '" + std::string(kFargo2) +
               "', 'warning', '[E205] weight dropped', now() - interval '40 minutes'),"
               "('f0000000-0000-4000-8000-000000000012', '" + kFargo2 +
               "', 'warning', '[E205] weight dropped', now() - interval '20 minutes')");
  const std::string escalated = "f0000000-0000-4000-8000-000000000013";
  publishOn("site/alerts", alert(escalated, "E205", "weight dropped", kFargo2));
  const auto errorCode = codeSentTo(kChidi, "LEVEL: error (escalated)\nMESSAGE: [E205] weight dropped\n");
  ASSERT_EQ(errorCode.size(), 6u) << log();
  EXPECT_EQ(value("SELECT alert_level || '/' || sms_code FROM protected.alerts WHERE id = '" + escalated + "'"),
            "error/" + errorCode);
  for (const char* earlier : {"f0000000-0000-4000-8000-000000000011", "f0000000-0000-4000-8000-000000000012"}) {
    EXPECT_EQ(ackOf(earlier), "true/-/system ack: repeated warnings (escalated)") << earlier;
  }

  // A duplicate of a critical alert that is being paged: closed at once, nobody paged for it.
  const std::string first = "f0000000-0000-4000-8000-000000000021";
  const std::string again = "f0000000-0000-4000-8000-000000000022";
  publishOn("site/alerts", alert(first, "E101", "brood too hot", kFargo1));
  const auto criticalCode = codeSentTo(kMaja, "MESSAGE: [E101] brood too hot\n");
  ASSERT_EQ(criticalCode.size(), 6u) << log();
  publishOn("site/alerts", alert(again, "E101", "brood too hot", kFargo1));
  EXPECT_EQ(ackBecomes(again, "true/-/system: alert currently active"), "true/-/system: alert currently active")
      << log();
  EXPECT_EQ(value("SELECT sms_code FROM protected.alerts WHERE id = '" + again + "'"), std::nullopt);
  EXPECT_EQ(ackOf(first), "-/-/-");
  // Both recipients of the first alert have their page; the duplicate added none.
  ASSERT_TRUE(nextTo(kChidi, 0, [](const std::string& b) { return b.find("[E101] brood too hot") != std::string::npos; }));
  for (const char* phone : {kMaja, kChidi}) {
    int pages = 0;
    for (const auto& m : sentTo(phone)) pages += m.body.find("[E101] brood too hot") != std::string::npos ? 1 : 0;
    EXPECT_EQ(pages, 1) << phone;
  }
  EXPECT_TRUE(sentTo(kLinh).empty()) << "Linh quit, and keywords are not answered";
  for (std::size_t i = toMaja; i < sentTo(kMaja).size(); ++i) {
    EXPECT_EQ(sentTo(kMaja)[i].body.rfind("Alert for hive ", 0), 0u) << "keywords are not answered";
  }

  // SIGTERM while both are paged: each paging stops with nothing written on its alert and keeps
  // its state, for the next active process to page on.
  client->signal(SIGTERM);
  ASSERT_EQ(client->wait(60s), 0) << log();
  EXPECT_EQ(ackOf(first), "-/-/-");
  EXPECT_EQ(ackOf(escalated), "-/-/-");
  for (const auto& paged : {first, escalated}) {
    EXPECT_EQ(value("SELECT phase FROM protected.alert_pagings WHERE alert_id = '" + paged + "'"),
              "active")
        << paged;
  }
  EXPECT_EQ(ackOf("f0000000-0000-4000-8000-000000000002"), "-/-/-") << "no paging of this run held it";
  // The errors of the run: the text that was no code, and sends cut short by the shutdown.
  std::istringstream records(log());
  for (std::string line; std::getline(records, line);) {
    if (line.find("level=ERROR") == std::string::npos) continue;
    const bool expected =
        line.find("SendAckedConfirmation=\"ack attempt for alert code stop now from +17015550102 does not exist\"") !=
            std::string::npos ||
        line.find("\"GetAlertAckFromSMS: returned results\"=nil") != std::string::npos ||
        line.find("context canceled") != std::string::npos;
    EXPECT_TRUE(expected) << line;
  }
}

}  // namespace

// The installed program keeps every page's delivery: the active process asks the gateway again
// for the pages still on their way at the fetch after their create, and each row ends as the
// gateway tells it, an undelivered one with the gateway's code.
TEST_F(Road, TheActiveProcessLearnsEachPagesDelivery) {
  auto server = startAuthServer(siteDocument(&db_));
  ASSERT_TRUE(server);
  auto client = startProgram(*server);
  ASSERT_TRUE(client);
  smsgateway::Limits limits;
  limits.sending_for = 2s;
  gateway_->setLimits(limits);
  gateway_->setOutcome(kChidi, {"undelivered", 30003, ""});

  const std::string k1 = "e0000000-0000-4000-8000-000000000001";
  publishOn("site/alerts", alert(k1, "E101", "brood too hot", kFargo1));
  const std::string rows =
      "SELECT string_agg(number || ' ' || status || ' ' || COALESCE(error_code::text, '-'), ', ' "
      "ORDER BY number) FROM protected.alert_texts WHERE kind = 'page' AND attempt = 1 AND "
      "alert_id = '" + k1 + "' AND number IN ('" + kMaja + "', '" + kChidi + "')";
  const std::string ended = std::string(kMaja) + " delivered -, " + kChidi + " undelivered 30003";
  EXPECT_EQ(becomes(rows, ended), ended) << log();
}
