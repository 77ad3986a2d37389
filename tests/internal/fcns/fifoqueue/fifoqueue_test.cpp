#include "internal/fcns/fifoqueue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

TEST(FIFOQueue, OldestFirstAndFlushDropsEverything) {
  fcns::FIFOQueue<std::string> q;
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

// The consumer takes whole batches and is told only by the Put that found the queue empty: with
// a producer racing it, every value still arrives once, in order, and no wake-up is missed.
TEST(FIFOQueue, OneProducerOneBatchConsumerKeepOrderAndMissNoWakeUp) {
  fcns::FIFOQueue<int> q;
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
