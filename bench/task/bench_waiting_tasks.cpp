// Memory held by tasks that wait: a paging waits for days on its reply queue, its re-page timer
// and its cancellation, and thousands of them run at once. Prints the heap bytes each waiting
// task holds, for a task waiting on queue-or-timer-or-cancellation and, as the baseline, on a
// bare timer.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "internal/task/task.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = task::asio;

constexpr int kTasks = 100000;

std::size_t heap_in_use() { return mallinfo2().uordblks; }

// Spawns kTasks coroutines made by `make`, lets them all reach their wait, and returns the heap
// bytes per waiting task; then cancels them and runs them to their end.
struct Waiters {
  task::Scope scope;
  std::vector<asio::steady_timer*> timers;  // bare timers, cancelled one by one at the end
  int finished = 0;
};

template <class Make>
double bytes_per_waiting_task(Make make) {
  asio::io_context ctx(1);
  Waiters w{task::Scope::root(ctx.get_executor()), {}, 0};
  w.timers.reserve(kTasks);
  std::size_t before = heap_in_use();
  for (int i = 0; i < kTasks; ++i) asio::co_spawn(ctx, make(ctx.get_executor(), w), asio::detached);
  ctx.poll();  // every task runs up to its wait
  std::size_t during = heap_in_use() - w.timers.capacity() * sizeof(void*);
  w.scope.cancel();
  for (auto* t : w.timers) t->cancel();
  ctx.run();
  int finished = w.finished;
  if (finished != kTasks) std::fprintf(stderr, "only %d of %d tasks finished\n", finished, kTasks);
  return static_cast<double>(during - before) / kTasks;
}

}  // namespace

int main() {
  double paging_like = bytes_per_waiting_task(
      [](task::Executor ex, Waiters& w) -> task::Task<> {
        // The task owns its reply queue, as a paging does.
        auto replies = std::make_unique<task::Queue<std::string>>(0, ex);
        auto r = co_await task::receive(*replies, w.scope, 14 * 24h);
        (void)r;
        ++w.finished;
      });
  double timer_only = bytes_per_waiting_task(
      [](task::Executor ex, Waiters& w) -> task::Task<> {
        asio::steady_timer t(ex, 14 * 24h);
        w.timers.push_back(&t);
        boost::system::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        ++w.finished;
      });
  std::printf("waiting_task_bytes: %.0f B\n", paging_like);
  std::printf("waiting_timer_task_bytes: %.0f B\n", timer_only);
  std::printf("waiting_task_ratio_vs_timer: %.2f\n", paging_like / timer_only);
  return 0;
}
