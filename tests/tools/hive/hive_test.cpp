// The hive simulator program against a private broker: what a subscriber of the alerts topic
// receives must decode as the alerts the program says it published.
#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/hivealert/alert.hpp"
#include "internal/hivealert/data.hpp"
#include "tests/support/mosquitto/mosquitto.hpp"
#include "tests/support/process/process.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kTopic = "site/alerts";
// A well-formed UUID, which the program insists on: the command line test shows "hive-1" being
// refused.
constexpr const char* kHive = "3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161";

// What one run of the program left behind. An empty status means it was still running at the
// limit, which also fails a comparison with an expected exit status.
struct Ran {
  std::optional<int> status;
  std::vector<std::vector<std::string>> lines;  // each printed line split at tabs
  std::string err;
};

// One broker serves the whole suite, while each test gets its own folder and subscriber. The
// subscriber is connected and subscribed before a test body starts, so nothing the program
// publishes can come too early to be seen.
class Hive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { broker_ = new testsupport::Mosquitto(); }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }

  void SetUp() override {
    dir_ = testsupport::makeTempDir("hive-test");
    sub_ = std::make_unique<mqtt::async_client>(uri(), "hive-test-subscriber");
    // Consuming starts before the connection, so that a message arriving right after the
    // subscription is already queued for received().
    sub_->start_consuming();
    // A clean session keeps the broker from carrying over a subscription or undelivered messages
    // from an earlier test, since each one uses the same client id.
    auto o = mqtt::connect_options_builder().clean_session().finalize();
    ASSERT_TRUE(sub_->connect(o)->wait_for(10s));
    ASSERT_TRUE(sub_->subscribe(kTopic, 1)->wait_for(10s));
  }
  void TearDown() override {
    sub_->disconnect()->wait_for(2s);
    testsupport::removeTree(dir_);
  }

  // The default argument is evaluated at each call, so it reads the port of the broker running
  // then. Another port can be given to aim at a place where no broker listens.
  static std::string uri(int port = broker_->port()) {
    return "tcp://127.0.0.1:" + std::to_string(port);
  }

  // Runs the program to its end, 60 s at most, and collects its output. The out and err files are
  // named the same for each run in a test, so the contents are read into Ran before returning.
  Ran run(std::vector<std::string> args, const std::string& tz = "UTC") {
    testsupport::ProcessOptions o;
    o.program = HIVE_PROGRAM;
    o.args = std::move(args);
    o.env["TZ"] = tz;  // the zone the hive writes its times in
    o.stdout_path = dir_ + "/out";
    o.stderr_path = dir_ + "/err";
    Ran r;
    r.status = testsupport::runToEnd(o, 60s);
    std::istringstream out(testsupport::readFile(o.stdout_path));
    for (std::string line; std::getline(out, line);) {
      std::vector<std::string> cells;
      std::istringstream cellsIn(line);
      // getline yields no cell after a final tab, so a line whose last column is empty comes out
      // one cell short.
      for (std::string cell; std::getline(cellsIn, cell, '\t');) cells.push_back(cell);
      r.lines.push_back(std::move(cells));
    }
    r.err = testsupport::readFile(o.stderr_path);
    return r;
  }

  // The next payload on the alerts topic, or nothing within the bound.
  std::optional<std::string> received(std::chrono::milliseconds bound = 10s) {
    mqtt::const_message_ptr m;
    // A null message can come out of the queue when the connection is lost; it counts as nothing
    // received.
    if (!sub_->try_consume_message_for(&m, bound) || !m) return std::nullopt;
    return m->to_string();
  }

  static testsupport::Mosquitto* broker_;
  std::string dir_;
  std::unique_ptr<mqtt::async_client> sub_;
};

testsupport::Mosquitto* Hive::broker_ = nullptr;

// Builds the text expected for alert n: "swarm {n} of 5" becomes "swarm 2 of 5" for n = 2. Only
// the first {n} is replaced, and a text without one is returned unchanged.
std::string numbered(const std::string& text, long n) {
  std::string out = text;
  if (auto at = out.find("{n}"); at != std::string::npos) out.replace(at, 3, std::to_string(n));
  return out;
}

TEST_F(Hive, SubscribersReceiveTheAlertsItPrints) {
  struct Case {
    const char* name;
    std::vector<std::string> mode;
    std::string level;
    std::string message;
    long count;
    std::string tz = "UTC";
  };
  // count is the number of alerts expected, which the last case has to derive: 40 per second for
  // 0.25 s makes 10. The time zones vary to show that a timestamp decodes to the same instant
  // wherever it was written.
  const Case cases[] = {
      {"one alert", {}, "E102", "hive tipped over", 1, "Asia/Kolkata"},
      {"a burst", {"--count", "5"}, "warning", "swarm {n} of 5", 5, "America/Chicago"},
      {"a count at a rate", {"--count", "3", "--rate", "50"}, "E205", "weight dropped", 3},
      {"a rate for a duration", {"--rate", "40", "--duration", "0.25"}, "E101", "too warm {n}", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--broker", uri(),     "--topic",    kTopic,      "--hive",
                                     kHive,      "--level", c.level,      "--message", c.message,
                                     "--user",   "site",    "--password", "demo"};
    args.insert(args.end(), c.mode.begin(), c.mode.end());
    // Rounded down to the millisecond, so that a timestamp carrying only milliseconds is not taken
    // for earlier: one written as 12.345 s would fail against an unrounded start of 12.3456 s.
    const auto before =
        std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    Ran r = run(args, c.tz);
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.lines.size(), static_cast<std::size_t>(c.count));

    std::set<uuid::UUID> ids;
    for (long n = 1; n <= c.count; ++n) {
      // Printed lines and received alerts are paired by position, so this also checks that the
      // alerts arrive in the order in which they were printed.
      const auto& line = r.lines[static_cast<std::size_t>(n - 1)];
      ASSERT_EQ(line.size(), 3u);
      auto payload = received();
      ASSERT_TRUE(payload) << "alert " << n << " not received";
      auto alert = hivealert::decode(*payload);
      ASSERT_TRUE(alert.ok()) << alert.error().message << "\n" << *payload;
      EXPECT_EQ(alert->Id.str(), line[0]);
      // insert reports false for an id already in the set, so a repeated id within the burst is
      // caught here.
      EXPECT_TRUE(ids.insert(alert->Id).second) << "id used twice";
      EXPECT_EQ(alert->Hive.str(), kHive);
      EXPECT_EQ(alert->Level, c.level);
      EXPECT_EQ(line[1], c.level);
      EXPECT_EQ(alert->Message, numbered(c.message, n));
      EXPECT_EQ(line[2], alert->Message);
      EXPECT_GE(alert->Timestamp, before);
      EXPECT_LE(alert->Timestamp, after);
      // The data as the intake unpacks it: base64, then MessagePack field records.
      auto fields = hivealert::fieldMap(hivealert::unpackData(alert->Data));
      ASSERT_TRUE(fields);
      // The exact size makes an additional field fail the test, not just a missing one.
      ASSERT_EQ(fields->size(), 2u);
      EXPECT_EQ(fields->at("seq").as_int64(), n);
      EXPECT_EQ(fields->at("source"), loose::Value("hive simulator"));
    }
    // All expected alerts have been taken by now, so anything that still arrives is surplus. It
    // would otherwise be taken for the first alert of the next case.
    EXPECT_FALSE(received(300ms)) << "more published than printed";
  }
  // The broker's log is where the user name shows, as an MQTT subscriber is not told who
  // published.
  EXPECT_NE(broker_->log().find("u'site'"), std::string::npos) << "the user name was not sent";
}

// Each bad command line must end with status 2, name its problem on standard error and print no
// alert. Status 2 sets these apart from the 1 expected when the broker cannot be reached.
TEST_F(Hive, RefusesAWrongCommandLineBeforeConnecting) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const std::string b = uri();
  // says is a part of the expected message, not all of it, so the wording around it may change.
  // Where it is only an option's name, the message just has to mention that option.
  const Case cases[] = {
      {{"--broker", b, "--hive", kHive}, "--topic is required"},
      {{"--broker", b, "--topic", kTopic}, "--hive is required"},
      {{"--topic", kTopic, "--hive", "hive-1"}, "--hive"},
      {{"--topic", kTopic, "--hive", kHive, "--duration", "2"}, "--duration needs --rate"},
      {{"--topic", kTopic, "--hive", kHive, "--rate", "2", "--duration", "2", "--count", "3"},
       "exclude each other"},
      {{"--topic", kTopic, "--hive", kHive, "--rate", "0"}, "--rate"},
      {{"--topic", kTopic, "--hive", kHive, "--count", "0"}, "nothing to publish"},
      {{"--topic", kTopic, "--hive", kHive, "--count", "3x"}, "--count: not a number"},
      {{"--topic", kTopic, "--hive", kHive, "--qos", "3"}, "--qos"},
      {{"--topic", kTopic, "--hive", kHive, "--level"}, "without its value"},
      {{"--topic", kTopic, "--hive", kHive, "--colour", "red"}, "unknown option"},
  };
  for (const auto& c : cases) {
    Ran r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_TRUE(r.lines.empty());
  }
  // One wait after the loop covers all the cases, since an alert published by any of them would
  // still be queued at the subscriber.
  EXPECT_FALSE(received(300ms));
}

// Uses a valid command line with a free port, where nothing is expected to listen, so the failure
// comes from connecting and not from parsing the options.
TEST_F(Hive, EndsWithAFailureWhenTheBrokerCannotBeReached) {
  Ran r =
      run({"--broker", uri(testsupport::free_loopback_port()), "--topic", kTopic, "--hive", kHive});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("hive: "), std::string::npos) << r.err;
  EXPECT_TRUE(r.lines.empty());
}

}  // namespace
