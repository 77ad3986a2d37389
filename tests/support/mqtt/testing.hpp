// Helpers for tests of the messaging components: run a coroutine on the process event loop, and
// capture structured log records.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <mqtt/async_client.h>

#include "internal/logging/logging.hpp"
#include "internal/task/task.hpp"

namespace mqtttest {

// Paho clients are made on the blocking pool, whose threads keep OpenSSL's per-thread state until
// they end: every test executable of the messaging components ends them before the process does,
// as the program does. Jobs still queued run first (a publisher let go at a test's end is
// destroyed there).
struct JoinBlockingPool : ::testing::Environment {
  void TearDown() override { task::blocking_pool().join(); }
};
inline const ::testing::Environment* const kJoinBlockingPool =
    ::testing::AddGlobalTestEnvironment(new JoinBlockingPool);

using namespace std::chrono_literals;

// Runs body() on task::context() until it completes (the event loop then stops). Exceptions
// thrown by the body are rethrown here.
inline void runLoop(std::function<task::Task<>()> body) {
  std::exception_ptr err;
  bool finished = false;
  task::context().restart();
  // The closure must outlive its coroutine: it is a named local, not a temporary.
  auto wrapper = [&]() -> task::Task<> {
    try {
      co_await body();
    } catch (...) {
      err = std::current_exception();
    }
    finished = true;
    task::stop();
  };
  task::spawn("test", wrapper());
  task::run();
  if (err) std::rethrow_exception(err);
  ASSERT_TRUE(finished);
}

// A log sink that keeps every record.
class CaptureSink final : public logging::Sink {
 public:
  void write(std::string_view record) override {
    std::lock_guard lock(mu_);
    records_.emplace_back(record);
  }
  // Records holding every one of the fragments.
  std::size_t count(std::initializer_list<std::string_view> fragments) const {
    return count(std::vector<std::string_view>(fragments));
  }
  std::size_t count(const std::vector<std::string_view>& fragments) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [&](auto& r) {
      return std::all_of(fragments.begin(), fragments.end(),
                         [&](auto f) { return r.find(f) != std::string::npos; });
    }));
  }
  void clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }
  std::string all() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (auto& r : records_) out += r;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

// The process-wide broker registry keeps the logger of its first user for the whole run, so every
// test of a run shares this one capturing logger; a test clears the records at its start
// (sharedSink(true)) and looks only for records naming its own broker.
inline std::shared_ptr<CaptureSink> sharedSink(bool clear = false) {
  static const auto sink = std::make_shared<CaptureSink>();
  if (clear) sink->clear();
  return sink;
}
inline std::shared_ptr<logging::Logger> sharedLogger() {
  static const auto logger = std::make_shared<logging::Logger>(sharedSink());
  return logger;
}

// Waits on the event loop until pred() holds or the bound passes; returns pred().
inline task::Task<bool> eventually(std::function<bool()> pred,
                                   task::Clock::duration bound = 20s) {
  const auto deadline = task::Clock::now() + bound;
  while (!pred() && task::Clock::now() < deadline) {
    co_await task::sleep(task::Scope::root(), 20ms);
  }
  co_return pred();
}

// A plain Paho client that publishes for a test. Paho serves every client of the process with the
// same two library threads under one process-wide lock, and its receiving thread keeps that lock
// while a hand-over of the client under test waits for the event loop to take the message (and
// to run the completion that lets the thread go). The event loop therefore never calls into Paho
// itself: on the loop, a publisher is made with open(), publishes with publish() and is let go
// on the blocking pool. Reconnects by itself.
class Publisher {
 public:
  // Hands a publisher made by open() to the blocking pool to disconnect and destroy it.
  struct Release {
    void operator()(Publisher* p) const {
      boost::asio::post(task::blocking_pool(), [p] { delete p; });
    }
  };
  using Ptr = std::unique_ptr<Publisher, Release>;

  // Connects at once, blocking: for a thread of the test's own, never the event loop.
  explicit Publisher(int port)
      : c_("tcp://127.0.0.1:" + std::to_string(port), "test-publisher") {
    mqtt::connect_options o;
    o.set_clean_session(true);
    o.set_automatic_reconnect(1, 1);
    c_.connect(o)->wait();
  }
  ~Publisher() {
    try {
      c_.disconnect()->wait_for(std::chrono::seconds(2));
    } catch (const mqtt::exception&) {
    }
  }

  // Made and connected on the blocking pool.
  static task::Task<Ptr> open(int port) {
    auto make = [port] { return Ptr(new Publisher(port)); };
    co_return co_await task::offload(std::move(make));
  }

  // QoS 0, handed to the library on the blocking pool without waiting for it to be written;
  // false when not connected.
  task::Task<bool> publish(std::string topic, std::string payload) {
    auto handOver = [this, topic = std::move(topic), payload = std::move(payload)] {
      return handOverNow(topic, payload);
    };
    co_return co_await task::offload(std::move(handOver));
  }
  // The same, waiting until written: for a thread of the test's own, never the event loop.
  bool publishAndWait(const std::string& topic, const std::string& payload) {
    try {
      c_.publish(topic, payload.data(), payload.size(), 0, false)->wait();
      return true;
    } catch (const mqtt::exception&) {
      return false;
    }
  }

 private:
  bool handOverNow(const std::string& topic, const std::string& payload) {
    try {
      (void)c_.publish(topic, payload.data(), payload.size(), 0, false);
      return true;
    } catch (const mqtt::exception&) {
      return false;
    }
  }

  mqtt::async_client c_;
};

}  // namespace mqtttest
