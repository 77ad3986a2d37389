#include "cmd/client/topics/fifo.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

TEST(Fifo, OldestFirstAndFlushDropsEverything) {
  topics::Fifo<std::string> q;
  EXPECT_EQ(q.Get(), std::nullopt);
  EXPECT_TRUE(q.Put("a")) << "the queue was empty";
  EXPECT_FALSE(q.Put(""));
  EXPECT_FALSE(q.Put("c"));
  EXPECT_EQ(q.Get(), "a");
  q.Put("d");
  EXPECT_EQ(q.Get(), "");
  EXPECT_EQ(q.Get(), "c");
  EXPECT_EQ(q.Get(), "d");
  EXPECT_EQ(q.Get(), std::nullopt);
  q.Put("x");
  q.Put("y");
  q.Flush();
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_EQ(q.Get(), std::nullopt);
  q.Put("after flush");
  EXPECT_EQ(q.Get(), "after flush");
}

// Bounded by count and by bytes: a full queue drops its oldest values, counts them once, and
// always keeps the newest, even one larger than the byte limit.
TEST(Fifo, LimitsDropTheOldestAndCountThem) {
  struct Case {
    std::size_t maxCount, maxBytes;
    std::vector<std::string> put;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {2, topics::Fifo<std::string>::kUnlimited, {"a", "b", "c", "d"}, {"c", "d"}},
      {10, 5, {"aa", "bb", "cc", "d"}, {"bb", "cc", "d"}},
      {10, 3, {"a", "toolong"}, {"toolong"}},
  };
  for (const auto& tc : cases) {
    topics::Fifo<std::string> q;
    q.SetLimits(tc.maxCount, tc.maxBytes);
    for (const auto& p : tc.put) q.Put(p);
    EXPECT_EQ(q.TakeDropped(), tc.put.size() - tc.kept.size());
    EXPECT_EQ(q.TakeDropped(), 0u) << "counted once";
    std::vector<std::string> got;
    while (auto v = q.Get()) got.push_back(*v);
    EXPECT_EQ(got, tc.kept);
    // What was taken out frees its room: the limits again admit as many before dropping.
    for (const auto& p : tc.kept) q.Put(p);
    EXPECT_EQ(q.TakeDropped(), 0u);
  }
}

// Values under keys: a full queue drops the oldest values of the key holding the largest share
// of what overflowed (bytes while the bytes are over, otherwise values), never the newest value;
// the others' values stay, and what stays keeps its arrival order.
TEST(Fifo, AFullQueueDropsFromTheLargestShareFirst) {
  using Put = std::pair<std::string, std::string>;  // key, value
  constexpr auto kUnlimited = topics::Fifo<std::string>::kUnlimited;
  struct Case {
    const char* name;
    std::size_t maxCount, maxBytes;
    std::vector<Put> put;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"a flood of large values under one key",
       kUnlimited,
       20,
       {{"A", "a1"}, {"J", "jjjjjjj1"}, {"A", "a2"}, {"J", "jjjjjjj2"}, {"A", "a3"}, {"J", "jjjjjjj3"},
        {"A", "a4"}},
       {"a1", "a2", "a3", "jjjjjjj3", "a4"}},
      {"a flood of many values under one key",
       4,
       kUnlimited,
       {{"J", "j1"}, {"A", "a1"}, {"J", "j2"}, {"J", "j3"}, {"B", "b1"}, {"J", "j4"}},
       {"a1", "j3", "b1", "j4"}},
      {"the bytes decide while they are over",
       3,
       10,
       {{"A", "a1"}, {"A", "a2"}, {"J", "jjjjjjjj"}},
       {"a2", "jjjjjjjj"}},
      {"the newest value stays, however large",
       kUnlimited,
       10,
       {{"J", "jjjj"}, {"J", "jjjj"}, {"A", "aaaaaaaaaaaa"}},
       {"aaaaaaaaaaaa"}},
      {"of equal shares, the one holding the oldest value",
       3,
       kUnlimited,
       {{"B", "b1"}, {"A", "a1"}, {"A", "a2"}, {"B", "b2"}},
       {"a1", "a2", "b2"}},
      {"one key: the oldest",
       2,
       kUnlimited,
       {{"", "1"}, {"", "2"}, {"", "3"}},
       {"2", "3"}},
  };
  for (const auto& c : cases) {
    topics::Fifo<std::string> q;
    q.SetLimits(c.maxCount, c.maxBytes);
    for (const auto& [key, value] : c.put) q.Put(value, key);
    EXPECT_EQ(q.TakeDropped(), c.put.size() - c.kept.size()) << c.name;
    std::vector<std::string> got;
    while (auto v = q.Get()) got.push_back(*v);
    EXPECT_EQ(got, c.kept) << c.name;
  }
  // Taking values out gives their key's room back.
  topics::Fifo<std::string> q;
  q.SetLimits(3, kUnlimited);
  q.Put("j1", "J");
  q.Put("j2", "J");
  q.Put("a1", "A");
  EXPECT_EQ(q.Get(), "j1");
  EXPECT_EQ(q.Get(), "j2");
  q.Put("j3", "J");
  q.Put("j4", "J");
  EXPECT_EQ(q.TakeDropped(), 0u);
  q.Put("b1", "B");
  EXPECT_EQ(q.TakeDropped(), 1u);
  EXPECT_EQ(q.TakeAll(), (std::deque<std::string>{"a1", "j4", "b1"}));
}

// The consumer takes whole batches and is told only by the Put that found the queue empty: with
// a producer racing it, every value still arrives once, in order, and no wake-up is missed.
TEST(Fifo, OneProducerOneBatchConsumerKeepOrderAndMissNoWakeUp) {
  topics::Fifo<int> q;
  constexpr int kCount = 100000;
  std::mutex mu;
  std::condition_variable cv;
  int rings = 0;
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) {
      if (q.Put(i)) {
        std::lock_guard lock(mu);
        ++rings;
        cv.notify_one();
      }
    }
  });
  int next = 0;
  while (next < kCount) {
    auto batch = q.TakeAll();
    if (batch.empty()) {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return rings > 0; }))
          << "a Put into the empty queue rang";
      rings = 0;
      continue;
    }
    for (int v : batch) ASSERT_EQ(v, next++);
  }
  producer.join();
  EXPECT_EQ(q.Get(), std::nullopt);
}

}  // namespace
