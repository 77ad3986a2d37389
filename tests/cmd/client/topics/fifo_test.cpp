#include "cmd/client/topics/fifo.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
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
