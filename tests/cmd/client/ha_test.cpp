// Copies of the program on one site, one of them active and the others standing by, and restarts of
// a copy in the middle of a paging: a critical alert's paging survives the end of the process that
// pages it, whether it was killed, stopped or cut off from its database, and is paged on, once per
// attempt and with its code, by whichever copy holds the site next. The page interval is shortened
// through the copies' settings; every other timing is the program's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/cmd/client/site_copies.hpp"
#include "tests/support/postgres/postgres_env.hpp"

namespace {

const auto* const kPostgres = ::testing::AddGlobalTestEnvironment(new testsupport::PostgresEnvironment);

using namespace std::chrono_literals;
using testsupport::kChidiPhone;
using testsupport::kFinalAttempt;
using testsupport::kMajaUser;
using testsupport::Page;
using Clock = std::chrono::system_clock;

const std::string kUnknownCode = "Unknown alert code.  Contact Corvanta";

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

int lastAttempt(const std::vector<Page>& pages) {
  int last = 0;
  for (const auto& p : pages) last = std::max(last, p.attempt);
  return last;
}

class Standby : public testsupport::SiteCopies {
 protected:
  // Every page of the alert carries its one code, and each attempt went out once, the first
  // batch included, whichever copies sent them.
  void expectOncePerAttempt(const std::string& message, const std::string& code) const {
    std::map<int, int> times;
    for (const auto& p : pages(message)) {
      ++times[p.attempt];
      EXPECT_EQ(p.code, code) << describe(message);
    }
    for (const auto& [attempt, n] : times) {
      EXPECT_EQ(n, 1) << "attempt " << attempt << " paged " << n << " times: " << describe(message);
    }
  }

  // Maja answers the alert's code: the copy holding the site thanks her, and the alert is hers.
  void expectAcknowledgedBy(int i, const std::string& id, const std::string& code) {
    ASSERT_EQ(answersReplies(), i) << logs();
    reply(code);
    EXPECT_EQ(thankedFor(code), i) << code << "\n" << logs();
    EXPECT_EQ(value("SELECT ack::text || '/' || ack_user::text FROM protected.alerts WHERE id = '" + id + "'"),
              std::string("true/") + kMajaUser);
  }

  // A value of the alert's paging state row; the error when it cannot be read.
  std::optional<std::string> state(const std::string& id, const std::string& what) const {
    try {
      return value("SELECT " + what + " FROM protected.alert_pagings WHERE alert_id = '" + id + "'");
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // Waits until an attempt of the alert has gone out to both recipients and is on record, so that
  // what ends the copy next comes between two attempts, not in the middle of one.
  void waitBatchDone(const std::string& message, const std::string& id, int attempt) const {
    const auto done = [&](const std::string& phone) {
      return waitPage(message, [&](const Page& p) { return p.attempt == attempt; }, 60s, phone);
    };
    ASSERT_TRUE(done(testsupport::kMajaPhone)) << describe(message) << "\n" << logs();
    ASSERT_TRUE(done(kChidiPhone)) << describe(message) << "\n" << logs();
    // Noted as gone out: the texts' rows and the batch's end are written after the gateway has
    // answered for its last text.
    EXPECT_TRUE(eventually([&] {
      return state(id, "attempt::text || '/' || batch_sent::text") == std::to_string(attempt) + "/true";
    })) << state(id, "attempt::text || '/' || batch_sent::text").value_or("no row") << "\n" << logs();
  }

  // Starts one copy, which takes the site, then the other, which stands by.
  void startActiveThenStandby(int active, int standby) {
    ASSERT_NO_FATAL_FAILURE(start(active));
    ASSERT_EQ(role(active), "active") << logs();
    ASSERT_NO_FATAL_FAILURE(start(standby));
    ASSERT_EQ(role(standby), "standby") << logs();
  }

  // A standby serves nothing of the portal, says so, and is not ready.
  void expectStandingBy(int i) const {
    for (const char* route : {"/api/entries", "/api/auth?phone=7015550101", "/api/alerts?phone=7015550101",
                              "/static/console/", "/static/forms/register.js"}) {
      const auto a = get(copy(i).portalPort, route);
      EXPECT_EQ(a.status, 503) << route << "\n" << a.head;
      EXPECT_EQ(a.body.rfind("standby", 0), 0u) << route << "\n" << a.body;
      EXPECT_NE(lower(a.head).find("\r\nretry-after: "), std::string::npos) << route << "\n" << a.head;
    }
    const auto ready = get(copy(i).opsPort, "/readyz");
    EXPECT_EQ(ready.status, 503) << ready.body;
    EXPECT_NE(ready.body.find("role: standby"), std::string::npos) << ready.body;
    EXPECT_EQ(metric(i, R"(alert_client_role{role="standby"})"), 1.0);
    EXPECT_EQ(metric(i, R"(alert_client_role{role="active"})"), 0.0);
    // The open alerts are the active copy's count: a standby, even one that was active, has none.
    const auto scraped = get(copy(i).opsPort, "/metrics").body;
    EXPECT_EQ(scraped.find("alert_client_alerts_open"), std::string::npos) << scraped;
  }
};

// Two copies started at the same moment: one takes the site and pages, the other stands by and
// takes nothing. Killed in the middle of a critical paging, the active copy hands it over: the
// other takes the site, pages the next attempt when it is due with the same code (no first batch
// again) and takes Maja's answer. Started again, the killed copy stands by.
TEST_F(Standby, StartedTogetherOnePagesAndAKillHandsThePagingToTheOther) {
  constexpr auto kInterval = 5s;
  const int copies[] = {addCopy("5s"), addCopy("5s")};
  for (int i : copies) launch(i);
  for (int i : copies) ASSERT_TRUE(logged(i, "initialization=complete")) << logs();
  std::vector<int> active;
  std::vector<int> standing;
  for (int i : copies) {
    const auto r = role(i);
    ASSERT_FALSE(r.empty()) << "copy " << i << " logged no role\n" << logs();
    (r == "active" ? active : standing).push_back(i);
  }
  ASSERT_EQ(active.size(), 1u) << logs();
  const int first = active.front();
  const int second = standing.front();

  expectStandingBy(second);
  EXPECT_TRUE(eventually([&] { return get(copy(first).opsPort, "/readyz").status == 200; }))
      << get(copy(first).opsPort, "/readyz").body;
  EXPECT_EQ(get(copy(first).portalPort, "/static/forms/register.js").status, 200);
  EXPECT_EQ(metric(first, R"(alert_client_role{role="active"})"), 1.0);
  EXPECT_TRUE(eventually([&] { return metric(first, R"(alert_client_alerts_open{level="critical"})").has_value(); }))
      << get(copy(first).opsPort, "/metrics").body;
  EXPECT_EQ(takesAlerts(), first) << logs();
  EXPECT_EQ(answersReplies(), first) << logs();

  const std::string message = "handed over by a kill";
  const auto id = raise(message);
  const auto paged = waitPage(message, [](const Page& p) { return p.attempt == 1; });
  ASSERT_TRUE(paged) << describe(message) << "\n" << logs();
  EXPECT_EQ(paged->copy, first);
  ASSERT_NO_FATAL_FAILURE(waitBatchDone(message, id, 2));
  const auto again = waitPage(message, [](const Page& p) { return p.attempt == 2; });
  ASSERT_TRUE(again) << describe(message) << "\n" << logs();
  EXPECT_EQ(again->copy, first);

  // Until now the standby took no alert, no reply and not the site, and texted nobody.
  EXPECT_FALSE(record(second, {"role=active"})) << logs();
  EXPECT_FALSE(record(second, {"handleAlert ReconfigureAlert"})) << logs();
  EXPECT_EQ(sent(second, kChidiPhone, kUnknownCode), 0u);
  EXPECT_EQ(sent(second, testsupport::kMajaPhone, "Are you attempting to login to the Corvanta Client Alert System?\n"
                                                   "\tPlease reply YES or NO."),
            0u);

  ASSERT_EQ(stop(first, SIGKILL), -1000 - SIGKILL);
  const auto killedAt = Clock::now();
  const auto before = pages(message);
  // When the last batch began: its first page, to either recipient.
  auto lastBatch = before.back().at;
  for (const auto& p : pages(message, kChidiPhone)) {
    if (p.attempt == before.back().attempt) lastBatch = std::min(lastBatch, p.at);
  }
  ASSERT_TRUE(logged(second, "role=active", 60s)) << logs();
  const auto next = waitPage(message, [&](const Page& p) { return p.at > killedAt; });
  ASSERT_TRUE(next) << describe(message) << "\n" << logs();
  EXPECT_EQ(next->copy, second);
  EXPECT_EQ(next->attempt, lastAttempt(before) + 1) << describe(message);
  EXPECT_EQ(next->code, paged->code);
  // Paged on when its time came, not started afresh: an interval after the last batch began (less
  // a moment for the send that the batch's first page took).
  EXPECT_GE(next->at, lastBatch + kInterval - 1s) << describe(message);
  EXPECT_TRUE(record(second, {"level=INFO", "\"paging resumed\"", id})) << log(second);
  EXPECT_EQ(metric(second, R"(alert_client_role{role="active"})"), 1.0);

  ASSERT_NO_FATAL_FAILURE(expectAcknowledgedBy(second, id, paged->code));
  const auto acknowledged = Clock::now();

  ASSERT_NO_FATAL_FAILURE(start(first));
  EXPECT_EQ(role(first), "standby") << logs();
  expectStandingBy(first);

  // Acknowledged, the paging is over for both copies: an interval later nothing more was paged.
  std::this_thread::sleep_until(acknowledged + kInterval + 1s);
  for (const auto& p : pages(message)) EXPECT_LT(p.at, acknowledged) << describe(message);
  expectOncePerAttempt(message, paged->code);
  for (int i : copies) EXPECT_EQ(stop(i, SIGTERM), 0) << logs();
}

// The only copy restarted while it pages a critical alert, killed or stopped: the alert stays open
// and keeps its paging state, and the copy started again pages on with the next attempt and the
// same code, and takes Maja's answer.
TEST_F(Standby, ARestartedCopyPagesOnWhereItStopped) {
  const int only = addCopy("1500ms");
  ASSERT_NO_FATAL_FAILURE(start(only));
  EXPECT_EQ(role(only, 10s), "active") << logs();
  struct Case {
    const char* name;
    int signal;
    int status;
  };
  for (const auto& c : {Case{"killed", SIGKILL, -1000 - SIGKILL}, Case{"stopped", SIGTERM, 0}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(takesAlerts(), only) << logs();
    const std::string message = std::string("paged on after the copy was ") + c.name;
    const auto id = raise(message);
    ASSERT_NO_FATAL_FAILURE(waitBatchDone(message, id, 1));
    const auto paged = waitPage(message, [](const Page& p) { return p.attempt == 1; });
    ASSERT_TRUE(paged) << describe(message) << "\n" << logs();

    ASSERT_EQ(stop(only, c.signal), c.status) << logs();
    const auto stoppedAt = Clock::now();
    const auto before = pages(message);
    EXPECT_EQ(ackOf(id), "-/-/-") << "ended without a word on the alert";
    EXPECT_EQ(state(id, "count(*)"), "1");

    ASSERT_NO_FATAL_FAILURE(start(only));
    EXPECT_EQ(role(only, 10s), "active") << logs();
    const auto next = waitPage(message, [&](const Page& p) { return p.at > stoppedAt; });
    ASSERT_TRUE(next) << describe(message) << "\n" << logs();
    EXPECT_EQ(next->attempt, lastAttempt(before) + 1) << describe(message);
    EXPECT_NE(next->body.find("\nAttempt "), std::string::npos) << next->body;
    EXPECT_EQ(next->code, paged->code);
    EXPECT_TRUE(record(only, {"level=INFO", "\"paging resumed\"", id})) << log(only);
    EXPECT_EQ(ackOf(id), "-/-/-");

    ASSERT_NO_FATAL_FAILURE(expectAcknowledgedBy(only, id, paged->code));
    expectOncePerAttempt(message, paged->code);
  }
  EXPECT_EQ(stop(only, SIGTERM), 0) << logs();
}

// How a stall of the active copy's alerts database ends: the server drops the stalled session (the
// proxy cuts the connections), or the network heals and what waited in the connections goes
// through, the fenced copy's own goodbye to its lock session among it.
enum class StallEnds { cut, healed };

void PrintTo(StallEnds ends, std::ostream* out) { *out << (ends == StallEnds::cut ? "cut" : "healed"); }

class StalledDatabase : public Standby, public ::testing::WithParamInterface<StallEnds> {};

// The active copy's connections to the alerts database stall (the server cut off from it, not
// gone): it notices its lock is lost and pages no more, and the standby does not take the site
// while the stalled session still holds it, however long the due page waits. Once that session is
// gone, a copy takes the site and pages the due attempt, each attempt still once; the fenced copy
// wrote nothing on the alert meanwhile.
TEST_P(StalledDatabase, TheActiveCopyStopsAndTheSiteWaitsForItsSession) {
  const int first = addCopy("6s", Through::proxy);
  const int second = addCopy("6s");
  ASSERT_NO_FATAL_FAILURE(startActiveThenStandby(first, second));
  ASSERT_EQ(takesAlerts(), first) << logs();

  const std::string message = "paged across a stalled database";
  const auto id = raise(message);
  ASSERT_NO_FATAL_FAILURE(waitBatchDone(message, id, 2));
  const auto again = waitPage(message, [](const Page& p) { return p.attempt == 2; });
  ASSERT_TRUE(again) << describe(message) << "\n" << logs();
  ASSERT_EQ(again->copy, first);

  auto& proxy = *copy(first).alertsDb;
  proxy.stall();
  ASSERT_TRUE(logged(first, "\"lock lost\"", 30s)) << logs();
  const auto lost = record(first, {"level=ERROR", "\"lock lost\""});
  ASSERT_TRUE(lost) << log(first);
  const auto lostAt = testsupport::recordTime(*lost);
  ASSERT_TRUE(lostAt) << *lost;
  // It says it stands by at once, while its close still waits for the stalled database.
  EXPECT_TRUE(logged(first, "role=standby", 5s)) << log(first);
  const auto activeSinceLost = [&] {
    const auto text = log(first);
    return text.find("role=active", text.find("\"lock lost\"")) != std::string::npos;
  };

  // The third attempt falls due and passes: nobody may page it while the session lives on.
  std::this_thread::sleep_until(again->at + 6s + 3s);
  EXPECT_FALSE(record(second, {"role=active"})) << "took the site while the other's session held it\n" << logs();
  EXPECT_FALSE(activeSinceLost()) << log(first);
  for (const auto& p : pages(message)) EXPECT_EQ(p.copy, first) << describe(message);

  const auto endedAt = Clock::now();
  if (GetParam() == StallEnds::cut) {
    proxy.cut();
  } else {
    proxy.unstall();
  }
  // The copy that takes the site next: the standby, or, once the network heals, either.
  int holder = -1;
  ASSERT_TRUE(eventually(
      [&] {
        holder = record(second, {"role=active"}) ? second : activeSinceLost() ? first : -1;
        return holder >= 0;
      },
      60s))
      << logs();
  if (GetParam() == StallEnds::cut) {
    EXPECT_EQ(holder, second) << "the fenced copy's database is out of its reach";
  }
  const auto next = waitPage(message, [&](const Page& p) { return p.at > endedAt; });
  ASSERT_TRUE(next) << describe(message) << "\n" << logs();
  EXPECT_EQ(next->copy, holder);
  std::vector<Page> before;
  for (const auto& p : pages(message)) {
    if (p.at < endedAt) before.push_back(p);
  }
  EXPECT_EQ(next->attempt, lastAttempt(before) + 1) << describe(message);
  EXPECT_EQ(next->code, again->code);
  EXPECT_EQ(ackOf(id), "-/-/-") << "written on the alert while fenced";
  proxy.restore();

  ASSERT_NO_FATAL_FAILURE(expectAcknowledgedBy(holder, id, again->code));
  expectOncePerAttempt(message, again->code);
  // Pages the fenced copy had asked for just before the loss may arrive a moment later; none after.
  for (const auto& p : before) EXPECT_LE(p.at, *lostAt + 2s) << describe(message) << "\n" << *lost;

  // The other copy stands by, the fenced one with its database back if it is the other.
  const int other = holder == first ? second : first;
  EXPECT_TRUE(logged(other, "role=standby")) << log(other);
  if (other == first) {
    EXPECT_FALSE(activeSinceLost()) << log(first);
  }
  expectStandingBy(other);
}

INSTANTIATE_TEST_SUITE_P(HowTheStallEnds, StalledDatabase, ::testing::Values(StallEnds::cut, StallEnds::healed),
                         [](const ::testing::TestParamInfo<StallEnds>& info) {
                           return info.param == StallEnds::cut ? "SessionDropped" : "NetworkHealed";
                         });

// The active copy's alerts database stalls while it pages: fenced by its first failed check, it
// lets the reply topic go before it waits for its manager's close (held here by an alert whose
// statements wait on the stalled database), and its SMS manager answers nothing by the late route:
// Maja's answer in that moment is neither thanked nor written by the fenced copy. The paging is
// the next holder's, whose answer to her code acknowledges the alert.
TEST_F(Standby, AFencedCopyAnswersNoCodeByTheLateRoute) {
  const int first = addCopy("30s", Through::proxy);
  const int second = addCopy("30s");
  ASSERT_NO_FATAL_FAILURE(startActiveThenStandby(first, second));
  ASSERT_EQ(takesAlerts(), first) << logs();

  const std::string message = "answered while its copy stands down";
  const auto id = raise(message);
  ASSERT_NO_FATAL_FAILURE(waitBatchDone(message, id, 1));
  const auto paged = waitPage(message, [](const Page& p) { return p.attempt == 1; });
  ASSERT_TRUE(paged) << describe(message) << "\n" << logs();

  auto& proxy = *copy(first).alertsDb;
  proxy.stall();
  (void)raise("taken just before the fence");
  ASSERT_TRUE(logged(first, "\"lock lost\"", 30s)) << logs();
  reply(paged->code);
  std::this_thread::sleep_for(1s);
  proxy.unstall();

  ASSERT_TRUE(logged(second, "role=active", 60s)) << logs();
  EXPECT_TRUE(logged(second, "\"paging resumed\"=\"alert " + id, 30s)) << logs();
  EXPECT_EQ(ackOf(id), "-/-/-") << "written by the fenced copy\n" << logs();
  const std::string late = "Thank you for acknowledging " + paged->code;
  for (const auto& m : copy(first).gateway->messages()) {
    if (m.direction != "outbound-api" || m.to != testsupport::kMajaPhone) continue;
    EXPECT_EQ(m.body.rfind(late, 0), std::string::npos) << m.body << "\n" << logs();
    EXPECT_NE(m.body, "System Error, Please contact Corvanta (sms code not recognized)") << logs();
  }

  ASSERT_NO_FATAL_FAILURE(expectAcknowledgedBy(second, id, paged->code));
  EXPECT_EQ(ackOf(id).find("post alert window"), std::string::npos) << ackOf(id);
}

// A standby takes the site while its alerts database stalls in the middle of the take-over (the
// alert manager's first statement): its lock is checked all the while, so the first failed check
// fences it before that statement's own deadline ends, not after the whole take-over. Once the
// database answers again the copy takes the site anew.
TEST_F(Standby, TheLockIsCheckedWhileATakeOverWaitsOnTheDatabase) {
  const int taker = addCopy("30s", Through::proxy);
  const int holder = addCopy("30s");
  ASSERT_NO_FATAL_FAILURE(startActiveThenStandby(holder, taker));

  auto& proxy = *copy(taker).alertsDb;
  proxy.stallOn("FROM protected.alert_pagings p LEFT JOIN");
  ASSERT_EQ(stop(holder, SIGKILL), -1000 - SIGKILL);
  ASSERT_TRUE(logged(taker, "role=active", 60s)) << logs();
  ASSERT_TRUE(logged(taker, "\"lock lost\"", 60s)) << logs();
  const auto text = log(taker);
  const auto active = text.find("role=active");
  const auto lost = text.rfind("time=", text.find("\"lock lost\"", active));
  ASSERT_GT(lost, active) << text;
  EXPECT_EQ(text.substr(active, lost - active).find("level=ERROR"), std::string::npos)
      << "the take-over's statements failed before its lock was found lost\n" << text;
  EXPECT_TRUE(proxy.isStalled());
  EXPECT_TRUE(eventually([&] { return log(taker).find("role=standby", lost) != std::string::npos; }, 5s))
      << log(taker);

  proxy.unstall();
  ASSERT_TRUE(eventually(
      [&] {
        const auto now = log(taker);
        return now.find("role=active", now.find("\"lock lost\"")) != std::string::npos;
      },
      60s))
      << log(taker);
  EXPECT_EQ(takesAlerts(), taker) << logs();
  EXPECT_EQ(answersReplies(), taker) << logs();
}

// A critical paging past its final attempt, waiting in its reply window, when its copy restarts:
// the copy started again takes the code back, sends no page, and Maja's answer acknowledges the
// alert.
TEST_F(Standby, ACodeAnsweredInTheReplyWindowAfterARestartAcknowledges) {
  const int only = addCopy("1s");
  ASSERT_NO_FATAL_FAILURE(start(only));
  EXPECT_EQ(role(only, 10s), "active") << logs();
  ASSERT_EQ(takesAlerts(), only) << logs();
  const std::string message = "answered in the reply window after a restart";
  const auto id = raise(message);
  const auto last = waitPage(message, [](const Page& p) { return p.attempt == kFinalAttempt; });
  ASSERT_TRUE(last) << describe(message) << "\n" << logs();
  ASSERT_TRUE(eventually([&] { return metric(only, R"(alert_client_pagings_open{phase="reply_window"})") == 1.0; }))
      << get(copy(only).opsPort, "/metrics").body;

  ASSERT_EQ(stop(only, SIGTERM), 0) << logs();
  EXPECT_EQ(value("SELECT (ack IS TRUE)::text FROM protected.alerts WHERE id = '" + id + "'"), "false");
  const auto restartedAt = Clock::now();
  ASSERT_NO_FATAL_FAILURE(start(only));
  EXPECT_EQ(role(only, 10s), "active") << logs();

  ASSERT_NO_FATAL_FAILURE(expectAcknowledgedBy(only, id, last->code));
  for (const auto& p : pages(message)) EXPECT_LT(p.at, restartedAt) << describe(message);
  expectOncePerAttempt(message, last->code);
}

}  // namespace
