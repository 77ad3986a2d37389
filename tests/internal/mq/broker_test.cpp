// The broker connection against a private mosquitto.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/mq/mq.hpp"
#include "internal/mq/status.hpp"
#include "tests/support/loop/loop.hpp"
#include "tests/support/mosquitto/mosquitto.hpp"
#include "tests/support/mqtt/testing.hpp"
#include "tests/support/tcpproxy/tcpproxy.hpp"

namespace mq {
namespace {

using mqtttest::CaptureSink;
using mqtttest::eventually;
using mqtttest::runLoop;
using task::Wake;

Settings fastSettings() {
  Settings s;
  s.maxReconnectWait = 2s;  // a restarted broker is found again quickly
  return s;
}

ClientConfig plainConfig(const testsupport::Mosquitto& m, const std::string& name) {
  return ClientConfig{name, "tcp", testsupport::Mosquitto::host(), std::to_string(m.port()), "",
                      "hive", "secret", {}};
}

ClientConfig portConfig(int port, const std::string& name) {
  return ClientConfig{
      name, "tcp", testsupport::Mosquitto::host(), std::to_string(port), "", "hive", "secret", {}};
}

ClientConfig tlsConfig(const testsupport::Mosquitto& m, const std::string& name,
                       const std::string& cert) {
  return ClientConfig{name, "ssl", testsupport::Mosquitto::host(), std::to_string(m.tls_port()),
                      cert, "hive", "secret", {}};
}

struct Fixture : ::testing::Test {
  testsupport::Mosquitto broker;
  std::shared_ptr<CaptureSink> sink = mqtttest::sharedSink(true);
  std::shared_ptr<logging::Logger> logger = mqtttest::sharedLogger();
};

using Subscriptions = Fixture;
using Connection = Fixture;
using RegistryClose = Fixture;
using Sessions = Fixture;

// Publishes through the broker registered under name and expects the payload on q.
task::Task<> expectRoundTrip(std::string name, MessageQueue& q, std::string topic,
                             std::string payload) {
  auto b = mgrInit(nullptr)->broker(name);
  EXPECT_TRUE(co_await b->Publish(topic, payload));
  auto r = co_await task::receive(q, task::Scope::root(), 10s);
  EXPECT_EQ(r.wake, Wake::done);
  if (r.wake != Wake::done) co_return;
  EXPECT_EQ(r.value->Topic, topic);
  EXPECT_EQ(r.value->Payload, payload);
}

TEST_F(Subscriptions, EachMessageArrivesAsItsOwnRecordInOrder) {
  runLoop([&]() -> task::Task<> {
    auto cfg = plainConfig(broker, "order");
    auto c = co_await ClientInit(logger, cfg);
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    if (!c) co_return;
    auto client = *c;
    EXPECT_EQ(client->GetUser(), "hive");
    EXPECT_EQ(client->GetPW(), "secret");
    auto brokerSawID = [&] { return broker.log().find(client->GetID()) != std::string::npos; };
    EXPECT_TRUE(co_await eventually(brokerSawID)) << "the broker saw the id GetID returns";

    auto sub = std::make_shared<Subscriber>("hives/+/alerts", 0);
    auto q = co_await client->AddSub(sub);
    EXPECT_TRUE(q);
    if (!q) co_return;
    // One at a time: while a hand-over waits, the library's threads (every client's) stand still.
    auto pub = co_await mqtttest::Publisher::open(broker.port());
    const std::vector<std::string> payloads = {"first", "", "third"};
    std::vector<Message> got;
    for (const auto& p : payloads) {
      const bool sent = co_await pub->publish("hives/7/alerts", p);
      EXPECT_TRUE(sent);
      auto r = co_await task::receive(*q, task::Scope::root(), 10s);
      EXPECT_EQ(r.wake, Wake::done);
      if (r.wake != Wake::done) co_return;
      got.push_back(std::move(*r.value));
    }
    EXPECT_EQ(got[0].Payload, "first");
    EXPECT_EQ(got[1].Payload, "") << "an empty payload stays empty";
    EXPECT_EQ(got[2].Payload, "third");
    for (auto& m : got) EXPECT_EQ(m.Topic, "hives/7/alerts");
    co_await client->Close();
  });
}

TEST_F(Subscriptions, DuplicateAndEmptyTopicsAreRefused) {
  struct Case {
    std::string topic;
    std::vector<std::string_view> record;
  };
  const std::vector<Case> cases = {
      {"dup", {"level=WARN", "msg=\"Broker Handler\"",
               "\"Client hive attempt to subscribe to same topic\"=dup"}},
      {"", {"level=ERROR", "msg=\"MQTT Manager\"", "Topic  subscribe\"="}},
  };
  runLoop([&]() -> task::Task<> {
    auto cfg = plainConfig(broker, "refusals");
    auto c = co_await ClientInit(logger, cfg);
    EXPECT_TRUE(c);
    if (!c) co_return;
    auto client = *c;
    auto first = std::make_shared<Subscriber>("dup", 0);
    auto q = co_await client->AddSub(first);
    EXPECT_TRUE(q);
    if (!q) co_return;

    for (auto& tc : cases) {
      auto refused = co_await client->AddSub(std::make_shared<Subscriber>(tc.topic, 0));
      EXPECT_EQ(refused, nullptr) << "topic '" << tc.topic << "'";
      EXPECT_EQ(sink->count(tc.record), 1u) << sink->all();
    }
    EXPECT_EQ(co_await client->AddSub(nullptr), nullptr);
    co_await expectRoundTrip("refusals", *q, "dup", "still here");
    co_await client->Close();
  });
}

TEST_F(Connection, TLSTrustsExactlyTheConfiguredRoots) {
  const std::string junk = "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name;
    std::string cert;
    bool connects;
  } cases[] = {
      {"tls-own-ca", broker.ca_pem(), true},
      {"tls-own-ca-after-junk", junk + broker.ca_pem(), true},
      {"tls-foreign-ca", broker.foreign_ca_pem(), false},
      {"tls-nothing-parses", junk, false},
  };
  runLoop([&]() -> task::Task<> {
    for (auto& tc : cases) {
      auto cfg = tlsConfig(broker, tc.name, tc.cert);
      auto c = co_await ClientInit(logger, cfg);
      EXPECT_EQ(c.ok(), tc.connects) << tc.name << ": " << (c ? "connected" : c.error().message);
      if (!c) {
        const std::string want = "mqtt client init: unable to create broker: Broker " + tc.name +
                                 " unable to connect with admin client hive: broker " + tc.name +
                                 " client hive connect fail: ";
        EXPECT_EQ(c.error().message.rfind(want, 0), 0u) << c.error().message;
        EXPECT_EQ(mgrInit(nullptr)->broker(tc.name), nullptr) << "a failed broker is dropped";
        continue;
      }
      auto q = co_await (*c)->AddSub(std::make_shared<Subscriber>("tls/topic", 0));
      EXPECT_TRUE(q);
      if (q) co_await expectRoundTrip(tc.name, *q, "tls/topic", "over tls");
      co_await (*c)->Close();
    }
  });
}

TEST_F(Connection, ReconnectsAfterBrokerRestartAndSubscribesAgain) {
  runLoop([&]() -> task::Task<> {
    auto cfg = plainConfig(broker, "restart");
    auto c = co_await ClientInit(logger, cfg, fastSettings());
    EXPECT_TRUE(c);
    if (!c) co_return;
    auto q = co_await (*c)->AddSub(std::make_shared<Subscriber>("restart/topic", 0));
    EXPECT_TRUE(q);
    if (!q) co_return;
    const std::string who = "msg=\"Broker restart client hive\"";
    EXPECT_EQ(sink->count({who, "\"Connection Established\"=\"\""}), 1u);

    broker.stop();
    auto lost = [&] { return sink->count({who, "level=ERROR", "\"Connection Lost\"="}) == 1; };
    EXPECT_TRUE(co_await eventually(lost)) << sink->all();
    broker.start();
    auto established = [&] { return sink->count({who, "Connection Established"}) == 2; };
    EXPECT_TRUE(co_await eventually(established)) << sink->all();

    // The subscription is renewed right after the reconnection; publish until it is in force.
    auto pub = co_await mqtttest::Publisher::open(broker.port());
    bool received = false;
    for (int i = 0; i < 50 && !received; ++i) {
      (void)co_await pub->publish("restart/topic", "after restart");
      auto r = co_await task::receive(*q, task::Scope::root(), 200ms);
      received = r.wake == Wake::done && r.value->Payload == "after restart";
    }
    EXPECT_TRUE(received) << "messages published after the restart arrive";
    co_await (*c)->Close();
  });
}

TEST_F(Subscriptions, CloseEndsEverySubscriptionEvenWithAHandOverWaiting) {
  runLoop([&]() -> task::Task<> {
    auto cfg = plainConfig(broker, "close");
    auto c = co_await ClientInit(logger, cfg);
    EXPECT_TRUE(c);
    if (!c) co_return;
    auto client = *c;
    auto read = co_await client->AddSub(std::make_shared<Subscriber>("close/read", 0));
    auto unread = co_await client->AddSub(std::make_shared<Subscriber>("close/unread", 0));
    EXPECT_TRUE(read && unread);
    if (!read || !unread) co_return;
    co_await expectRoundTrip("close", *read, "close/read", "one");
    // Nobody reads this one: the library's thread waits in the hand-over until removal begins.
    auto pub = co_await mqtttest::Publisher::open(broker.port());
    const bool sent = co_await pub->publish("close/unread", "stuck");
    EXPECT_TRUE(sent);
    co_await task::sleep(task::Scope::root(), 100ms);

    co_await client->Close();
    const std::vector<MessageQueuePtr> queues = {read, unread};
    for (const auto& q : queues) {
      auto r = co_await task::receive(*q, task::Scope::root(), 5s);
      EXPECT_EQ(r.wake, Wake::closed) << "nothing is delivered after Close";
    }
  });
}

// A broker that answers the connection only after the connect wait: the client counts as added,
// a subscription refused because the connection is still pending is kept (its record written)
// and made when the connection completes; empty and duplicate topics are still refused.
TEST_F(Subscriptions, KeptWhileTheFirstConnectionIsPendingAndMadeWhenItCompletes) {
  testsupport::TcpProxy late(broker.port(), 1500ms);
  Settings settings;
  settings.connectWait = 300ms;
  runLoop([&]() -> task::Task<> {
    auto cfg = portConfig(late.port(), "late");
    auto c = co_await ClientInit(logger, cfg, settings);
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    if (!c) co_return;
    auto client = *c;
    auto q = co_await client->AddSub(std::make_shared<Subscriber>("late/topic", 0));
    EXPECT_TRUE(q) << "kept for the first connection";
    EXPECT_EQ(
        sink->count({"level=ERROR", "msg=\"MQTT Manager\"",
                     "\"Broker late Client " + client->GetID() + " Topic late/topic subscribe\"="}),
        1u)
        << sink->all();
    EXPECT_EQ(sink->count({"msg=\"Broker late client hive\"", "Connection Established"}), 0u)
        << "the connection is still pending";
    EXPECT_EQ(co_await client->AddSub(std::make_shared<Subscriber>("late/topic", 0)), nullptr);
    EXPECT_EQ(co_await client->AddSub(std::make_shared<Subscriber>("", 0)), nullptr);
    if (!q) co_return;

    auto pub = co_await mqtttest::Publisher::open(broker.port());
    bool received = false;
    for (int i = 0; i < 100 && !received; ++i) {
      (void)co_await pub->publish("late/topic", "after the late answer");
      auto r = co_await task::receive(*q, task::Scope::root(), 100ms);
      received = r.wake == Wake::done && r.value->Payload == "after the late answer";
    }
    EXPECT_TRUE(received) << sink->all();
    co_await client->Close();
  });
}

// Closing while the connection is still under way (the broker accepted the connection and never
// answers): the library refuses some of the closing calls, and the close still completes.
TEST_F(Connection, CloseWhileTheBrokerNeverAnswers) {
  testsupport::TcpProxy silent(0);
  Settings settings;
  settings.connectWait = 200ms;
  runLoop([&]() -> task::Task<> {
    auto cfg = portConfig(silent.port(), "silent");
    auto c = co_await ClientInit(logger, cfg, settings);
    EXPECT_TRUE(c) << "still pending after the wait: counted as added";
    if (!c) co_return;
    auto q = co_await (*c)->AddSub(std::make_shared<Subscriber>("silent/topic", 0));
    EXPECT_TRUE(q);
    co_await mgrInit(nullptr)->broker("silent")->Close();
    if (q) {
      EXPECT_EQ((co_await task::receive(*q, task::Scope::root(), 5s)).wake, Wake::closed);
    }
  });
  EXPECT_EQ(silent.accepted(), 1);
}

// Paho holds its process-wide lock while it delivers a message (and while it resolves a host
// name). A client made meanwhile waits for that lock on the blocking pool: the event loop goes on
// and here is the one to let the delivery finish. Made on the loop, it would block the loop until
// the watchdog lets the delivery go after 20 s.
TEST_F(Connection, ConnectingWaitsForThePahoLockOffTheEventLoop) {
  std::mutex mu;
  std::condition_variable cv;
  bool delivering = false;
  bool release = false;
  bool releasedByLoop = false;
  auto blockingSink = [&](Message&&) {
    std::unique_lock lock(mu);
    delivering = true;
    cv.wait(lock, [&] { return release; });
  };
  auto letGo = [&](bool byLoop) {
    {
      std::lock_guard lock(mu);
      if (!release) releasedByLoop = byLoop;
      release = true;
    }
    cv.notify_all();
  };
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return release; });
    lock.unlock();
    letGo(false);
  });
  testsupport::runLoop(
      [&]() -> task::Task<> {
        auto cfgA = plainConfig(broker, "lock-a");
        auto a = co_await ClientInit(logger, cfgA);
        EXPECT_TRUE(a);
        if (!a) co_return;
        auto q = co_await (*a)->AddSub(std::make_shared<Subscriber>("lock/topic", 0, blockingSink));
        EXPECT_TRUE(q);
        auto pub = co_await mqtttest::Publisher::open(broker.port());
        const bool sent = co_await pub->publish("lock/topic", "holds the library");
        EXPECT_TRUE(sent);
        auto inDelivery = [&] {
          std::lock_guard lock(mu);
          return delivering;
        };
        EXPECT_TRUE(co_await eventually(inDelivery));

        bool connected = false;
        auto connectB = [&]() -> task::Task<> {
          auto cfgB = plainConfig(broker, "lock-b");
          auto b = co_await ClientInit(logger, cfgB);
          EXPECT_TRUE(b);
          connected = true;
          if (b) co_await (*b)->Close();
        };
        task::spawn("test", connectB());
        co_await task::sleep(task::Scope::root(), 200ms);
        letGo(true);
        auto isConnected = [&] { return connected; };
        EXPECT_TRUE(co_await eventually(isConnected));
        co_await (*a)->Close();
      },
      60s);
  letGo(false);
  watchdog.join();
  EXPECT_TRUE(releasedByLoop) << "the event loop ran while the client was being made";
}

// Subscriptions removed while messages keep arriving: the library's thread delivers under its own
// lock, so a removal that called into the library while holding the subscription's lock could
// deadlock with it. Both ways of delivery, many rounds; a hang ends the test run.
TEST_F(Subscriptions, RemovedWhileMessagesArrive) {
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    mqtttest::Publisher pub(broker.port());
    // A steady few thousand a second: unpaced, the broker queues more than the client reads, and
    // every subscribe waits behind that backlog for its answer (seconds each on a busy machine).
    while (!stop) {
      (void)pub.publishAndWait("churn/topic", "m");
      std::this_thread::sleep_for(200us);
    }
  });
  testsupport::runLoop(
      [&]() -> task::Task<> {
        auto cfg = plainConfig(broker, "churn");
        auto c = co_await ClientInit(logger, cfg);
        EXPECT_TRUE(c);
        if (!c) co_return;
        auto client = *c;
        std::atomic<int> sunk{0};
        int handedOver = 0;
        for (int round = 0; round < 100; ++round) {
          const bool viaSink = round % 2 == 0;
          auto sub =
              viaSink ? std::make_shared<Subscriber>("churn/topic", 0, [&](Message&&) { ++sunk; })
                      : std::make_shared<Subscriber>("churn/topic", 0);
          auto q = co_await client->AddSub(sub);
          EXPECT_TRUE(q) << "round " << round;
          if (!q) break;
          if (!viaSink) {
            auto r = co_await task::receive(*q, task::Scope::root(), 5s);
            if (r.wake == Wake::done) ++handedOver;
          } else {
            co_await task::sleep(task::Scope::root(), 2ms);
          }
          std::vector<SubscriberPtr> gone = {sub};
          co_await client->RemoveSubs(gone);
          EXPECT_FALSE(sub->active());
          Wake end = Wake::done;
          while (end == Wake::done)
            end = (co_await task::receive(*q, task::Scope::root(), 5s)).wake;
          EXPECT_EQ(end, Wake::closed) << "round " << round;
        }
        EXPECT_GT(sunk.load(), 0);
        EXPECT_EQ(handedOver, 50);
        co_await client->Close();
      },
      90s);
  stop = true;
  flood.join();
}

TEST_F(RegistryClose, ClosesOnceWhicheverCloseStartsIt) {
  enum class Start { registry, lastBroker };
  runLoop([&]() -> task::Task<> {
    const std::vector<Start> starts = {Start::registry, Start::lastBroker};
    for (auto start : starts) {
      auto mgr = mq::Registry::create(logger);
      auto cfg = BrokerConfig::from(plainConfig(broker, "reg-a"));
      EXPECT_TRUE(co_await mgr->registerBroker(cfg));
      EXPECT_TRUE(co_await mgr->registerBroker(cfg)) << "a second registration is no error";
      auto a = mgr->broker("reg-a");
      auto q = co_await a->AddSub(std::make_shared<Subscriber>("reg/topic", 0));
      EXPECT_TRUE(q);
      if (start == Start::registry) {
        co_await mgr->Close();
        co_await mgr->Close();
      } else {
        co_await a->Close();
        co_await a->Close();
      }
      EXPECT_TRUE(a->closed());
      EXPECT_TRUE(mgr->closed());
      EXPECT_EQ(mgr->broker("reg-a"), nullptr);
      if (q) {
        EXPECT_EQ((co_await task::receive(*q, task::Scope::root(), 5s)).wake, Wake::closed);
      }
    }
    EXPECT_EQ(sink->count({"\"Register Broker\"=\"Broker reg-a already exists\""}), 2u);
    EXPECT_EQ(sink->count({"\"Closing Broker\"=reg-a"}), 2u) << "each broker closes once";
  });
}

// The connection state listed under the name, if any.
std::optional<bool> listed(const std::string& name) {
  for (const auto& c : connectionStatuses()) {
    if (c.client == name) return c.connected;
  }
  return std::nullopt;
}

// A session client's subscriptions outlive Leave at the broker: a message published on them with
// QoS 1 meanwhile goes to the next client under the same id, right after its connection (its
// subscription is in place before, and its queue holds the message until OpenSession has
// completed and the reader comes). Close unsubscribes: nothing is kept after it. The client is
// listed under its own name until it leaves, and the broker's closing leaves it too.
TEST_F(Sessions, LeaveKeepsTheSubscriptionsAndCloseForgetsThem) {
  Settings settings;
  settings.disconnectQuiesce = 20ms;
  runLoop([&]() -> task::Task<> {
    // A registry of its own: closing its one broker closes it, not the process-wide one.
    auto mgr = Registry::create(logger);
    auto cfg = BrokerConfig::from(plainConfig(broker, "kept"));
    EXPECT_TRUE(co_await mgr->registerBroker(cfg, settings));
    auto b = mgr->broker("kept");
    const std::string topic = "kept/topic";
    auto open = [&]() -> task::Task<std::optional<SessionClient>> {
      std::vector<SubscriberPtr> subs = {std::make_shared<Subscriber>(topic, 1)};
      auto s = co_await b->OpenSession("hive_kept", "kept/hive_kept", subs);
      EXPECT_TRUE(s) << (s ? "" : s.error().message);
      if (!s) co_return std::nullopt;
      EXPECT_EQ(s->queues.size(), 1u);
      EXPECT_TRUE(s->queues[0]);
      if (!s->queues[0]) co_return std::nullopt;
      co_return std::move(*s);
    };
    // The next payload; none when the queue closed (or nothing came).
    auto receive = [](SessionClient& s) -> task::Task<std::optional<std::string>> {
      auto r = co_await task::receive(*s.queues[0], task::Scope::root(), 10s);
      if (r.wake != Wake::done) co_return std::nullopt;
      co_return r.value->Payload;
    };
    auto ended = [](SessionClient& s) -> task::Task<bool> {
      co_return (co_await task::receive(*s.queues[0], task::Scope::root(), 10s)).wake ==
          Wake::closed;
    };

    auto first = co_await open();
    if (!first) co_return;
    auto isConnected = [] { return listed("kept/hive_kept") == true; };
    EXPECT_TRUE(co_await eventually(isConnected));
    EXPECT_EQ(sink->count({"msg=\"Broker kept client hive_kept\"", "Connection Established"}), 1u)
        << "its records name its id, apart from the admin client's\n"
        << sink->all();
    EXPECT_TRUE(co_await b->Publish(topic, "present", 1));
    EXPECT_EQ(co_await receive(*first), "present");
    co_await first->client->Leave();
    EXPECT_TRUE(co_await ended(*first)) << "the subscription ends here";
    EXPECT_EQ(listed("kept/hive_kept"), std::nullopt) << "a client that left is not waited for";

    EXPECT_TRUE(co_await b->Publish(topic, "while away", 1));
    auto second = co_await open();
    if (!second) co_return;
    EXPECT_EQ(co_await receive(*second), "while away");
    co_await second->client->Close();
    EXPECT_TRUE(co_await ended(*second));

    EXPECT_TRUE(co_await b->Publish(topic, "after Close", 1));
    auto third = co_await open();
    if (!third) co_return;
    EXPECT_TRUE(co_await b->Publish(topic, "marker", 1));
    EXPECT_EQ(co_await receive(*third), "marker") << "nothing was kept after Close";
    co_await b->Close();
    EXPECT_TRUE(co_await ended(*third)) << "the broker's closing leaves it";
    EXPECT_EQ(listed("kept/hive_kept"), std::nullopt);
  });
}

}  // namespace
}  // namespace mq
