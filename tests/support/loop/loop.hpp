// Runs one test coroutine on the process's event loop (task::context()) and returns when it has
// finished. A coroutine still running after `limit` ends the test executable: a hang becomes a
// failure with a message instead of a stalled run.
//
// GoogleTest's ASSERT_* macros return, which a coroutine cannot; inside test coroutines use
// CO_ASSERT_TRUE / CO_ASSERT_FALSE / CO_ASSERT_EQ (they record the failure and co_return; a
// message can be streamed into them like into ASSERT_*).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "internal/task/task.hpp"

#define CO_ASSERT_TRUE(cond)                 \
  switch (0)                                 \
  case 0:                                    \
  default:                                   \
    if (static_cast<bool>(cond))             \
      ;                                      \
    else                                     \
      co_return GTEST_NONFATAL_FAILURE_("Value of: " #cond "\n  Actual: false\nExpected: true")
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
#define CO_ASSERT_EQ(a, b)                                                                         \
  switch (0)                                                                                       \
  case 0:                                                                                          \
  default:                                                                                         \
    if (const ::testing::AssertionResult co_gtest_ar = ::testing::internal::EqHelper::Compare(     \
            #a, #b, a, b))                                                                         \
      ;                                                                                            \
    else                                                                                           \
      co_return GTEST_NONFATAL_FAILURE_(co_gtest_ar.failure_message())

namespace testsupport {

template <class F>
void runLoop(F&& make, std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  auto& ctx = task::context();
  ctx.restart();
  auto finished = std::make_shared<bool>(false);
  std::exception_ptr failure;
  boost::asio::co_spawn(
      ctx, [&make]() -> task::Task<> { co_await make(); },
      [&ctx, finished, &failure](std::exception_ptr e) {
        *finished = true;
        failure = e;
        ctx.stop();
      });
  boost::asio::steady_timer guard(ctx, limit);
  guard.async_wait([finished](boost::system::error_code ec) {
    if (ec || *finished) return;
    std::fprintf(stderr, "test coroutine still running after its time limit\n");
    std::abort();
  });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace testsupport
