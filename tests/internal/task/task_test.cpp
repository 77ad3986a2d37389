#include "internal/task/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/errors/errors.hpp"
#include "tests/support/loop/loop.hpp"

namespace {

using namespace std::chrono_literals;
using task::Wake;

// Runs a coroutine to its end on a private io_context.
template <class F>
void run_on_loop(F make) {
  boost::asio::io_context ctx(1);
  bool finished = false;
  boost::asio::co_spawn(
      ctx,
      [&]() -> task::Task<> {
        co_await make(ctx.get_executor());
        finished = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ctx.run();
  ASSERT_TRUE(finished);
}

// A hook fires once, on the loop, when its scope or an ancestor is cancelled (from any thread),
// and never once it has gone.
TEST(Scope, CancelHooksFireWhileRegistered) {
  run_on_loop([](task::Executor ex) -> task::Task<> {
    auto root = task::Scope::root(ex);
    auto child = root.child();
    int fired = 0, gone = 0;
    auto count = [](void* n) { ++*static_cast<int*>(n); };
    task::OnCancel first(child.flag(), count, &fired);
    task::OnCancel second(child.flag(), count, &fired);
    {
      task::OnCancel dropped(child.flag(), count, &gone);
    }
    std::thread([root] { root.cancel(); }).join();
    EXPECT_EQ(fired, 0) << "hooks run on the loop, not in cancel()";
    co_await task::sleep(task::Scope::root(ex), 5ms);
    EXPECT_EQ(fired, 2);
    EXPECT_EQ(gone, 0);
    root.cancel();
    co_await task::sleep(task::Scope::root(ex), 5ms);
    EXPECT_EQ(fired, 2) << "a hook fires once";
  });
}

TEST(Scope, CancelWakesEveryWaiterBelowIt) {
  run_on_loop([](task::Executor ex) -> task::Task<> {
    auto root = task::Scope::root(ex);
    auto child = root.child();
    auto grandchild = child.child();
    int woken = 0;
    for (auto* s : {&root, &child, &grandchild}) {
      boost::asio::co_spawn(
          ex, [s, &woken]() -> task::Task<> { co_await s->wait(); ++woken; }, boost::asio::detached);
    }
    co_await task::sleep(task::Scope::root(ex), 5ms);
    EXPECT_EQ(woken, 0);
    child.cancel();
    co_await task::sleep(task::Scope::root(ex), 5ms);
    EXPECT_EQ(woken, 2) << "child and grandchild wake, root does not";
    EXPECT_FALSE(root.cancelled());
    EXPECT_TRUE(grandchild.cancelled());
    EXPECT_TRUE(child.child().cancelled()) << "a child of a cancelled scope is born cancelled";
    root.cancel();
    co_await task::sleep(task::Scope::root(ex), 5ms);
    EXPECT_EQ(woken, 3);
    EXPECT_EQ(co_await task::sleep(root, 1h), Wake::cancelled);
  });
}

TEST(Scope, ChildrenKeptAmongManyThatHaveGoneAreStillCancelled) {
  // A long-lived scope forgets its children that have gone now and then; the ones still held,
  // made before, between and after those, must all still be reached by the cancel.
  boost::asio::io_context ctx;
  auto root = task::Scope::root(ctx.get_executor());
  std::vector<task::Scope> kept;
  for (int i = 0; i < 5000; ++i) {
    auto c = root.child();
    if (i % 7 == 0) kept.push_back(c);
  }
  auto last = root.child();
  root.cancel();
  for (const auto& c : kept) ASSERT_TRUE(c.cancelled());
  EXPECT_TRUE(last.cancelled());
}

TEST(Scope, CancelFromAnotherThreadWakesTheWait) {
  run_on_loop([](task::Executor ex) -> task::Task<> {
    auto scope = task::Scope::root(ex);
    std::thread t([scope] {
      std::this_thread::sleep_for(10ms);
      scope.cancel();
    });
    EXPECT_EQ(co_await task::sleep(scope, 1h), Wake::cancelled);
    t.join();
  });
}

TEST(Queue, HandOverWaitsForTheReader) {
  run_on_loop([](task::Executor ex) -> task::Task<> {
    task::Queue<int> q(0, ex);
    bool sent = false;
    boost::asio::co_spawn(
        ex, [&]() -> task::Task<> { sent = co_await q.send(7); }, boost::asio::detached);
    co_await task::sleep(task::Scope::root(ex), 5ms);
    EXPECT_FALSE(sent) << "no reader yet";
    auto v = co_await q.receive();
    EXPECT_EQ(v, 7);
    co_await task::sleep(task::Scope::root(ex), 1ms);
    EXPECT_TRUE(sent);
    EXPECT_FALSE(q.try_send(8)) << "a hand-over without a waiting reader fails";
  });
}

TEST(Queue, ClosingWakesTheReader) {
  run_on_loop([](task::Executor ex) -> task::Task<> {
    task::Queue<int> q(0, ex);
    auto scope = task::Scope::root(ex);
    boost::asio::co_spawn(
        ex,
        [&]() -> task::Task<> {
          co_await task::sleep(scope, 5ms);
          q.close();
        },
        boost::asio::detached);
    auto r = co_await task::receive(q, scope, 1h);
    EXPECT_EQ(r.wake, Wake::closed);
    EXPECT_FALSE(co_await q.send(1));
  });
}

TEST(Queue, ValuesBufferedBeforeClosingAreStillDelivered) {
  run_on_loop([](task::Executor ex) -> task::Task<> {
    task::Queue<int> q(4, ex);
    auto scope = task::Scope::root(ex);
    EXPECT_TRUE(q.try_send(1));
    EXPECT_TRUE(q.try_send(2));
    EXPECT_TRUE(q.try_send(3));
    q.close();
    EXPECT_FALSE(q.try_send(4));
    auto first = co_await task::receive(q, scope, 1h);
    EXPECT_EQ(first.value, 1);
    EXPECT_EQ(co_await q.receive(), 2);
    EXPECT_EQ((co_await task::receive(q, scope)).value, 3);
    EXPECT_EQ((co_await task::receive(q, scope)).wake, Wake::closed);
    EXPECT_EQ(co_await q.receive(), std::nullopt);
  });
}

TEST(Queue, ASendStillWaitingWhenTheQueueClosesIsNotDelivered) {
  run_on_loop([](task::Executor ex) -> task::Task<> {
    for (std::size_t capacity : {0u, 1u}) {
      task::Queue<int> q(capacity, ex);
      if (capacity == 1) {
        EXPECT_TRUE(q.try_send(1));
      }
      bool sent = true;
      auto sender = [&]() -> task::Task<> { sent = co_await q.send(2); };
      task::spawn(ex, "test", sender());
      co_await task::sleep(task::Scope::root(ex), 10ms);
      q.close();
      if (capacity == 1) {
        EXPECT_EQ(co_await q.receive(), 1) << "the buffered value";
      }
      EXPECT_EQ(co_await q.receive(), std::nullopt) << "capacity " << capacity;
      co_await task::sleep(task::Scope::root(ex), 10ms);
      EXPECT_FALSE(sent) << "capacity " << capacity;
    }
  });
}

TEST(Receive, TimeLimitAndCancellation) {
  run_on_loop([](task::Executor ex) -> task::Task<> {
    task::Queue<int> q(0, ex);
    auto scope = task::Scope::root(ex);
    EXPECT_EQ((co_await task::receive(q, scope, 2ms)).wake, Wake::timed_out);
    boost::asio::co_spawn(
        ex,
        [&]() -> task::Task<> {
          co_await task::sleep(task::Scope::root(ex), 2ms);
          scope.cancel();
        },
        boost::asio::detached);
    EXPECT_EQ((co_await task::receive(q, scope)).wake, Wake::cancelled);
  });
}

// The sender hands values over at the moment the time limit expires, many times; every value
// that left the sender must reach the reader, whichever of the two completed first.
TEST(Receive, NeverLosesAValueThatRacesTheTimer) {
  run_on_loop([](task::Executor ex) -> task::Task<> {
    constexpr int kValues = 2000;
    task::Queue<int> q(0, ex);
    auto scope = task::Scope::root(ex);
    int handed_over = 0;
    boost::asio::co_spawn(
        ex,
        [&]() -> task::Task<> {
          for (int i = 0; i < kValues; ++i) {
            if (co_await task::send(q, i, scope, 1ms) == Wake::done) ++handed_over;
          }
          q.close();
        },
        boost::asio::detached);
    int received = 0;
    int expected_next = 0;
    for (;;) {
      auto r = co_await task::receive(q, scope, std::chrono::microseconds(received % 3 * 300));
      if (r.wake == Wake::closed) break;
      if (r.wake == Wake::done) {
        EXPECT_GE(*r.value, expected_next);
        expected_next = *r.value + 1;
        ++received;
      }
    }
    EXPECT_EQ(received, handed_over);
    EXPECT_GT(received, 0);
  });
}

// A wait that ended without a value (its time limit, its scope) must leave a buffered queue as it
// found it: the next try_send is accepted and its value reaches the next reader.
TEST(Receive, AWaitThatEndsWithoutAValueLeavesABufferedQueueUsable) {
  run_on_loop([](task::Executor ex) -> task::Task<> {
    for (std::size_t capacity : {1u, 3u}) {
      task::Queue<int> q(capacity, ex);
      for (int round = 0; round < 20; ++round) {
        auto scope = task::Scope::root(ex);
        if (round % 2 == 0) {
          CO_ASSERT_EQ((co_await task::receive(q, scope, 100us)).wake, Wake::timed_out);
        } else {
          task::spawn(ex, "test", [](task::Scope s, task::Executor e) -> task::Task<> {
            co_await task::sleep(task::Scope::root(e), 100us);
            s.cancel();
          }(scope, ex));
          CO_ASSERT_EQ((co_await task::receive(q, scope)).wake, Wake::cancelled);
        }
        CO_ASSERT_TRUE(q.try_send(round)) << "capacity " << capacity << ", round " << round;
        CO_ASSERT_EQ((co_await task::receive(q, task::Scope::root(ex), 1s)).value, round);
      }
    }
  });
}

// Two readers wait; a value goes to the first, and the second gives up in the same turn: the
// queue must neither drop later values nor refuse them.
TEST(Receive, AReaderLeavingAfterAnotherWasServedKeepsTheQueueUsable) {
  run_on_loop([](task::Executor ex) -> task::Task<> {
    task::Queue<int> q(2, ex);
    std::optional<int> first;
    Wake second = Wake::done;
    auto scope = task::Scope::root(ex);
    auto read_first = [&]() -> task::Task<> { first = co_await q.receive(); };
    auto read_second = [&]() -> task::Task<> { second = (co_await task::receive(q, scope)).wake; };
    task::spawn(ex, "test", read_first());
    task::spawn(ex, "test", read_second());
    co_await task::sleep(task::Scope::root(ex), 2ms);
    CO_ASSERT_TRUE(q.try_send(1));
    scope.cancel();
    co_await task::sleep(task::Scope::root(ex), 2ms);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, Wake::cancelled);
    CO_ASSERT_TRUE(q.try_send(2));
    CO_ASSERT_TRUE(q.try_send(3));
    EXPECT_FALSE(q.try_send(4)) << "full";
    EXPECT_EQ(co_await q.receive(), 2);
    EXPECT_EQ(co_await q.receive(), 3);
  });
}

// A job signals its end with try_send into a one-place queue while its caller waits with a time
// limit, and after the time-out stops the job and waits for its end: the pattern of a query
// guarded by a time-out. The signal is sent at every offset within 100 us of the limit, from the event loop
// and from a pool thread; every signal must be accepted and must end the caller's wait.
TEST(Receive, ASignalSentAsTheTimeLimitExpiresIsNeverRefused) {
  run_on_loop([](task::Executor ex) -> task::Task<> {
    constexpr auto kLimit = 2ms;
    for (bool from_pool : {false, true}) {
      for (int round = 0; round < 200; ++round) {
        const auto offset = std::chrono::microseconds(round % 21 * 10 - 100);
        auto done = std::make_shared<task::Queue<int>>(1, ex);
        auto accepted = std::make_shared<std::atomic<int>>(-1);
        auto job = [](std::shared_ptr<task::Queue<int>> q, std::shared_ptr<std::atomic<int>> ok,
                      task::Clock::time_point at, bool pool, task::Executor e) -> task::Task<> {
          if (!pool) {
            co_await task::sleep(task::Scope::root(e), at - task::Clock::now());
            *ok = q->try_send(0) ? 1 : 0;
            co_return;
          }
          boost::asio::post(task::blocking_pool(), [q, ok, at] {
            std::this_thread::sleep_until(at);
            *ok = q->try_send(0) ? 1 : 0;
          });
        };
        task::spawn(ex, "test", job(done, accepted, task::Clock::now() + kLimit + offset, from_pool, ex));
        auto first = co_await task::receive(*done, task::Scope::root(ex), kLimit);
        if (first.wake != Wake::done) {
          // The caller stops the job before waiting for its end.
          co_await task::sleep(task::Scope::root(ex), 200us);
          // Bounded so that a lost signal fails the round instead of stalling the test.
          auto second = co_await task::receive(*done, task::Scope::root(ex), 2s);
          CO_ASSERT_EQ(second.wake, Wake::done)
              << "signal refused (" << accepted->load() << ") at offset " << offset.count()
              << " us, from the " << (from_pool ? "pool" : "loop");
        }
        while (accepted->load() < 0) std::this_thread::yield();
        CO_ASSERT_EQ(accepted->load(), 1);
      }
    }
  });
}

TEST(Event, SetOnceWakesAllWaiters) {
  run_on_loop([](task::Executor ex) -> task::Task<> {
    task::Event closed(ex);
    int woken = 0;
    for (int i = 0; i < 3; ++i) {
      boost::asio::co_spawn(
          ex, [&]() -> task::Task<> { co_await closed.wait(); ++woken; }, boost::asio::detached);
    }
    co_await task::sleep(task::Scope::root(ex), 2ms);
    closed.set();
    closed.set();
    co_await closed.wait();
    co_await task::sleep(task::Scope::root(ex), 2ms);
    EXPECT_EQ(woken, 3);
  });
}

// A step failing `failures` times before it succeeds, under three retries: how many attempts
// ran and whether the last one succeeded; a cancelled scope stops after the first attempt.
TEST(Retried, TriesAgainUntilSuccessTheRetriesSpentOrCancellation) {
  struct Case {
    int failures;
    bool cancelled;
    int attempts;
    bool ok;
  };
  const Case cases[] = {{0, false, 1, true}, {2, false, 3, true}, {3, false, 4, true},
                        {9, false, 4, false}, {9, true, 1, false}};
  for (const auto& c : cases) {
    run_on_loop([&](task::Executor ex) -> task::Task<> {
      auto scope = task::Scope::root(ex);
      if (c.cancelled) scope.cancel();
      int attempts = 0;
      auto step = [&]() -> task::Task<errors::Status> {
        co_return ++attempts > c.failures ? errors::Status{} : errors::Status(errors::make("down"));
      };
      auto last = co_await task::retried(task::Retry{3, 1ms}, scope, step);
      EXPECT_EQ(attempts, c.attempts) << c.failures << (c.cancelled ? " cancelled" : "");
      EXPECT_EQ(last.ok(), c.ok) << c.failures;
    });
  }
}

TEST(Offload, RunsOffTheLoopAndResumesOnIt) {
  run_on_loop([](task::Executor) -> task::Task<> {
    auto loop_thread = std::this_thread::get_id();
    auto worker = co_await task::offload([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, loop_thread);
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
    co_await task::offload([] {});
  });
}

TEST(Offload, ACallOwningResourcesIsReleasedExactlyOnce) {
  run_on_loop([](task::Executor) -> task::Task<> {
    auto token = std::make_shared<int>(7);
    std::string text(100, 'x');
    // Named, not written inside the co_await expression: GCC 12 copies a lambda or braced
    // temporary that owns resources bitwise there and destroys it twice.
    auto call = [token, text] { return text.size() + static_cast<std::size_t>(*token); };
    auto n = co_await task::offload(std::move(call));
    EXPECT_EQ(n, 107u);
    EXPECT_EQ(token.use_count(), 1) << "every copy of the call was destroyed once";
    auto check = [token, text] { EXPECT_EQ(text.size(), 100u); };
    co_await task::offload(std::move(check));
    EXPECT_EQ(token.use_count(), 1);
  });
}

// An exception thrown by a job never leaves the pool thread: the caller receives it as the error
// its result can carry, and the pool goes on serving jobs.
TEST(Offload, AnExceptionThrownByTheJobReachesTheCallerAsAnError) {
  run_on_loop([](task::Executor) -> task::Task<> {
    auto expectThrown = [](const errors::Error& e, const std::string& what) {
      EXPECT_TRUE(e.is(task::ErrJobThrew)) << e.code;
      EXPECT_NE(e.message.find(what), std::string::npos) << e.message;
    };
    auto status_job = []() -> errors::Status { throw std::runtime_error("disk gone"); };
    auto status = co_await task::offload(std::move(status_job));
    CO_ASSERT_FALSE(status.ok());
    expectThrown(status.error(), "disk gone");

    auto result_job = []() -> errors::Result<int> { throw std::invalid_argument("bad topic"); };
    auto result = co_await task::offload(std::move(result_job));
    CO_ASSERT_FALSE(result.ok());
    expectThrown(result.error(), "bad topic");

    auto void_job = [] { throw 42; };
    auto done = co_await task::offload(std::move(void_job));
    CO_ASSERT_FALSE(done.ok()) << "a job without a result completes with a status";
    expectThrown(done.error(), "unknown exception");

    auto fine = [] {};
    EXPECT_TRUE((co_await task::offload(std::move(fine))).ok());

    // A plain value cannot carry the error: the caller's co_await rethrows it.
    auto plain_job = []() -> int { throw std::runtime_error("no value"); };
    std::string caught;
    try {
      (void)co_await task::offload(std::move(plain_job));
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, "no value");

    auto after = [] { return 3; };
    EXPECT_EQ(co_await task::offload(std::move(after)), 3) << "the pool still serves jobs";
  });
}

// A private loop that ends when it runs out of work is destroyed right after; the pool thread
// that posted the job's completion to it must be done with it by then (a race that
// ThreadSanitizer reports, and a use of freed memory when it goes wrong).
TEST(Offload, APrivateLoopEndsOnlyWhenThePoolThreadHasLetGoOfIt) {
  for (int round = 0; round < 300; ++round) {
    auto ctx = std::make_unique<boost::asio::io_context>(1);
    int value = 0;
    auto job = [round] { return round; };
    boost::asio::co_spawn(
        *ctx, [&]() -> task::Task<> { value = co_await task::offload(std::move(job)); },
        boost::asio::detached);
    ctx->run();
    ctx.reset();
    ASSERT_EQ(value, round);
  }
}

}  // namespace

namespace {

struct Counted {
  static inline std::atomic<int> live = 0;  // changed on the loop and on a pool thread
  Counted() { ++live; }
  Counted(const Counted&) { ++live; }
  Counted(Counted&&) noexcept { ++live; }
  ~Counted() { --live; }
};

// Every copy of the work and its captures is destroyed exactly once.
TEST(Offload, DestroysTheWorkOnce) {
  Counted::live = 0;
  run_on_loop([](task::Executor) -> task::Task<> {
    Counted c;
    auto work = [c] { return 5; };
    EXPECT_EQ(co_await task::offload(std::move(work)), 5);
    EXPECT_EQ(Counted::live, 2) << "c and the moved-from work remain";
  });
  EXPECT_EQ(Counted::live, 0);
}

}  // namespace

namespace {

task::Task<> failing() {
  throw std::runtime_error("boom");
  co_return;
}

void reportToStderr(const char* name, const std::string& what) {
  std::fprintf(stderr, "reported: task %s: %s\n", name, what.c_str());
}

// An exception that escapes a spawned task is reported with the task's name and ends the process
// with status 70, for the service manager to start it again; without a report set, a line goes to
// standard error.
TEST(SpawnDeathTest, AnEscapedExceptionIsReportedAndEndsTheProcessWith70) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        task::spawn("intake", failing());
        task::run();
      },
      ::testing::ExitedWithCode(task::kEscapedStatus), "task intake failed: boom");
  EXPECT_EXIT(
      {
        task::onEscape(reportToStderr);
        boost::asio::io_context ctx(1);
        task::spawn(ctx.get_executor(), "roster", failing());
        ctx.run();
      },
      ::testing::ExitedWithCode(70), "reported: task roster: boom");
}

}  // namespace
