#include "internal/fcns/fifoqueue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

TEST(FIFOQueue, OldestFirstAndFlushDropsEverything) {
  fcns::FIFOQueue<std::string> q;
  EXPECT_EQ(q.Get(), std::nullopt);
  for (const char* v : {"a", "", "c"}) q.Put(v);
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

TEST(FIFOQueue, OneProducerOneConsumerKeepOrder) {
  fcns::FIFOQueue<int> q;
  constexpr int kCount = 100000;
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) q.Put(i);
  });
  int next = 0;
  while (next < kCount) {
    if (auto v = q.Get()) {
      ASSERT_EQ(*v, next);
      ++next;
    }
  }
  producer.join();
  EXPECT_EQ(q.Get(), std::nullopt);
}

}  // namespace
