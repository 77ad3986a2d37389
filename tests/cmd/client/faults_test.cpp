// The program as a whole under faults of what surrounds it: the broker and the database going
// away and coming back, the gateway failing, junk on the topics, and a portal under attack. In
// every case the service stays up and handles what comes next.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/cmd/client/running_site.hpp"
#include "tests/support/installed/rawhttp.hpp"
#include "tests/support/postgres/postgres_env.hpp"
#include "tests/support/process/process.hpp"

namespace {

const auto* const kPostgres = ::testing::AddGlobalTestEnvironment(new testsupport::PostgresEnvironment);

using namespace std::chrono_literals;
using testsupport::broker;
using testsupport::connectTo;
using testsupport::portalExchange;
using testsupport::portalRequest;
using testsupport::readAnswer;
using testsupport::residentKiB;
using testsupport::sendAll;
using testsupport::publishOn;
using testsupport::siteDocument;
using testsupport::waitForLog;
using testsupport::kFargoNorth;
using testsupport::kMaja;
using testsupport::kMajaId;
using testsupport::occurrences;

const std::vector<std::string> kTopics = {"site/alerts", "site/tables", "site/sms/reply", "site/sms/update",
                                          "site/db/update"};

// Publishes any bytes (also NUL bytes and payloads larger than a command line may hold) on a topic
// of the test run's broker.
void publishBytes(const std::string& topic, const std::string& payload) {
  const auto dir = testsupport::makeTempDir("fault-payload");
  const auto file = dir + "/payload";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(payload.data(), static_cast<std::streamsize>(payload.size()));
  }
  testsupport::ProcessOptions publish;
  publish.program = "/usr/bin/mosquitto_pub";
  publish.args = {"-h", testsupport::Mosquitto::host(), "-p", std::to_string(broker().port()), "-q", "1",
                  "-t", topic, "-f", file};
  EXPECT_EQ(testsupport::runToEnd(publish, 30s), 0) << topic;
  testsupport::removeTree(dir);
}

class Faults : public testsupport::RunningSite {};

// The broker goes away and comes back: the program notices, reconnects by itself, subscribes its
// topics again, and pages the next critical alert.
TEST_F(Faults, BrokerRestartedThenTheNextCriticalAlertIsPaged) {
  ASSERT_NO_FATAL_FAILURE(startSite());
  Paged before;
  ASSERT_NO_FATAL_FAILURE(expectPaged("paged before the broker went away", &before));

  broker().stop();
  ASSERT_TRUE(waitForLog(logPath(), "\"Connection Lost\"", 30s)) << log();
  broker().start();
  // The subscriptions use a clean session: what is published before they are made again is lost
  // by design, so probe until the alerts topic is heard.
  ASSERT_TRUE(hearsAlertsAgain()) << log();
  EXPECT_GE(occurrences(log(), "\"Connection Established\""), 2u) << log();

  ASSERT_NO_FATAL_FAILURE(expectPaged("paged after the broker came back"));
  // The reply topic is heard again too, and the paging from before the outage still waits for its
  // code.
  expectAcknowledged(before);
  expectCleanStop();
}

// PostgreSQL restarts and closes every connection of the pool: the next alert is still stored
// and paged, on connections made afresh.
TEST_F(Faults, DatabaseRestartedThenTheNextAlertIsStoredAndPaged) {
  ASSERT_NO_FATAL_FAILURE(startSite());
  Paged before;
  ASSERT_NO_FATAL_FAILURE(expectPaged("paged before the database restart", &before));

  auto& pg = testsupport::Postgres::shared();
  pg.stop();
  // Down long enough for the roster watcher's polls to meet the closed server.
  const auto errorsBefore = occurrences(log(), "level=ERROR");
  for (int i = 0; i < 200 && occurrences(log(), "level=ERROR") == errorsBefore; ++i) std::this_thread::sleep_for(50ms);
  pg.start();

  // The restart ended the session that held the site's lock: the program stood by and takes the
  // lock again once the server answers, then hears the alerts topic again.
  ASSERT_TRUE(waitForLog(logPath(), "lock lost", 30s)) << log();
  ASSERT_TRUE(hearsAlertsAgain()) << log();
  EXPECT_GE(occurrences(log(), "role=active"), 2u) << log();
  ASSERT_NO_FATAL_FAILURE(expectPaged("paged after the database restart"));
  // A paging from before the restart takes its code and writes the acknowledgement.
  expectAcknowledged(before);
  expectCleanStop();
}

// The gateway fails for a while, in each of the ways it can: the failed sends are logged with the
// addressee, and once it works again the next alert's pages go out.
TEST_F(Faults, GatewayFailingForAWhileThenPagesGoOutAgain) {
  struct Case {
    const char* name;
    smsgateway::Faults faults;
    const char* failure;  // what the failed send's record says
  };
  const Case cases[] = {
      {"create refused", {.create_status = 500}, "client site Send Message: "},
      {"gateway unavailable", {.create_status = 503}, "client site Send Message: "},
      {"fetch fails after the create", {.fetch_status = 500}, "client site Sent Message: "},
  };
  ASSERT_NO_FATAL_FAILURE(startSite());
  const std::string failedToMaja = "Send SMS alert to +17015550101 (Lindqvist, Maja)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->setFaults(c.faults);
    const auto countFailures = [&] {
      std::size_t n = 0;
      std::istringstream lines(log());
      for (std::string line; std::getline(lines, line);) {
        if (line.find(failedToMaja) != std::string::npos && line.find(c.failure) != std::string::npos) ++n;
      }
      return n;
    };
    const auto before = countFailures();
    raise(std::string("paged while the gateway fails: ") + c.name);
    bool logged = false;
    for (int i = 0; i < 600 && !logged; ++i) {
      logged = countFailures() > before;
      if (!logged) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(logged) << log();

    gateway_->setFaults({});
    ASSERT_NO_FATAL_FAILURE(expectPaged(std::string("paged once the gateway works again: ") + c.name));
  }
  expectCleanStop();
}

// The gateway throttles every create for a while (429, "Retry-After: 1"): the page is not
// failed but tried again, and goes out once, as soon as the gateway takes it again.
TEST_F(Faults, AThrottledGatewayDelaysAPageAndSendsItOnce) {
  ASSERT_NO_FATAL_FAILURE(startSite());
  smsgateway::Faults throttled;
  throttled.create_status = 429;
  gateway_->setFaults(throttled);
  const std::string message = "paged while the gateway throttles";
  raise(message);
  std::this_thread::sleep_for(2500ms);  // a few tries meet the throttle
  EXPECT_EQ(occurrences(log(), "Send SMS alert to +17015550101 (Lindqvist, Maja)"), 0u) << log();
  gateway_->setFaults({});
  const auto code = pageCode(message);
  ASSERT_EQ(code.size(), 6u) << log();
  std::size_t pages = 0;
  for (const auto& m : gateway_->messages())
    pages += m.to == kMaja && m.body.find("MESSAGE: [E101] " + message + "\n") != std::string::npos;
  EXPECT_EQ(pages, 1u);
  expectCleanStop();
}

// A burst of critical alerts against a gateway that takes 3 requests of the account at once, from
// a client allowed 8: every alert's first page reaches Maja exactly once.
TEST_F(Faults, ABurstOfCriticalAlertsAtTheGatewaysLimitPagesEachOnce) {
  ASSERT_NO_FATAL_FAILURE(startSite({}, {{"ALERT_CLIENT_SMS_CONCURRENCY", "8"}}));
  auto limits = gateway_->limits();
  limits.concurrency = 3;
  gateway_->setLimits(limits);
  smsgateway::Faults slow;
  slow.delay = 50ms;
  gateway_->setFaults(slow);
  constexpr int kAlerts = 12;
  std::vector<std::string> messages;
  for (int i = 0; i < kAlerts; ++i) {
    messages.push_back("burst alert " + std::to_string(i));
    raise(messages.back());
  }
  for (const auto& message : messages) {
    const auto code = pageCode(message, 90s);
    EXPECT_EQ(code.size(), 6u) << message << "\n" << log();
  }
  const auto sent = gateway_->messages();
  for (const auto& message : messages) {
    std::size_t pages = 0;
    for (const auto& m : sent)
      pages +=
          m.to == kMaja && m.body.find("MESSAGE: [E101] " + message + "\n") != std::string::npos;
    EXPECT_EQ(pages, 1u) << message;
  }
  EXPECT_GT(gateway_->load("ACsite").refused, 0u) << "the gateway's limit was met";
  EXPECT_EQ(occurrences(log(), "Send SMS alert to"), 0u) << log();
  expectCleanStop();
}

// Junk on every topic: text that is no JSON, JSON of the wrong shape and types, a payload of
// 1 MiB, bytes that are no UTF-8, inside and outside JSON strings. The service stays up, pages the
// next valid alert, takes the code back from the reply topic and applies the next update script.
TEST_F(Faults, JunkOnEveryTopicThenTheNextValidAlertIsHandled) {
  const std::string mebibyte(1 << 20, 'x');
  std::string binary(1 << 20, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 131u + 7u) % 256u);
  const struct {
    const char* name;
    std::string payload;
  } junk[] = {
      {"not JSON", "this is { not json"},
      {"truncated JSON", R"({"id": "d0000000-0000-4000-8000-0000000000ff", "level": "E1)"},
      {"wrong types",
       R"({"id": 5, "level": ["E101"], "message": {}, "time": true, "hive_id": 7, "data": 12,)"
       R"( "From": 1, "To": [], "Body": {}, "sid": 1, "key": [], "token": {}, "from_number": 2,)"
       R"( "name": 3, "columns": "x", "chksum": 4, "schema": []})"},
      {"JSON that is no object", R"([1, "two", null])"},
      {"JSON null", "null"},
      {"1 MiB of text", mebibyte},
      {"1 MiB inside a JSON string", R"({"message": ")" + mebibyte + R"(", "Body": ")" + mebibyte + "\"}"},
      {"1 MiB of binary", binary},
      {"invalid UTF-8", "\xff\xfe\xc3\x28\xa0\xa1"},
      {"invalid UTF-8 in JSON strings",
       "{\"id\": \"d0000000-0000-4000-8000-0000000000fe\", \"level\": \"E101\", \"message\": \"\xc3\x28\","
       " \"hive_id\": \"3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161\", \"From\": \"+1701555\xff\", \"Body\": \"\xfe\"}"},
  };
  ASSERT_NO_FATAL_FAILURE(startSite());
  for (const auto& topic : kTopics) {
    for (const auto& j : junk) {
      SCOPED_TRACE(topic + ": " + j.name);
      publishBytes(topic, j.payload);
    }
  }
  // Each topic is delivered in order, so once a valid message after the junk is handled, the junk
  // before it was too.
  Paged paged;
  ASSERT_NO_FATAL_FAILURE(expectPaged("paged after the junk", &paged));
  expectAcknowledged(paged);

  // The junk scripts were each logged as processed too: look for the valid one's effect.
  testsupport::publishDbUpdate("CREATE TABLE protected.after_junk (x int)");
  std::optional<std::string> created;
  for (int i = 0; i < 600 && !created; ++i) {
    created = testsupport::Postgres::shared().scalar(db_, "SELECT to_regclass('protected.after_junk')::text");
    if (!created) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(created, "protected.after_junk") << log();
  // The junk reached the topics' readers and was refused there.
  EXPECT_NE(log().find("\"exec alert unpack\""), std::string::npos) << log();
  expectCleanStop();
}

// The portal flooded with connections that send their request a byte at a time and never finish
// it, and with requests whose header or body is far too large, while an alert is paged: the page
// goes out, a normal request is answered during the flood and after it, the slow connections are
// closed by the portal, and the process does not keep what the flood sent.
TEST_F(Faults, PortalFloodedWhileAlertsArePaged) {
  ASSERT_NO_FATAL_FAILURE(startSite());
  ASSERT_NE(portalRequest(portalPort_, "/static/forms/register.js").rfind("HTTP/1.1 200", 0), std::string::npos);
  const long rssBefore = residentKiB(client_->pid());
  ASSERT_GT(rssBefore, 0);

  // Slow requests: the request line and a header begun, then one byte now and then.
  constexpr int kSlow = 300;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    const int fd = connectTo(portalPort_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /api/entries HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    slow.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (int fd : slow) ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(500ms);
    }
  });

  // Oversized requests, each from a thread of its own: bodies announced and sent far beyond the
  // limit, and a header that never ends.
  constexpr std::size_t kBody = 32u << 20;
  const std::string chunk(64u << 10, 'b');
  std::vector<std::string> answers(8);
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    senders.emplace_back([&, i] {
      const int fd = connectTo(portalPort_);
      if (fd < 0) return;
      bool open = true;
      if (i % 4 == 3) {
        open = sendAll(fd, "GET /api/entries HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Huge: ");
        for (std::size_t sent = 0; open && sent < kBody; sent += chunk.size()) open = sendAll(fd, chunk);
      } else {
        open = sendAll(fd, "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(kBody) + "\r\n\r\n");
        for (std::size_t sent = 0; open && sent < kBody; sent += chunk.size()) open = sendAll(fd, chunk);
      }
      answers[i] = readAnswer(fd, 30s);
      ::close(fd);
    });
  }

  ASSERT_NO_FATAL_FAILURE(expectPaged("paged while the portal is flooded"));
  EXPECT_EQ(portalRequest(portalPort_, "/static/forms/register.js").rfind("HTTP/1.1 200", 0), 0u)
      << "a normal request is answered during the flood";
  for (auto& t : senders) t.join();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // The answer may be lost to the connection's reset when the portal closes it with the rest of
    // the body unread; what comes back is never a success.
    if (!answers[i].empty()) {
      EXPECT_EQ(answers[i].rfind(i % 4 == 3 ? "HTTP/1.1 431" : "HTTP/1.1 413", 0), 0u) << answers[i].substr(0, 200);
    }
  }

  // The portal ends every slow request within its read time-out.
  std::size_t closed = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::vector<bool> isClosed(slow.size(), false);
  while (closed < slow.size() && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (isClosed[i]) continue;
      char buf[1024];
      const auto n = ::recv(slow[i], buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        isClosed[i] = true;
        ++closed;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  trickle.join();
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(closed, slow.size()) << "slow connections the portal left open";

  EXPECT_EQ(portalRequest(portalPort_, "/static/forms/register.js").rfind("HTTP/1.1 200", 0), 0u)
      << "a normal request is answered after the flood";
  // Far less than the flood sent (8 requests of 32 MiB): the portal keeps at most its limits.
  const long rssAfter = residentKiB(client_->pid());
  EXPECT_LT(rssAfter - rssBefore, 96L << 10) << "RSS " << rssBefore << " KiB before, " << rssAfter << " KiB after";
  expectCleanStop();
}

// What comes from outside reaches standard output with its control characters escaped (line feeds
// and tabs kept): submitted bodies, request paths, and the alert messages of the alert list's
// trace. A keep-alive body the parser refuses brings its live token into neither the log nor
// either output stream.
TEST_F(Faults, OutsideBytesAreEscapedAndTokensStayOutOfTheOutputs) {
  ASSERT_NO_FATAL_FAILURE(startSite());
  const std::string token = "LIVETOKEN7777777";
  testsupport::Postgres::shared().exec(db_, "UPDATE public.employees SET auth_token = '" + token +
                                                "', last_auth_time = now() WHERE id = '" + kMajaId +
                                                "'");
  const std::string raw =
      std::string("\x1b[2J\x1b]0;owned\x07 bell\r nul:") + '\0' + " del:\x7f c1:\xc2\x9b end";

  const std::string keepAlive = "{\"token\": \"" + token + "\x01\"}";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"submitted body",
       "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: " +
           std::to_string(raw.size() + 4) + "\r\nConnection: close\r\n\r\n{\"" + raw + "\"}",
       "HTTP/1.1 200"},
      {"static path",
       "GET /static/%1b%5b31mred%00x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 "},
      {"form path",
       "GET /forms/%1b%5d0;owned%07 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 "},
      {"keep-alive with a control character in its token",
       "POST /api/keepalive HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
       "application/json\r\nContent-Length: " +
           std::to_string(keepAlive.size()) + "\r\nConnection: close\r\n\r\n" + keepAlive,
       "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    const auto answer = portalExchange(portalPort_, c.request);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.name << "\n" << answer.substr(0, 200);
  }

  // A recent alert whose message carries terminal escapes, listed for Maja.
  const std::string message = "brood \x1b[31mhot\x1b[0m\x1b]0;owned\x07";
  const std::string id = "d0000000-0000-4000-8000-00000000e5c0";
  char now[32];
  const std::time_t t = std::time(nullptr);
  std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  publishOn("site/alerts", nlohmann::json{{"id", id},
                                          {"level", "E101"},
                                          {"message", message},
                                          {"time", now},
                                          {"hive_id", kFargoNorth}}
                               .dump());
  bool stored = false;
  for (int i = 0; i < 600 && !stored; ++i) {
    stored = testsupport::Postgres::shared()
                 .scalar(db_, "SELECT count(*) FROM protected.alerts WHERE id = '" + id + "'")
                 .value_or("0") == "1";
    if (!stored) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(stored) << log();
  const auto list = portalRequest(portalPort_, "/api/alerts?phone=7015550101",
                                  "Authorization: Bearer " + token + "\r\n");
  EXPECT_EQ(list.rfind("HTTP/1.1 200", 0), 0u) << list.substr(0, 300);
  EXPECT_NE(list.find("\\u001b[31mhot"), std::string::npos)
      << "the answer itself carries the message as JSON";

  const auto out = testsupport::readFile(dir_ + "/stdout.txt");
  const auto err = testsupport::readFile(dir_ + "/stderr.txt");
  EXPECT_NE(out.find("Received\n{\"\\x1b[2J\\x1b]0;owned\\x07 bell\\x0d nul:\\x00 del:\\x7f "
                     "c1:\\xc2\\x9b end\"}\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("message:  [E101] brood \\x1b[31mhot\\x1b[0m\\x1b]0;owned\\x07\n"),
            std::string::npos)
      << out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto b = static_cast<unsigned char>(out[i]);
    const bool control = (b < 0x20 && b != '\n' && b != '\t') || b == 0x7f ||
                         (b == 0xc2 && i + 1 < out.size() &&
                          (static_cast<unsigned char>(out[i + 1]) & 0xe0) == 0x80);
    ASSERT_FALSE(control) << "raw control byte " << int(b) << " at " << i
                          << " of standard output:\n"
                          << out;
  }
  for (const auto& [name, text] :
       {std::pair{"log", log()}, std::pair{"stdout", out}, std::pair{"stderr", err}}) {
    EXPECT_EQ(text.find(token), std::string::npos) << "the token reached the " << name << "\n"
                                                   << text;
  }
  EXPECT_NE(log().find("\"PostKeepAlive body unmarshal\""), std::string::npos) << log();
  expectCleanStop();
}

}  // namespace
