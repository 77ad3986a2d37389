/*
 * Simulates a hive that publishes alerts to an MQTT broker. parseCommandLine turns the arguments
 * into Settings and reduces the count, rate and duration options to one count of at least 1 and a
 * rate. run connects, then for each alert waits for its due time, builds the JSON with payload,
 * publishes it and waits for the delivery token before it reports the alert to the callback. The
 * alerts therefore go out strictly one after another, and the first one that isn't confirmed in
 * time ends the run.
 */
#include "tools/hive/hive.hpp"

#include <mqtt/async_client.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base64/base64.hpp"
#include "internal/loose/loose.hpp"
#include "internal/msgpack/msgpack.hpp"
#include "tools/testca/program.hpp"

namespace hive {

namespace {

// Limits the connection attempt and, separately, the wait for each published alert.
constexpr auto kWait = std::chrono::seconds(5);

// Type numbers of the hives' field records: 11 is an integer, 15 a text.
loose::Map field(std::string key, std::int8_t type, std::int64_t integer, std::string text) {
  // A record carries both value members whatever its type; the caller passes 0 or an empty text
  // for the one that doesn't apply.
  return loose::Map{{"Key", std::move(key)},
                    {"Type", type},
                    {"Integer", integer},
                    {"String", std::move(text)},
                    {"Interface", loose::Value()}};
}

std::string rfc3339Local(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
  const std::time_t secs =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(ms).count());
  std::tm local{};
  localtime_r(&secs, &local);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &local);
  // tm_gmtoff is in seconds east of UTC: 19800 gives 330 minutes and prints as +05:30, while zero
  // takes the Z form.
  const long offset_min = local.tm_gmtoff / 60;
  char out[64];
  if (offset_min == 0) {
    std::snprintf(out, sizeof out, "%s.%03dZ", head, static_cast<int>(ms.count() % 1000));
  } else {
    // The sign is printed separately, so the division needs a positive number: -210 becomes 210
    // and prints as -03:30. Otherwise hours and minutes would each carry their own minus.
    const long a = std::labs(offset_min);
    std::snprintf(out, sizeof out, "%s.%03d%c%02ld:%02ld", head,
                  static_cast<int>(ms.count() % 1000), offset_min < 0 ? '-' : '+', a / 60, a % 60);
  }
  return out;
}

std::string numbered(std::string text, long seq) {
  const std::string n = std::to_string(seq);
  // Replaces every {n}, and the search resumes behind the inserted digits: with 12, "a {n} b {n}"
  // becomes "a 12 b 12".
  for (auto at = text.find("{n}"); at != std::string::npos; at = text.find("{n}", at + n.size()))
    text.replace(at, 3, n);
  return text;
}

template <class T>
errors::Result<T> number(std::string_view flag, const std::string& text) {
  T value{};
  std::size_t used = 0;
  try {
    if constexpr (std::is_same_v<T, double>) {
      value = std::stod(text, &used);
    } else {
      value = static_cast<T>(std::stol(text, &used));
    }
  } catch (const std::exception&) {
    // Empty text, text without a leading number and values out of range all throw, and all end in
    // the same error below.
    used = 0;
  }
  // The whole text must be consumed: "10x" stops after 2 of 3 characters and is refused.
  if (used == 0 || used != text.size())
    return errors::make(std::string(flag) + ": not a number: " + text);
  return value;
}

}  // namespace

std::string usage() {
  return "usage: hive --topic TOPIC --hive UUID [--broker tcp://HOST:PORT] [--user U --password "
         "P]\n"
         "            [--level CODE] [--message TEXT] [--count N] [--rate PER_SECOND]\n"
         "            [--duration SECONDS] [--qos 0|1|2]\n"
         "  one alert; --count N: a burst of N; --count N --rate R: N alerts at R per second;\n"
         "  --rate R --duration S: R per second for S seconds. \"{n}\" in the message is the\n"
         "  alert's number. Prints \"id<TAB>level<TAB>message\" for each alert published.\n";
}

errors::Result<Settings> parseCommandLine(int argc, char** argv) {
  Settings s;
  // Held as text first, so that an empty string can stand for an option that wasn't given.
  std::string hive, count, rate, duration, qos;
  if (!testca::parseCommandLine(argc, argv,
                                {{"--broker", &s.broker},
                                 {"--user", &s.user},
                                 {"--password", &s.password},
                                 {"--topic", &s.topic},
                                 {"--hive", &hive},
                                 {"--level", &s.level},
                                 {"--message", &s.message},
                                 {"--count", &count},
                                 {"--rate", &rate},
                                 {"--duration", &duration},
                                 {"--qos", &qos}})) {
    return errors::make("unknown option, or an option without its value");
  }
  if (s.topic.empty()) return errors::make("--topic is required");
  if (hive.empty()) return errors::make("--hive is required");
  auto id = uuid::parse(hive);
  if (!id.ok()) return id.error().wrap("--hive");
  s.hive = *id;
  if (!rate.empty()) {
    auto r = number<double>("--rate", rate);
    if (!r.ok()) return r.error();
    // Written as a negation so that NaN, which std::stod accepts, fails as well; isfinite then
    // catches infinity. run divides by this rate.
    if (!(*r > 0) || !std::isfinite(*r)) return errors::make("--rate: must be above 0");
    s.rate = *r;
  }
  if (!duration.empty()) {
    if (rate.empty()) return errors::make("--duration needs --rate");
    if (!count.empty()) return errors::make("--duration and --count exclude each other");
    auto d = number<double>("--duration", duration);
    if (!d.ok()) return d.error();
    // Rounded to the nearest whole alert: 2.5 per second for 10 seconds gives 25, while 0.4 per
    // second for 1 second gives 0 and is refused below.
    s.count = std::lround(s.rate * *d);
  }
  if (!count.empty()) {
    auto c = number<long>("--count", count);
    if (!c.ok()) return c.error();
    s.count = *c;
  }
  if (s.count < 1) return errors::make("nothing to publish: the count is below 1");
  if (!qos.empty()) {
    auto q = number<int>("--qos", qos);
    if (!q.ok()) return q.error();
    if (*q < 0 || *q > 2) return errors::make("--qos: 0, 1 or 2");
    s.qos = *q;
  }
  return s;
}

std::string payload(const Alert& alert, const uuid::UUID& hive,
                    std::chrono::system_clock::time_point at) {
  // The records are packed as binary msgpack, which a JSON string can't hold directly, hence the
  // base64 in "data".
  const loose::List data{field("seq", 11, alert.seq, ""), field("source", 15, 0, "hive simulator")};
  nlohmann::json j = {{"id", alert.id.str()},
                      {"hive_id", hive.str()},
                      {"level", alert.level},
                      {"message", alert.message},
                      {"data", base64::encode(msgpack::encode(data))},
                      {"time", rfc3339Local(at)}};
  return j.dump();
}

errors::Status run(const Settings& settings, const std::function<void(const Alert&)>& published) {
  // A broker drops an existing connection when another client arrives with the same id, so
  // simulators running side by side need different ones.
  const std::string client_id = "hive-" + uuid::random().str().substr(0, 8);
  try {
    mqtt::async_client client(settings.broker, client_id);
    auto options =
        mqtt::connect_options_builder().clean_session().connect_timeout(kWait).finalize();
    if (!settings.user.empty()) options.set_user_name(settings.user);
    if (!settings.password.empty()) options.set_password(settings.password);
    // Waits a second longer than the connect timeout in the options, which gives the library time
    // to report its own failure first.
    if (!client.connect(options)->wait_for(kWait + std::chrono::seconds(1)))
      return errors::make("hive: connect " + settings.broker + ": no answer");

    errors::Status status;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < settings.count; ++i) {
      if (settings.rate > 0) {
        // Due times count from the start, not from the previous alert, so slow publishes don't add
        // up. At 4 per second the alert with i = 3 is due after 750 ms; if that has passed, it
        // goes out at once.
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(i) / settings.rate)));
      }
      Alert alert{uuid::random(), settings.level, numbered(settings.message, i + 1), i + 1};
      const std::string body = payload(alert, settings.hive, std::chrono::system_clock::now());
      // The last argument leaves the message unretained, so the broker doesn't keep it for later
      // subscribers.
      auto token = client.publish(settings.topic, body.data(), body.size(), settings.qos, false);
      if (!token->wait_for(kWait)) {
        status = errors::make("hive: publish on " + settings.topic + ": no acknowledgement");
        // Leaves the loop rather than the function, so the disconnect below is still attempted;
        // the unconfirmed alert is not reported to the callback.
        break;
      }
      published(alert);
    }
    client.disconnect()->wait_for(std::chrono::seconds(2));
    return status;
  } catch (const mqtt::exception& e) {
    return errors::make("hive: " + settings.broker + ": " + e.what());
  }
}

}  // namespace hive
