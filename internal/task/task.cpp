#include "internal/task/task.hpp"

#include <boost/asio/system_timer.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace task {

asio::io_context& context() {
  static asio::io_context ctx(1);
  return ctx;
}

Executor executor() { return context().get_executor(); }

void run() {
  auto guard = asio::make_work_guard(context());
  (void)guard;
  context().run();
}

void stop() { context().stop(); }

asio::thread_pool& blocking_pool() {
  // The event loop is made first so that it is destroyed last, at exit: the pool's threads are
  // joined, and their last posts to the loop done, before the loop goes.
  (void)context();
  static asio::thread_pool pool(4);
  return pool;
}

namespace {

std::atomic<EscapeReport> escapeReport{nullptr};

}  // namespace

void spawn(const char* name, Task<> t) { spawn(executor(), name, std::move(t)); }

void spawn(Executor ex, const char* name, Task<> t) {
  asio::co_spawn(std::move(ex), std::move(t), [name](const std::exception_ptr& e) {
    if (e) escaped(name, e);
  });
}

void onEscape(EscapeReport report) { escapeReport = report; }

void escaped(const char* name, const std::exception_ptr& e) {
  const std::string what = describe(e);
  if (auto report = escapeReport.load()) {
    report(name, what);
  } else {
    std::fprintf(stderr, "task %s failed: %s\n", name, what.c_str());
  }
  // Other threads may still run: no destructors of statics, only the buffers flushed.
  std::fflush(nullptr);
  std::_Exit(kEscapedStatus);
}

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown exception";
}

namespace detail {
errors::Error jobError(const std::exception_ptr& e) {
  return errors::Error{std::string(ErrJobThrew.message) + ": " + describe(e), ErrJobThrew.code};
}

bool Flag::raise(const std::shared_ptr<Flag>& f) {
  if (f->raised.exchange(true)) return false;
  // The timer belongs to the event loop; its cancel runs there, after any wait that checked the
  // flag before it was raised has been registered.
  asio::post(f->timer.get_executor(), [f] {
    f->timer.cancel();
    // One at a time from the front: a hook's callback may end other waits, never run them here.
    while (Hook* h = f->hooks) {
      h->unlink();
      h->fire(h->arg);
    }
  });
  return true;
}

Task<> wait_flag(Flag& f) {
  if (f.raised.load()) co_return;
  boost::system::error_code ec;
  co_await f.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}
}  // namespace detail

Event::Event(Executor ex) : flag_(std::make_shared<detail::Flag>(std::move(ex))) {}
void Event::set() const { detail::Flag::raise(flag_); }
bool Event::is_set() const { return flag_->raised.load(); }
Task<> Event::wait() const {
  auto keep = flag_;
  co_await detail::wait_flag(*keep);
}

struct Scope::State {
  explicit State(Executor ex) : flag(std::move(ex)) {}
  detail::Flag flag;
  std::mutex mu;
  std::vector<std::weak_ptr<State>> children;
  // The list is swept of children that have gone when it reaches this size, which then becomes
  // twice what is left: a scope with thousands of live children (one per paging, one per query
  // in flight) does not walk all of them for every new one.
  std::size_t sweep_at = 16;

  static void cancel(const std::shared_ptr<State>& s) {
    if (!detail::Flag::raise(std::shared_ptr<detail::Flag>(s, &s->flag))) return;
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(s->mu);
      kids.swap(s->children);
    }
    for (auto& k : kids) {
      if (auto c = k.lock()) cancel(c);
    }
  }
};

Scope Scope::root(Executor ex) { return Scope(std::make_shared<State>(std::move(ex))); }

Scope Scope::child() const {
  auto c = std::make_shared<State>(s_->flag.timer.get_executor());
  {
    std::lock_guard lock(s_->mu);
    if (!s_->flag.raised.load()) {
      // Forget children that have gone, so that a long-lived scope does not grow without bound.
      if (s_->children.size() >= s_->sweep_at) {
        std::erase_if(s_->children, [](const auto& w) { return w.expired(); });
        s_->sweep_at = std::max<std::size_t>(16, 2 * s_->children.size());
      }
      s_->children.push_back(c);
      return Scope(std::move(c));
    }
  }
  State::cancel(c);
  return Scope(std::move(c));
}

void Scope::cancel() const { State::cancel(s_); }
bool Scope::cancelled() const { return s_->flag.raised.load(); }
detail::Flag& Scope::flag() const { return s_->flag; }
Task<> Scope::wait() const {
  auto keep = s_;
  co_await detail::wait_flag(keep->flag);
}

Task<Wake> sleep(const Scope& scope, Clock::duration d) {
  if (scope.cancelled()) co_return Wake::cancelled;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  auto [order, timer_ec, scope_ec] =
      co_await asio::experimental::make_parallel_group(timer.async_wait(asio::deferred),
                                                       scope.flag().timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)scope_ec;
  if (order[0] == 0 && !timer_ec) co_return Wake::timed_out;
  co_return Wake::cancelled;
}

Task<Wake> sleep_until(const Scope& scope, std::chrono::system_clock::time_point when) {
  if (scope.cancelled()) co_return Wake::cancelled;
  auto ex = co_await asio::this_coro::executor;
  asio::system_timer timer(ex, when);
  auto [order, timer_ec, scope_ec] =
      co_await asio::experimental::make_parallel_group(timer.async_wait(asio::deferred),
                                                       scope.flag().timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)scope_ec;
  if (order[0] == 0 && !timer_ec) co_return Wake::timed_out;
  co_return Wake::cancelled;
}

}  // namespace task
