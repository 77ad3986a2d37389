// The installed program's portal attacked over raw sockets by someone who can reach it and has no
// login: heads too large, bodies framed so that their rest would be read as another request, a
// flood of connections beyond the process's descriptors, and connections that hold their heads
// open. Whatever comes, the program answers what it may, closes what it must, keeps paging and
// keeps its memory. These tests run alone (they measure memory and exhaust descriptors).
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/cmd/client/running_site.hpp"
#include "tests/support/installed/rawhttp.hpp"
#include "tests/support/postgres/postgres_env.hpp"

namespace {

const auto* const kPostgres = ::testing::AddGlobalTestEnvironment(new testsupport::PostgresEnvironment);

using namespace std::chrono_literals;
using testsupport::connectTo;
using testsupport::kMaja;
using testsupport::portalRequest;
using testsupport::readAnswer;
using testsupport::residentKiB;
using testsupport::sendAll;

class PortalAttack : public testsupport::RunningSite {
 protected:
  // Starts the program and returns its resident set once it serves, in KiB.
  long startMeasured() {
    startSite();
    expectServing("start");
    const long before = residentKiB(client_->pid());
    EXPECT_GT(before, 0);
    return before;
  }
  // The largest resident set over the next two seconds (until the program has read what was
  // sent), in KiB.
  long peakResident() {
    long peak = residentKiB(client_->pid());
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(200ms);
      peak = std::max(peak, residentKiB(client_->pid()));
    }
    return peak;
  }

  // The portal still answers an ordinary request.
  void expectServing(const std::string& after) {
    EXPECT_EQ(portalRequest(portalPort_, "/static/forms/register.js").rfind("HTTP/1.1 200", 0), 0u)
        << "after " << after << "\n" << log();
  }
};

std::size_t count(const std::string& text, const std::string& needle) {
  return testsupport::occurrences(text, needle);
}

// What each connection has received within `limit`, all read beside each other; a connection the
// program closes is read no further.
std::vector<std::string> receivedWithin(const std::vector<int>& fds, std::chrono::milliseconds limit) {
  std::vector<std::string> got(fds.size());
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      char buf[4096];
      const auto n = ::read(polled[i].fd, buf, sizeof buf);
      if (n <= 0) {
        polled[i].fd = -1;
      } else {
        got[i].append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  return got;
}

// The log's records from `from` on that hold `needle`.
std::vector<std::string> recordsWith(const std::string& log, std::size_t from, const std::string& needle) {
  std::vector<std::string> out;
  for (auto at = log.find(needle, from); at != std::string::npos; at = log.find(needle, at + 1)) {
    const auto start = log.rfind('\n', at);
    const auto end = log.find('\n', at);
    out.push_back(log.substr(start == std::string::npos ? 0 : start + 1, end - start));
  }
  return out;
}

// Requests that must be refused whole: each gets exactly one answer with its status, the
// connection is closed after it, and what followed in the same bytes is never answered as a
// request of its own.
TEST_F(PortalAttack, MalformedHeadsGetOneRefusalAndTheConnectionClosed) {
  ASSERT_NO_FATAL_FAILURE(startSite());
  // What a smuggled request would ask: answered 200 if it were ever read as a request.
  const std::string smuggled = "GET /static/forms/register.js HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunkedSmuggle = "0\r\n\r\n" + smuggled;
  struct Case {
    std::string what;
    std::string request;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"a header field of 20,000 bytes",
       "GET /api/entries HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", "431"},
      {"a head of many small fields over 16 KiB",
       [] {
         std::string r = "GET /api/entries HTTP/1.1\r\nHost: x\r\n";
         for (int i = 0; i < 400; ++i) r += "X-F" + std::to_string(i) + ": " + std::string(40, 'b') + "\r\n";
         return r + "\r\n";
       }(),
       "431"},
      {"a query over 64 KiB on a path that redirects",
       "GET /static?" + std::string(70000, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n", "431"},
      {"Transfer-Encoding xchunked",
       "POST /api/submit HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + chunkedSmuggle, "400"},
      {"Transfer-Encoding chunked, identity",
       "POST /api/submit HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + chunkedSmuggle,
       "400"},
      {"Transfer-Encoding gzip",
       "POST /api/submit HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, "400"},
      {"Transfer-Encoding gzip in a second field after chunked",
       "POST /api/submit HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" +
           chunkedSmuggle,
       "400"},
      {"Transfer-Encoding beside Content-Length",
       "POST /api/submit HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" +
           chunkedSmuggle,
       "400"},
      {"Content-Length before Transfer-Encoding gzip",
       "POST /api/submit HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
       "400"},
      {"HTTP/1.1 without Host", "GET /static/forms/register.js HTTP/1.1\r\n\r\n" + smuggled, "400"},
      {"two Host fields", "GET /static/forms/register.js HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + smuggled,
       "400"},
      {"two Host fields in HTTP/1.0", "GET /static/forms/register.js HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n",
       "400"},
  };
  for (const auto& c : cases) {
    const int fd = connectTo(portalPort_);
    ASSERT_GE(fd, 0) << c.what;
    sendAll(fd, c.request);
    const auto answer = readAnswer(fd, 15s);
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status, 0), 0u) << c.what << ": " << answer.substr(0, 300);
    EXPECT_EQ(count(answer, "HTTP/1.1 "), 1u) << c.what << ": answered more than once\n" << answer.substr(0, 600);
    expectServing(c.what);
  }

  // A long query on a redirecting path within the head's limit: redirected, and the query is
  // never markup in the answer's body.
  const int fd = connectTo(portalPort_);
  ASSERT_GE(fd, 0);
  sendAll(fd, "GET /static?" + std::string(10000, 'q') + "<script>x</script> HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto redirect = readAnswer(fd, 15s);
  ::close(fd);
  EXPECT_EQ(redirect.rfind("HTTP/1.1 301", 0), 0u) << redirect.substr(0, 300);
  const auto body = redirect.substr(std::min(redirect.size(), redirect.find("\r\n\r\n")));
  EXPECT_NE(body.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos) << body.substr(body.size() - 200);
  EXPECT_EQ(body.find("<script>"), std::string::npos);
  expectCleanStop();
}

// The program started with 1,024 descriptors and flooded with 5,000 connections: the portal
// closes what it cannot serve and counts it, the rest of the program keeps its descriptors, and
// an alert of a hive added during the flood is paged with that hive's own local time (its zone is
// loaded then). The portal answers again once the flood is over.
TEST_F(PortalAttack, ADescriptorFloodLeavesPagingWhole) {
  ASSERT_NO_FATAL_FAILURE(startSite({"/usr/bin/prlimit", "--nofile=1024"}));

  constexpr int kFlood = 5000;
  std::vector<int> flood;
  flood.reserve(kFlood);
  for (int i = 0; i < kFlood; ++i) {
    const int fd = connectTo(portalPort_);
    if (fd >= 0) flood.push_back(fd);
  }
  EXPECT_GT(flood.size(), 4000u);
  ASSERT_TRUE(testsupport::waitForLog(logPath(), "http: connections refused", 30s)) << log();

  // A hive of Fargo in a zone nobody has asked for yet, added while the flood holds the portal.
  const std::string hive = "e1e1e1e1-0000-4000-8000-00000000f100";
  testsupport::Postgres::shared().exec(
      db_, "INSERT INTO protected.hives (id, name, timezone, location) VALUES ('" + hive +
               "', 'Fargo Flood', 'Asia/Kolkata', 'Fargo')");
  raise("paged through the flood", hive);
  const auto page = nextTo(kMaja, 0, [](const std::string& body) {
    return body.find("MESSAGE: [E101] paged through the flood\n") != std::string::npos;
  }, 60s);
  ASSERT_TRUE(page) << log();
  EXPECT_NE(page->body.find("Alert for hive Fargo Flood\n"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find(" IST\n"), std::string::npos) << "the hive's own time\n" << page->body;

  for (int fd : flood) ::close(fd);
  bool answering = false;
  for (int i = 0; i < 100 && !answering; ++i) {
    answering = portalRequest(portalPort_, "/static/forms/register.js").rfind("HTTP/1.1 200", 0) == 0;
    if (!answering) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(answering) << log();
  EXPECT_EQ(log().find("Too many open files"), std::string::npos) << log();
  expectCleanStop();
}

// Connections that each hold a head of 16,000 bytes without its end cost the program at most what
// their heads hold, and it gives the memory back once they are gone.
TEST_F(PortalAttack, HeldHeadsCostBoundedMemory) {
  // The program under test is built as this test is: under a sanitizer its allocator keeps freed
  // memory on purpose (ASan's quarantine) or maps shadow memory beside every block (TSan), so a
  // resident set says nothing of what the portal holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator keeps freed memory on purpose";
#endif
  long before = 0;
  ASSERT_NO_FATAL_FAILURE(before = startMeasured());

  constexpr int kConnections = 1000;
  const std::string head = "GET /api/entries HTTP/1.1\r\nHost: x\r\nX-Held: " + std::string(16000 - 44, 'h');
  std::vector<int> held;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = connectTo(portalPort_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, head));
    held.push_back(fd);
  }
  const long during = peakResident();
  for (int fd : held) ::close(fd);
  std::this_thread::sleep_for(2s);
  expectServing("the held heads");
  const long after = residentKiB(client_->pid());
  EXPECT_LE(during - before, 40L << 10) << "KiB: " << before << " at start, " << during << " while held";
  EXPECT_LE(after - before, 10L << 10) << "KiB: " << before << " at start, " << after << " after";
  expectCleanStop();
}

// 1,000 connections each announce a body of 1 MiB and send it slowly: the portal takes as many
// as its budget of 64 MiB holds, answers the others 503 at once without reading their bodies, and
// its memory grows by the budget, not by what the senders announced.
TEST_F(PortalAttack, SlowBodiesStayWithinTheBudget) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' allocator keeps freed memory on purpose";
#endif
  long before = 0;
  ASSERT_NO_FATAL_FAILURE(before = startMeasured());

  constexpr int kBodies = 1000;
  constexpr std::size_t kBody = 1 << 20;
  constexpr std::size_t kBudget = 64 << 20;
  const std::string head = "POST /api/submit HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < kBodies; ++i) {
    const int fd = connectTo(portalPort_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, head));
    fds.push_back(fd);
  }
  const auto answers = receivedWithin(fds, 3s);
  std::vector<int> taken;
  std::size_t refused = 0;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (answers[i].empty()) {
      taken.push_back(fds[i]);
      continue;
    }
    EXPECT_EQ(answers[i].rfind("HTTP/1.1 503 ", 0), 0u) << answers[i];
    EXPECT_NE(answers[i].find("\r\nRetry-After: 1\r\n"), std::string::npos) << answers[i];
    ++refused;
  }
  EXPECT_EQ(taken.size(), kBudget / kBody) << refused << " refused";
  // All but the last byte of each body taken.
  const std::string body(kBody - 1, '{');
  for (int fd : taken) EXPECT_TRUE(sendAll(fd, body));
  const long during = peakResident();
  for (int fd : fds) ::close(fd);
  EXPECT_LE(during - before, static_cast<long>(kBudget >> 10) + (40L << 10))
      << "KiB: " << before << " at start, " << during << " with the bodies";
  expectServing("the slow bodies");
  expectCleanStop();
}

// What anyone who reaches the program can make it write: registrations on /api/submit go to
// standard output cut at 4 KiB each and at most 1 MiB a minute; an alert level of 60 KiB costs
// its log record about 1 KiB; 300 connections that send nothing until their time-out are one
// ERROR record.
TEST_F(PortalAttack, LogAndStandardOutputStayBounded) {
  ASSERT_NO_FATAL_FAILURE(startSite());
  expectServing("start");
  const std::string stdoutPath = dir_ + "/stdout.txt";
  const auto outBefore = testsupport::readFile(stdoutPath).size();
  const auto logBefore = log().size();

  constexpr int kSubmits = 400;
  const std::string registration = "{\"name\": \"" + std::string(8192, 'r') + "\"}";
  for (int i = 0; i < kSubmits; ++i) {
    const auto answer = testsupport::portalExchange(
        portalPort_, "POST /api/submit HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Connection: close\r\nContent-Length: " +
                         std::to_string(registration.size()) + "\r\n\r\n" + registration);
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
  }

  const std::string level(60 << 10, 'L');
  for (int i = 0; i < 20; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "e1000000-0000-4000-8000-%012d", i);
    testsupport::publishOn("site/alerts", testsupport::alertPayload(id, level, "junk", testsupport::kFargoNorth));
  }
  // Published after them, paged once they have been taken.
  raise("after the junk levels");
  ASSERT_EQ(pageCode("after the junk levels").size(), 6u) << log().substr(logBefore, 4000);

  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    const int fd = connectTo(portalPort_);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // The program closes them at its read time-out (10 s).
  const auto closed = receivedWithin(idle, 20s);
  for (int fd : idle) ::close(fd);
  for (const auto& c : closed) EXPECT_EQ(c, "");

  const auto text = log();
  const auto timeouts = recordsWith(text, logBefore, "i/o timeout");
  ASSERT_EQ(timeouts.size(), 1u) << text.substr(logBefore, 4000);
  EXPECT_NE(timeouts.front().find("level=ERROR msg=\"http: read request from 127.0.0.1:"), std::string::npos)
      << timeouts.front();
  EXPECT_LE(text.size() - logBefore, 256u << 10) << "bytes of log";
  for (const auto& record : recordsWith(text, logBefore, "LLLL")) {
    EXPECT_LE(record.size(), 4096u) << record.substr(0, 300);
  }

  const auto out = testsupport::readFile(stdoutPath);
  const auto written = out.size() - outBefore;
  EXPECT_GE(written, 512u << 10) << "the registrations reached standard output";
  EXPECT_LE(written, (1u << 20) + (64u << 10)) << "bytes on standard output";
  EXPECT_NE(out.find("\u2026 (" + std::to_string(registration.size() + 10) + " bytes)\n", outBefore),
            std::string::npos);
  expectCleanStop();
}

}  // namespace
