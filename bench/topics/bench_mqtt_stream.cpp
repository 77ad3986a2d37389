// Publish-to-reader latency and rate through a topic stream, beside a plain Paho subscriber.
// Usage: bench_mqtt_stream [N]  (N payloads per burst, N/5 paced ones per round, default 5000)
#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "cmd/client/topics/topics.hpp"
#include "tests/support/mosquitto/mosquitto.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRounds = 5;

long long nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Records each payload (its send time in ns) as it reaches the reader.
struct Recorder {
  std::vector<long long> sent, received;
  std::atomic<int> count{0};
  void reset(int n) {
    sent.assign(static_cast<std::size_t>(n), 0);
    received.assign(static_cast<std::size_t>(n), 0);
    count = 0;
  }
  void take(const std::string& payload) {
    auto i = count.load();
    if (i >= static_cast<int>(received.size())) return;
    sent[static_cast<std::size_t>(i)] = std::stoll(payload);
    received[static_cast<std::size_t>(i)] = nowNs();
    count = i + 1;
  }
};

// Publishes n payloads, pausing `pace` after each (none for a burst), and waits until all arrived
// or a bound passed; returns how many arrived.
int publish(mqtt::async_client& pub, const std::string& topic, Recorder& rec, int n,
            std::chrono::microseconds pace) {
  rec.reset(n);
  for (int i = 0; i < n; ++i) {
    while (true) {
      try {
        pub.publish(topic, std::to_string(nowNs()), 0, false);
        break;
      } catch (const mqtt::exception&) {
        std::this_thread::sleep_for(50us);  // the publisher's buffer is full
      }
    }
    if (pace.count() > 0) std::this_thread::sleep_for(pace);
  }
  const auto deadline = Clock::now() + 60s;
  while (rec.count.load() < n && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  return rec.count.load();
}

// Publish-to-reader latencies in microseconds, paced so that payloads do not queue.
void latencies(mqtt::async_client& pub, const std::string& topic, Recorder& rec, int n,
               std::vector<double>& out) {
  const int got = publish(pub, topic, rec, n, 200us);
  for (int i = 0; i < got; ++i) {
    out.push_back(static_cast<double>(rec.received[static_cast<std::size_t>(i)] -
                                      rec.sent[static_cast<std::size_t>(i)]) /
                  1000.0);
  }
}

// Payloads per second at the reader for a burst of n, from the first send to the last arrival.
double rate(mqtt::async_client& pub, const std::string& topic, Recorder& rec, int n) {
  const int got = publish(pub, topic, rec, n, 0us);
  if (got < 2) return 0;
  return got / (static_cast<double>(rec.received[static_cast<std::size_t>(got - 1)] - rec.sent[0]) /
                1e9);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double pct(const std::vector<double>& v, double p) {
  if (v.empty()) return -1;
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

task::Task<> readStream(std::shared_ptr<topics::PayloadQueue> q, Recorder& rec) {
  while (auto p = co_await q->receive()) rec.take(*p);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  testsupport::Mosquitto broker;
  const std::string url = "tcp://127.0.0.1:" + std::to_string(broker.port());
  mqtt::connect_options opts;
  opts.set_clean_session(true);

  mqtt::async_client pub(url, "bench_pub");
  pub.connect(opts)->wait();

  // Baseline: a plain Paho subscriber.
  // Baseline: a plain Paho subscriber.
  Recorder base;
  mqtt::async_client sub(url, "bench_base");
  sub.set_message_callback([&](mqtt::const_message_ptr m) { base.take(m->get_payload_str()); });
  sub.connect(opts)->wait();
  sub.subscribe("bench/base", 0)->wait();

  // The topic stream, read by a task on the event loop.
  Recorder streamRec;
  std::thread loop([] { task::run(); });
  std::shared_ptr<topics::TopicStreams> obj;
  std::atomic<bool> ready{false};
  auto logger = std::make_shared<logging::Logger>(logging::stderr_sink());
  mq::ClientConfig cfg{"bench", "tcp", "127.0.0.1", std::to_string(broker.port()), "",
                                "bench", "", {{"alerts", "bench/stream"}}};
  auto start = [&]() -> task::Task<> {
    auto r = co_await topics::TopicStreams::Init(logger, cfg);
    if (r) {
      obj = *r;
      task::spawn("bench", readStream(obj->stream(topics::Stream::alerts), streamRec));
    }
    ready = true;
  };
  task::spawn("bench", start());
  while (!ready) std::this_thread::sleep_for(10ms);
  if (!obj) {
    std::fprintf(stderr, "topic streams did not start\n");
    task::stop();
    loop.join();
    return 1;
  }

  // Side by side, alternating, so that both see the same machine load; the ratio is the median
  // of the rounds' ratios.
  std::vector<double> baseLat, streamLat, baseRates, streamRates, ratios;
  for (int round = 0; round < kRounds; ++round) {
    latencies(pub, "bench/base", base, n / 5, baseLat);
    latencies(pub, "bench/stream", streamRec, n / 5, streamLat);
    const double b = rate(pub, "bench/base", base, n);
    const double st = rate(pub, "bench/stream", streamRec, n);
    baseRates.push_back(b);
    streamRates.push_back(st);
    if (b > 0) ratios.push_back(st / b);
    std::fprintf(stderr, "round %d: baseline %.0f msg/s, stream %.0f msg/s\n", round, b, st);
  }
  std::sort(baseLat.begin(), baseLat.end());
  std::sort(streamLat.begin(), streamLat.end());
  sub.disconnect()->wait();

  std::atomic<bool> closed{false};
  auto stop = [&]() -> task::Task<> {
    co_await obj->Close();
    closed = true;
  };
  task::spawn("bench", stop());
  while (!closed) std::this_thread::sleep_for(10ms);
  task::stop();
  loop.join();
  pub.disconnect()->wait();

  std::printf("mqtt_baseline_latency_p50_us: %.1f us\n", pct(baseLat, 0.50));
  std::printf("mqtt_baseline_latency_p99_us: %.1f us\n", pct(baseLat, 0.99));
  std::printf("mqtt_stream_latency_p50_us: %.1f us\n", pct(streamLat, 0.50));
  std::printf("mqtt_stream_latency_p99_us: %.1f us\n", pct(streamLat, 0.99));
  std::printf("mqtt_baseline_rate: %.0f msg/s\n", median(baseRates));
  std::printf("mqtt_stream_rate: %.0f msg/s\n", median(streamRates));
  std::printf("mqtt_stream_rate_ratio: %.3f\n", median(ratios));
  return 0;
}
