// The topic streams against a private mosquitto.
#include "cmd/client/topics/topics.hpp"

#include <gtest/gtest.h>

#include "tests/support/mosquitto/mosquitto.hpp"
#include "tests/support/mqtt/testing.hpp"

namespace topics {
namespace {

using mqtttest::runLoop;
using task::Wake;
using namespace std::chrono_literals;

// GoogleTest builds the fixture anew for each test, so stopping the broker in one test cannot
// disturb another. The name given to config also selects the client in publish, so the two must
// agree and publishing has to wait until Init has succeeded.
struct Streams : ::testing::Test {
  testsupport::Mosquitto broker;
  std::shared_ptr<mqtttest::CaptureSink> sink = mqtttest::sharedSink(true);
  std::shared_ptr<logging::Logger> logger = mqtttest::sharedLogger();

  // Every key but "db_update", which is missing from the configuration.
  mq::ClientConfig config(const std::string& name) const {
    return mq::ClientConfig{
        name, "tcp", testsupport::Mosquitto::host(), std::to_string(broker.port()), "", "site",
        "pw",
        {{"alerts", "t/alerts"}, {"tables", "t/tables"}, {"sms_reply", "t/sms_reply"},
         {"sms_update", "t/sms_update"}, {"other", "t/other"}}};
  }
  // The strings are taken by value so that the coroutine owns them while it is suspended.
  static task::Task<errors::Status> publish(std::string name, std::string topic,
                                           std::string payload) {
    co_return co_await mq::mgrInit(nullptr)->broker(name)->Publish(topic, payload);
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

}  // namespace
}  // namespace topics
