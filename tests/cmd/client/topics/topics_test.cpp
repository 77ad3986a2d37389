// The topic streams against a private mosquitto.
#include "cmd/client/topics/topics.hpp"

#include <gtest/gtest.h>

#include "cmd/client/telemetry/telemetry.hpp"
#include "internal/mq/status.hpp"

#include "tests/support/mosquitto/mosquitto.hpp"
#include "tests/support/mqtt/testing.hpp"
#include "tests/support/process/process.hpp"

namespace topics {
namespace {

using mqtttest::runLoop;
using task::Wake;
using namespace std::chrono_literals;

struct Streams : ::testing::Test {
  testsupport::Mosquitto broker;
  std::shared_ptr<mqtttest::CaptureSink> sink = mqtttest::sharedSink(true);
  std::shared_ptr<logging::Logger> logger = mqtttest::sharedLogger();

  // Every key but "db_update", which is missing from the configuration.
  mq::ClientConfig config(const std::string& name, const std::string& user = "site") const {
    return mq::ClientConfig{
        name, "tcp", testsupport::Mosquitto::host(), std::to_string(broker.port()), "", user,
        "pw",
        {{"alerts", "t/alerts"}, {"tables", "t/tables"}, {"sms_reply", "t/sms_reply"},
         {"sms_update", "t/sms_update"}, {"other", "t/other"}}};
  }
  // With QoS 1, completes once the broker has acknowledged the message.
  static task::Task<errors::Status> publish(std::string name, std::string topic,
                                           std::string payload, int qos = 0) {
    co_return co_await mq::mgrInit(nullptr)->broker(name)->Publish(topic, payload, qos);
  }
};

// Gives no value when the queue is closed or ten seconds pass, so a missing payload fails the
// comparison instead of blocking the test. An empty payload is still a value and differs from
// this.
task::Task<std::optional<std::string>> next(PayloadQueue& q) {
  auto r = co_await task::receive(q, task::Scope::root(), 10s);
  co_return r.wake == Wake::done ? r.value : std::nullopt;
}

TEST_F(Streams, PayloadsArriveInOrderAndAMissingTopicEndsItsStream) {
  runLoop([&]() -> task::Task<> {
    auto cfg = config("order");
    auto obj = co_await TopicStreams::Init(logger, cfg);
    EXPECT_TRUE(obj);
    if (!obj) co_return;
    auto db = (*obj)->stream(Stream::db_update);
    EXPECT_EQ((co_await task::receive(*db, task::Scope::root(), 5s)).wake, Wake::closed)
        << "no topic for db_update: its stream ends at once";
    // An unknown name gives a null pointer, whereas a known stream without a topic gives a queue
    // that is already closed.
    EXPECT_EQ((*obj)->stream("nonsense"), nullptr);

    // The empty payload in the middle must be delivered like the others and not be taken for the
    // end of the stream.
    const std::vector<std::string> payloads = {"one", "", "three"};
    for (const auto& p : payloads) EXPECT_TRUE(co_await publish("order", "t/alerts", p));
    auto alerts = (*obj)->stream("alerts");
    for (const auto& p : payloads) EXPECT_EQ(co_await next(*alerts), p);
    co_await (*obj)->Close();
  });
}

TEST_F(Streams, StalledReaderDelaysNoOtherStreamAndLaterGetsEverythingInOrder) {
  runLoop([&]() -> task::Task<> {
    auto cfg = config("stall");
    auto obj = co_await TopicStreams::Init(logger, cfg);
    EXPECT_TRUE(obj);
    if (!obj) co_return;
    std::vector<std::string> backlog;
    for (int i = 0; i < 50; ++i) backlog.push_back("table " + std::to_string(i));
    for (const auto& p : backlog) EXPECT_TRUE(co_await publish("stall", "t/tables", p));
    // Published after the whole backlog, so its arrival shows that the 50 unread payloads do not
    // hold up the other stream.
    EXPECT_TRUE(co_await publish("stall", "t/sms_reply", "reply"));
    EXPECT_EQ(co_await next(*(*obj)->stream(Stream::sms_reply)), "reply")
        << "arrives while nobody reads the tables stream";
    auto tables = (*obj)->stream(Stream::tables);
    for (const auto& p : backlog) EXPECT_EQ(co_await next(*tables), p);
    co_await (*obj)->Close();
  });
}

// A stalled reader's buffer stays within its limits (count or bytes): the oldest payloads are
// dropped, one ERROR record per burst names the topic and the count, and the reader then gets the
// payload it was being handed and the newest ones, in order.
TEST_F(Streams, FullBufferDropsTheOldestWithOneRecordPerBurst) {
  struct Case {
    std::string name;
    Limits limits;
  };
  // Both limits leave room for five payloads: the first by count, the second by size, since each
  // backlog payload such as "p10" has three bytes and 5 * 3 is 15.
  const std::vector<Case> cases = {{"cap-count", {5, Limits{}.maxBytes}},
                                   {"cap-bytes", {Limits{}.maxPayloads, 5 * 3}}};
  runLoop([&]() -> task::Task<> {
    for (const auto& tc : cases) {
      // The sink is emptied for each case because the records are counted from here on.
      sink->clear();
      auto cfg = config(tc.name);
      auto obj = co_await TopicStreams::Init(logger, cfg, {}, tc.limits);
      EXPECT_TRUE(obj);
      if (!obj) co_return;
      auto tables = (*obj)->stream(Stream::tables);
      auto replies = (*obj)->stream(Stream::sms_reply);
      // The second burst shows that the count of dropped payloads starts again: its record must
      // say 15 and not 30.
      for (int burst = 1; burst <= 2; ++burst) {
        // The forwarding task takes the first payload and waits with it for the reader. Delivery
        // is ordered: once the marker arrives, so did every payload published before it.
        EXPECT_TRUE(co_await publish(tc.name, "t/tables", "held"));
        EXPECT_TRUE(co_await publish(tc.name, "t/sms_reply", "marker"));
        EXPECT_EQ(co_await next(*replies), "marker");
        // Gives the forwarding task time to take "held" out of the buffer. If it were still there,
        // it would be the oldest payload and be dropped.
        co_await task::sleep(task::Scope::root(), 50ms);
        std::vector<std::string> backlog;
        for (int i = 10; i < 30; ++i) backlog.push_back("p" + std::to_string(i));
        for (const auto& p : backlog) EXPECT_TRUE(co_await publish(tc.name, "t/tables", p));
        EXPECT_TRUE(co_await publish(tc.name, "t/sms_reply", "marker"));
        // Nothing is read from the tables stream before this marker, so all 20 payloads have met
        // the limit by then.
        EXPECT_EQ(co_await next(*replies), "marker");

        EXPECT_EQ(co_await next(*tables), "held");
        // Of the 20 payloads the last five remain, "p25" to "p29"; the other 15 are those named in
        // the record.
        for (std::size_t i = backlog.size() - 5; i < backlog.size(); ++i) {
          EXPECT_EQ(co_await next(*tables), backlog[i]);
        }
        const std::string record =
            "level=ERROR msg=\"MQTT Manager\" \"Topic t/tables buffer full\"=\"15 oldest payloads "
            "dropped\"";
        EXPECT_EQ(sink->count({record}), static_cast<std::size_t>(burst)) << tc.name << "\n"
                                                                          << sink->all();
      }
      co_await (*obj)->Close();
    }
  });
}

// The figure of one counter in a scrape of the process's metrics (0 when it is not there).
double scraped(const std::string& series) {
  const auto text = telemetry::scrape();
  const auto at = text.find("\n" + series + " ");
  return at == std::string::npos ? 0 : std::stod(text.substr(at + series.size() + 2));
}

// The counts the refusal records told, summed over the records that hold `what`.
std::uint64_t toldCount(const mqtttest::CaptureSink& sink, const std::string& what) {
  std::uint64_t sum = 0;
  const auto all = sink.all();
  for (auto at = all.find(what + " "); at != std::string::npos; at = all.find(what + " ", at + 1)) {
    sum += std::stoull(all.substr(at + what.size() + 1));
  }
  return sum;
}

// Retained messages on the alerts and SMS reply topics are replayed by the broker at every
// subscription: they are ignored and counted. A retained table is taken as any other.
TEST_F(Streams, RetainedAlertsAndRepliesAreIgnoredAndCounted) {
  for (const auto& [topic, payload] : std::vector<std::pair<std::string, std::string>>{
           {"t/alerts", "retained alert"}, {"t/sms_reply", "retained reply"}, {"t/tables", "retained table"}}) {
    testsupport::ProcessOptions pub;
    pub.program = "/usr/bin/mosquitto_pub";
    pub.args = {"-h", testsupport::Mosquitto::host(), "-p", std::to_string(broker.port()), "-q", "1",
                "-r", "-t", topic, "-m", payload};
    ASSERT_EQ(testsupport::runToEnd(pub, 30s), 0);
  }
  const std::string alertsSeries = "alert_client_payloads_ignored_total{stream=\"alerts\",reason=\"retained\"}";
  const std::string repliesSeries = "alert_client_payloads_ignored_total{stream=\"sms_reply\",reason=\"retained\"}";
  const auto alertsBefore = scraped(alertsSeries);
  const auto repliesBefore = scraped(repliesSeries);
  runLoop([&]() -> task::Task<> {
    sink->clear();
    auto obj = co_await TopicStreams::Init(logger, config("retained"));
    EXPECT_TRUE(obj);
    if (!obj) co_return;
    EXPECT_EQ(co_await next(*(*obj)->stream(Stream::tables)), "retained table");
    EXPECT_TRUE(co_await publish("retained", "t/alerts", "live alert", 1));
    EXPECT_TRUE(co_await publish("retained", "t/sms_reply", "live reply", 1));
    EXPECT_EQ(co_await next(*(*obj)->stream(Stream::alerts)), "live alert");
    EXPECT_EQ(co_await next(*(*obj)->stream(Stream::sms_reply)), "live reply");
    co_await (*obj)->Close();
    EXPECT_EQ(toldCount(*sink, "alerts retained"), 1u) << sink->all();
    EXPECT_EQ(toldCount(*sink, "sms_reply retained"), 1u) << sink->all();
  });
  EXPECT_EQ(scraped(alertsSeries) - alertsBefore, 1);
  EXPECT_EQ(scraped(repliesSeries) - repliesBefore, 1);
}

// An alert payload over the limit is refused before it is buffered: counted, and told in at most
// one ERROR record a period (the first at once, the rest when the period is over or at Close).
// Other streams take payloads of any size.
TEST_F(Streams, AlertPayloadsOverTheLimitAreRefusedAndToldInFewRecords) {
  Limits limits;
  limits.maxAlertPayload = 100;
  const std::string series = "alert_client_alerts_refused_total{reason=\"too_large\"}";
  const auto before = scraped(series);
  runLoop([&]() -> task::Task<> {
    sink->clear();
    auto obj = co_await TopicStreams::Init(logger, config("large"), {}, limits);
    EXPECT_TRUE(obj);
    if (!obj) co_return;
    const std::string over(101, 'x');
    const std::string exact(100, 'y');
    for (const auto* p : {&over, &over, &exact, &over}) EXPECT_TRUE(co_await publish("large", "t/alerts", *p, 1));
    EXPECT_TRUE(co_await publish("large", "t/alerts", "last", 1));
    EXPECT_TRUE(co_await publish("large", "t/tables", std::string(1000, 't'), 1));
    auto alerts = (*obj)->stream(Stream::alerts);
    EXPECT_EQ(co_await next(*alerts), exact);
    EXPECT_EQ(co_await next(*alerts), "last");
    EXPECT_EQ(co_await next(*(*obj)->stream(Stream::tables)), std::string(1000, 't'));
    co_await (*obj)->Close();
    EXPECT_EQ(toldCount(*sink, "alerts too_large"), 3u) << sink->all();
    EXPECT_LE(sink->count({"level=ERROR", "\"payloads refused\"="}), 2u) << sink->all();
  });
  EXPECT_EQ(scraped(series) - before, 3);
}

// One hive's flood fills the alerts buffer while its reader stalls: the payloads dropped are that
// hive's, and every payload of the other hive is still handed over, in order.
TEST_F(Streams, AFloodFromOneHiveLosesOnlyThatHivesPayloads) {
  Limits limits;
  limits.maxBytes = std::size_t{1} << 20;
  const std::string flooder = "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
  const std::string other = "3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161";
  auto alert = [](const std::string& hive, const std::string& message) {
    return "{\"level\":\"E101\",\"message\":\"" + message + "\",\"hive_id\":\"" + hive + "\"}";
  };
  runLoop([&]() -> task::Task<> {
    auto obj = co_await TopicStreams::Init(logger, config("flood"), {}, limits);
    EXPECT_TRUE(obj);
    if (!obj) co_return;
    const std::string junk(60 << 10, 'j');
    std::vector<std::string> genuine;
    for (int i = 0; i < 300; ++i) {
      if (i % 60 == 0) {
        genuine.push_back(alert(other, "genuine " + std::to_string(i)));
        EXPECT_TRUE(co_await publish("flood", "t/alerts", genuine.back()));
      }
      EXPECT_TRUE(co_await publish("flood", "t/alerts", alert(flooder, junk)));
    }
    genuine.push_back(alert(other, "last"));
    EXPECT_TRUE(co_await publish("flood", "t/alerts", genuine.back()));
    EXPECT_TRUE(co_await publish("flood", "t/sms_reply", "marker"));
    EXPECT_EQ(co_await next(*(*obj)->stream(Stream::sms_reply)), "marker");
    EXPECT_GT((*obj)->figures(Stream::alerts).buffered, 0u);
    std::vector<std::string> got;
    auto alerts = (*obj)->stream(Stream::alerts);
    while (got.empty() || got.back() != genuine.back()) {
      auto p = co_await next(*alerts);
      if (!p) break;
      if (p->find(other) != std::string::npos) got.push_back(*p);
    }
    EXPECT_EQ(got, genuine);
    EXPECT_GT((*obj)->figures(Stream::alerts).dropped, 200u) << "the flood overflowed the buffer";
    co_await (*obj)->Close();
  });
}

TEST_F(Streams, EveryStreamReceivesAgainAfterBrokerRestart) {
  runLoop([&]() -> task::Task<> {
    auto cfg = config("restart");
    mq::Settings settings;
    // Limits the wait between attempts to reconnect, so that the client returns within the time
    // this test polls.
    settings.maxReconnectWait = 2s;
    auto obj = co_await TopicStreams::Init(logger, cfg, settings);
    EXPECT_TRUE(obj);
    if (!obj) co_return;
    const std::string who = "msg=\"Broker restart client site\"";
    EXPECT_EQ(sink->count({who, "\"Connection Established\"=\"\""}), 1u) << sink->all();
    broker.stop();
    // Exactly one loss must be logged, and below exactly two connections in total: the first one
    // and the one after the restart.
    auto lost = [&] { return sink->count({who, "level=ERROR", "\"Connection Lost\"="}) == 1; };
    EXPECT_TRUE(co_await mqtttest::eventually(lost)) << sink->all();
    broker.start();
    auto established = [&] { return sink->count({who, "Connection Established"}) == 2; };
    EXPECT_TRUE(co_await mqtttest::eventually(established)) << sink->all();
    // db_update is left out because it has no topic here and its stream has already ended.
    const std::vector<Stream> streams = {Stream::alerts, Stream::tables, Stream::sms_reply,
                                         Stream::sms_update};
    for (auto s : streams) {
      // The enum value is used as an index, so kStreamKeys must keep the order of Stream.
      const std::string topic = "t/" + std::string(kStreamKeys[static_cast<std::size_t>(s)]);
      bool received = false;
      // Publish until the renewed subscription is in force.
      for (int i = 0; i < 50 && !received; ++i) {
        (void)co_await publish("restart", topic, "after restart");
        // The short wait lets the loop publish again soon if the subscription was not yet renewed.
        // Copies that arrive later do no harm, as all have the same text.
        auto r = co_await task::receive(*(*obj)->stream(s), task::Scope::root(), 200ms);
        received = r.wake == Wake::done && *r.value == "after restart";
      }
      EXPECT_TRUE(received) << topic;
    }
    co_await (*obj)->Close();
  });
}

TEST_F(Streams, CloseClosesEveryOutputQueue) {
  runLoop([&]() -> task::Task<> {
    auto cfg = config("close");
    auto obj = co_await TopicStreams::Init(logger, cfg);
    EXPECT_TRUE(obj);
    if (!obj) co_return;
    auto alerts = (*obj)->stream(Stream::alerts);
    EXPECT_TRUE(co_await publish("close", "t/alerts", "first"));
    // Shows that the stream was working before the unread payloads are sent.
    EXPECT_EQ(co_await next(*alerts), "first");
    // Left unread: buffered or in the hand-over when Close comes.
    EXPECT_TRUE(co_await publish("close", "t/alerts", "dropped"));
    EXPECT_TRUE(co_await publish("close", "t/tables", "dropped"));
    // Lets the payloads reach the streams, so that Close meets undelivered data.
    co_await task::sleep(task::Scope::root(), 100ms);
    co_await (*obj)->Close();
    // The first receive must already report the closed queue, so the unread payloads are discarded
    // and not handed out after Close.
    for (auto key : kStreamKeys) {
      EXPECT_EQ((co_await task::receive(*(*obj)->stream(key), task::Scope::root(), 5s)).wake,
                Wake::closed)
          << key;
    }
  });
}

TEST(SessionSetting, ParsesTheTwoNamesAndNamesAnythingElse) {
  struct Case {
    std::string text;
    std::optional<Session> session;  // none: refused
  };
  const std::vector<Case> cases = {{"clean", Session::clean},
                                   {"persistent", Session::persistent},
                                   {"", std::nullopt},
                                   {"Persistent", std::nullopt},
                                   {"clean ", std::nullopt},
                                   {"durable", std::nullopt}};
  for (const auto& tc : cases) {
    auto got = parseSession(tc.text);
    EXPECT_EQ(got.ok(), tc.session.has_value()) << "'" << tc.text << "'";
    if (got && tc.session) {
      EXPECT_EQ(*got, *tc.session) << tc.text;
    }
    if (!got) {
      EXPECT_NE(got.error().message.find("\"" + tc.text + "\""), std::string::npos)
          << got.error().message;
    }
  }
}

// The session's id is the user's, marked as the site's by the first 8 bytes of its derived value:
// another value, another id, never the guessable "<user>_active".
TEST(SessionSetting, TheClientIDCarriesTheSitesValue) {
  const std::string value("\x01\x23\x45\x67\x89\xab\xcd\xef\xff\x00", 10);
  EXPECT_EQ(sessionClientID("site", value), "site_active_0123456789abcdef");
  EXPECT_NE(sessionClientID("site", std::string(10, '\0')), sessionClientID("site", value));
  EXPECT_EQ(sessionShownName("site"), "site_active");
}

// Quick settings: a client that leaves the broker lingers only briefly.
mq::Settings quick() {
  mq::Settings s;
  s.disconnectQuiesce = 20ms;
  s.maxReconnectWait = 2s;
  return s;
}

Options standingBy(Session session) { return Options{.actAtStart = false, .session = session}; }

// The persistent client's connection state, when listed: "<broker>/<user>_active".
std::optional<bool> sessionListed(const std::string& name, const std::string& user) {
  for (const auto& c : mq::connectionStatuses()) {
    if (c.client == name + "/" + user + "_active") return c.connected;
  }
  return std::nullopt;
}

// A reader that waits on a stream until told to stop; what ended its wait.
struct WaitingReader {
  task::Scope scope = task::Scope::root();
  task::Event over;
  std::optional<task::Received<std::string>> got;

  static task::Task<> run(std::shared_ptr<WaitingReader> r, std::shared_ptr<PayloadQueue> q) {
    r->got = co_await task::receive(*q, r->scope);
    r->over.set();
  }
  // Stops the wait, and says how it ended.
  task::Task<Wake> stop() {
    scope.cancel();
    co_await over.wait();
    co_return got->wake;
  }
};

std::shared_ptr<WaitingReader> startReader(std::shared_ptr<PayloadQueue> q) {
  auto r = std::make_shared<WaitingReader>();
  task::spawn("test reader", WaitingReader::run(r, std::move(q)));
  return r;
}

// Standing by from the start, then acting, standing by and acting again, with either session:
// sms_update is heard throughout, alerts only while acting; StandBy drops and counts what the
// alerts stream had not handed over, leaves its queue open (a waiting reader gets neither a
// payload nor the close), and both calls do nothing the second time. The persistent client is
// listed for readiness only while acting.
TEST_F(Streams, ActingStreamsComeAndGoWhileTheirQueuesStayOpen) {
  const std::vector<Session> sessions = {Session::clean, Session::persistent};
  runLoop([&]() -> task::Task<> {
    for (auto session : sessions) {
      const std::string name = session == Session::clean ? "roles-clean" : "roles-kept";
      const std::string user = name + "-user";
      auto cfg = config(name, user);
      auto obj = co_await TopicStreams::Init(logger, cfg, quick(), {}, standingBy(session));
      EXPECT_TRUE(obj) << name;
      if (!obj) co_return;
      auto& streams = **obj;
      auto alerts = streams.stream(Stream::alerts);
      auto updates = streams.stream(Stream::sms_update);
      EXPECT_FALSE(streams.acting());
      auto dbUpdates = streams.stream(Stream::db_update);
      EXPECT_EQ((co_await task::receive(*dbUpdates, task::Scope::root(), 5s)).wake, Wake::closed)
          << name << ": no topic for db_update: its stream ends while standing by too";

      auto reader = startReader(alerts);
      EXPECT_TRUE(co_await publish(name, "t/alerts", "before acting"));
      EXPECT_TRUE(co_await publish(name, "t/sms_update", "update 1"));
      EXPECT_EQ(co_await next(*updates), "update 1") << name;
      co_await task::sleep(task::Scope::root(), 100ms);
      EXPECT_EQ(co_await reader->stop(), Wake::cancelled) << name << ": nothing on alerts";
      EXPECT_EQ(sessionListed(name, user), std::nullopt) << name;

      EXPECT_TRUE(co_await streams.Act()) << name;
      EXPECT_TRUE(co_await streams.Act()) << name << ": a second Act changes nothing";
      EXPECT_TRUE(streams.acting());
      if (session == Session::persistent) {
        auto connected = [&] { return sessionListed(name, user) == true; };
        EXPECT_TRUE(co_await mqtttest::eventually(connected)) << "listed while acting";
      } else {
        EXPECT_EQ(sessionListed(name, user), std::nullopt) << "one client only";
      }
      EXPECT_TRUE(co_await publish(name, "t/alerts", "acting"));
      EXPECT_EQ(co_await next(*alerts), "acting") << name;

      // Unread: one payload waits in the hand-over, the others in the buffer.
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await publish(name, "t/alerts", "unread"));
      auto twoBuffered = [&] { return streams.figures(Stream::alerts).buffered == 2; };
      EXPECT_TRUE(co_await mqtttest::eventually(twoBuffered)) << name;
      EXPECT_EQ(co_await streams.StandBy(), 3u) << name;
      EXPECT_EQ(co_await streams.StandBy(), 0u) << name << ": a second StandBy changes nothing";
      EXPECT_FALSE(streams.acting());
      EXPECT_EQ(sessionListed(name, user), std::nullopt) << name << ": not listed standing by";

      reader = startReader(alerts);
      EXPECT_TRUE(co_await publish(name, "t/alerts", "standing by"));
      EXPECT_TRUE(co_await publish(name, "t/sms_update", "update 2"));
      EXPECT_EQ(co_await next(*updates), "update 2") << name;
      co_await task::sleep(task::Scope::root(), 100ms);
      EXPECT_EQ(co_await reader->stop(), Wake::cancelled)
          << name << ": neither the dropped payloads nor the close reach a waiting reader";

      EXPECT_TRUE(co_await streams.Act()) << name;
      EXPECT_TRUE(co_await publish(name, "t/alerts", "acting again"));
      EXPECT_EQ(co_await next(*alerts), "acting again") << name;
      co_await streams.Close();
      EXPECT_FALSE(streams.acting());
      EXPECT_EQ((co_await task::receive(*alerts, task::Scope::root(), 5s)).wake, Wake::closed);
      EXPECT_EQ(sessionListed(name, user), std::nullopt) << name;
    }
  });
}

// A message of QoS 1 published on the alerts topic while the process stands by, after it acted
// once: a persistent session hands it over at the next Act, before what is published after; a
// clean session has forgotten the subscription.
TEST_F(Streams, OnlyAPersistentSessionKeepsWhatArrivesWhileStandingBy) {
  struct Case {
    Session session;
    std::string name;
    bool kept;
  };
  const std::vector<Case> cases = {{Session::clean, "kept-clean", false},
                                   {Session::persistent, "kept-persistent", true}};
  runLoop([&]() -> task::Task<> {
    for (const auto& tc : cases) {
      auto cfg = config(tc.name, tc.name + "-user");
      auto obj = co_await TopicStreams::Init(logger, cfg, quick(), {}, standingBy(tc.session));
      EXPECT_TRUE(obj) << tc.name;
      if (!obj) co_return;
      auto& streams = **obj;
      auto alerts = streams.stream(Stream::alerts);
      EXPECT_TRUE(co_await streams.Act());
      EXPECT_EQ(co_await streams.StandBy(), 0u);
      EXPECT_TRUE(co_await publish(tc.name, "t/alerts", "while standing by", 1));
      EXPECT_TRUE(co_await streams.Act());
      EXPECT_TRUE(co_await publish(tc.name, "t/alerts", "after acting", 1));
      if (tc.kept) {
        EXPECT_EQ(co_await next(*alerts), "while standing by") << tc.name;
      }
      EXPECT_EQ(co_await next(*alerts), "after acting") << tc.name;
      co_await streams.Close();
    }
  });
}

// Acting from the start with a persistent session: Init connects the persistent client as Act
// does, and the acting streams hear at once.
TEST_F(Streams, APersistentSessionFromTheStartActsAtInit) {
  runLoop([&]() -> task::Task<> {
    auto cfg = config("kept-at-start", "at-start-user");
    auto obj = co_await TopicStreams::Init(logger, cfg, quick(), {},
                                           Options{.session = Session::persistent});
    EXPECT_TRUE(obj);
    if (!obj) co_return;
    EXPECT_TRUE((*obj)->acting());
    auto connected = [&] { return sessionListed("kept-at-start", "at-start-user") == true; };
    EXPECT_TRUE(co_await mqtttest::eventually(connected));
    EXPECT_TRUE(co_await publish("kept-at-start", "t/alerts", "alert", 1));
    EXPECT_TRUE(co_await publish("kept-at-start", "t/sms_update", "update"));
    EXPECT_EQ(co_await next(*(*obj)->stream(Stream::alerts)), "alert");
    EXPECT_EQ(co_await next(*(*obj)->stream(Stream::sms_update)), "update");
    co_await (*obj)->Close();
  });
}

// The site's next active process (here a second TopicStreams with a broker registration of its
// own, under the same user) takes, with the same persistent id, what was published after the first
// one let go, whether by StandBy or by Close: neither unsubscribes. Back and forth: the first
// stands by for the second, the second closes and the first acts again.
TEST_F(Streams, TheNextActiveProcessTakesWhatWasPublishedAfterTheLastLetGo) {
  runLoop([&]() -> task::Task<> {
    const std::string user = "handover-user";
    auto cfgFirst = config("handover-first", user);
    auto cfgSecond = config("handover-second", user);
    const auto options = standingBy(Session::persistent);
    auto first = co_await TopicStreams::Init(logger, cfgFirst, quick(), {}, options);
    auto second = co_await TopicStreams::Init(logger, cfgSecond, quick(), {}, options);
    EXPECT_TRUE(first && second);
    if (!first || !second) co_return;
    auto firstAlerts = (*first)->stream(Stream::alerts);
    auto secondAlerts = (*second)->stream(Stream::alerts);
    // Published through the second's admin client: it stays open throughout.
    auto publishQos1 = [&](std::string payload) {
      return publish("handover-second", "t/alerts", std::move(payload), 1);
    };

    EXPECT_TRUE(co_await (*first)->Act());
    EXPECT_TRUE(co_await publishQos1("to the first"));
    EXPECT_EQ(co_await next(*firstAlerts), "to the first");

    EXPECT_EQ(co_await (*first)->StandBy(), 0u);
    EXPECT_TRUE(co_await publishQos1("after StandBy"));
    EXPECT_TRUE(co_await (*second)->Act());
    EXPECT_EQ(co_await next(*secondAlerts), "after StandBy");

    co_await (*second)->Close();
    EXPECT_TRUE(co_await publish("handover-first", "t/alerts", "after Close", 1));
    EXPECT_TRUE(co_await (*first)->Act());
    EXPECT_EQ(co_await next(*firstAlerts), "after Close");
    co_await (*first)->Close();
  });
}

}  // namespace
}  // namespace topics
