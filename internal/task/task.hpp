// The task model every component runs on: one process-wide io_context driven by one event-loop
// thread, coroutines (Task<T>) for every task, cancellation scopes, queues, and "whichever comes
// first" waits. Blocking libraries run on the blocking pool through offload() and hand their
// results back to the event loop.
//
// Threading: Scope::cancel, Event::set and Queue::try_send/close may be called from any thread.
// Everything else is called from coroutines on the event loop.
//
// A rule for every coroutine of the program: g++ 12 destroys twice an aggregate or a lambda with
// captures that is created as a temporary inside a co_await expression. Name it first:
//   auto work = [path] { return read(path); };        // not: co_await offload([path] {...});
//   co_await task::offload(std::move(work));
//   ExecItem item{...}; co_await q.send(std::move(item));   // not: q.send(ExecItem{...})
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/errors/errors.hpp"

namespace task {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;
using Executor = asio::any_io_executor;

// The process-wide event loop. It is run by exactly one thread (run()).
asio::io_context& context();
Executor executor();
// Runs the event loop on the calling thread until it has no more work or stop() is called.
void run();
void stop();
// Threads for blocking calls (libcurl, file walks); never the event-loop thread.
asio::thread_pool& blocking_pool();

// Starts a coroutine on the event loop without waiting for it. `name` (a literal: it is kept, not
// copied) says which task it is. Failures travel as values; an exception that escapes a task is a
// fault the program cannot recover from in place: it is reported (onEscape) and the process exits
// with status 70 (EX_SOFTWARE), for the service manager to start it again. A task that can fail
// alone (one connection, one alert) catches its own exceptions.
void spawn(const char* name, Task<> t);
void spawn(Executor ex, const char* name, Task<> t);

// Who hears of an exception that escaped a task, before the process exits: given the task's name
// and the exception's text. Without one, a line goes to standard error. Set once at start.
using EscapeReport = void (*)(const char* task, const std::string& what);
void onEscape(EscapeReport report);
// The exit status of a process ended by an escaped exception (EX_SOFTWARE).
inline constexpr int kEscapedStatus = 70;
// Reports an exception that escaped the task `name` and ends the process with status 70.
[[noreturn]] void escaped(const char* name, const std::exception_ptr& e);
// The text of an exception: its what(), or "unknown exception".
std::string describe(const std::exception_ptr& e);

// The error of a blocking-pool job that threw; the message carries the exception's what().
inline const errors::Error ErrJobThrew{"blocking job threw", "task.ErrJobThrew"};

namespace detail {
errors::Error jobError(const std::exception_ptr& e);

// How offload completes for a job returning R, and what becomes of an exception it throws.
template <class R>
struct Offload {
  // A plain value cannot carry an error: the exception is handed to the awaiting coroutine, where
  // co_await rethrows it.
  static_assert(std::is_default_constructible_v<R>,
                "a blocking job returning a plain value must return a default-constructible type; "
                "return errors::Result<R> to receive its failures as errors");
  using Result = R;
  using Signature = void(std::exception_ptr, R);
  struct Outcome {
    std::exception_ptr thrown;
    R value{};
  };
  template <class F>
  static Outcome run(F& f) noexcept {
    try {
      return Outcome{nullptr, f()};
    } catch (...) {
      return Outcome{std::current_exception()};
    }
  }
  template <class H>
  static void complete(H& h, Outcome& o) {
    std::move(h)(std::move(o.thrown), std::move(o.value));
  }
};
template <class U>
struct Offload<errors::Result<U>> {
  using Result = errors::Result<U>;
  using Signature = void(Result);
  using Outcome = std::optional<Result>;
  template <class F>
  static Outcome run(F& f) noexcept {
    try {
      return Outcome(f());
    } catch (...) {
      return Outcome(jobError(std::current_exception()));
    }
  }
  template <class H>
  static void complete(H& h, Outcome& o) {
    std::move(h)(std::move(*o));
  }
};
template <>
struct Offload<void> {
  using Result = errors::Status;
  using Signature = void(errors::Status);
  using Outcome = errors::Status;
  template <class F>
  static Outcome run(F& f) noexcept {
    try {
      f();
      return {};
    } catch (...) {
      return jobError(std::current_exception());
    }
  }
  template <class H>
  static void complete(H& h, Outcome& o) {
    std::move(h)(std::move(o));
  }
};
}  // namespace detail

// Runs f() on the blocking pool; completes on the caller's executor with f's result. Not
// cancellable: the call runs to its end. No exception leaves the pool thread:
//  - f returns errors::Result<U> or errors::Status: an exception becomes that result's error
//    (ErrJobThrew's code, the exception's what() in the message);
//  - f returns nothing: offload completes with errors::Status, an exception its error;
//  - f returns a plain value: offload completes with it, and an exception is rethrown by the
//    caller's co_await (jobs that can fail return errors::Result instead).
//
// Deliberately not a coroutine: g++ 12 destroys a temporary with captures inside a co_await
// expression twice, so the initiation is handed to async_initiate from plain code.
template <class F, class R = std::invoke_result_t<F&>>
Task<typename detail::Offload<R>::Result> offload(F f) {
  using Job = detail::Offload<R>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, typename Job::Signature>(
      [](auto handler, F fn) {
        // The job counts as work of the caller's loop until this thread has let go of it: a loop
        // run until it has no work left (a private io_context) cannot end, and be destroyed,
        // while the post below still touches it.
        auto loop = asio::make_work_guard(asio::get_associated_executor(handler, executor()));
        // The work is destroyed on the pool before the caller resumes, so that what it captured
        // is gone by then.
        asio::post(blocking_pool(), [work = std::optional<F>(std::move(fn)), h = std::move(handler),
                                     loop = std::move(loop)]() mutable {
          auto outcome = Job::run(*work);
          work.reset();
          asio::post(loop.get_executor(), [h = std::move(h), outcome = std::move(outcome)]() mutable {
            Job::complete(h, outcome);
          });
          loop.reset();
        });
      },
      asio::use_awaitable, std::move(f));
}

namespace detail {
// A callback of a raised flag, kept in the flag's list while registered (see OnCancel).
struct Hook {
  Hook* next = nullptr;
  Hook** pprev = nullptr;  // the pointer that points at this hook; null while not in a list
  void (*fire)(void*) = nullptr;
  void* arg = nullptr;
  void unlink() {
    if (pprev == nullptr) return;
    *pprev = next;
    if (next != nullptr) next->pprev = pprev;
    next = nullptr;
    pprev = nullptr;
  }
};

// A flag that is raised once and a never-expiring timer whose pending waits are woken then.
// A wait checks the flag first: cancelling a timer wakes only the waits already pending.
struct Flag {
  explicit Flag(Executor ex) : timer(std::move(ex), Clock::time_point::max()) {}
  Flag(const Flag&) = delete;
  Flag& operator=(const Flag&) = delete;
  std::atomic<bool> raised{false};
  asio::steady_timer timer;
  // The hooks registered on the event loop; run there, and unlinked, once the flag is raised.
  // One pointer: every scope and event has a flag.
  Hook* hooks = nullptr;
  // Raises the flag and wakes the pending waits; true when this call raised it.
  static bool raise(const std::shared_ptr<Flag>& f);
};
}  // namespace detail

// Calls fire(arg) on the event loop when the flag is raised, unless this object has gone first:
// how a scope ends a wait that is not one of its own (a socket's), without a parallel group and a
// timer wait per wait. Made and destroyed on the event loop only. A flag raised before this is
// made fires nothing: check it after making this.
class OnCancel {
 public:
  OnCancel(detail::Flag& flag, void (*fire)(void*), void* arg) {
    hook_.fire = fire;
    hook_.arg = arg;
    hook_.next = flag.hooks;
    if (hook_.next != nullptr) hook_.next->pprev = &hook_.next;
    hook_.pprev = &flag.hooks;
    flag.hooks = &hook_;
  }
  OnCancel(const OnCancel&) = delete;
  OnCancel& operator=(const OnCancel&) = delete;
  ~OnCancel() { hook_.unlink(); }

 private:
  detail::Hook hook_;
};

// An event that is set once and wakes every waiter: the `closed` signal of a worker.
class Event {
 public:
  explicit Event(Executor ex = executor());
  void set() const;
  [[nodiscard]] bool is_set() const;
  // Completes when the event is set (at once when it already is).
  Task<> wait() const;
  detail::Flag& flag() const { return *flag_; }

 private:
  std::shared_ptr<detail::Flag> flag_;
};

// A cancellation scope: a root, or a child of another scope. Cancelling a scope cancels every
// scope below it and wakes every task waiting on any of them.
class Scope {
 public:
  static Scope root(Executor ex = executor());
  // A scope cancelled when this one is (at once, when this one already is).
  [[nodiscard]] Scope child() const;
  void cancel() const;
  [[nodiscard]] bool cancelled() const;
  // Completes when the scope is cancelled.
  Task<> wait() const;
  detail::Flag& flag() const;

 private:
  struct State;
  explicit Scope(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// How a wait ended.
enum class Wake {
  done,       // the queue operation happened (a value was received or handed over)
  closed,     // the queue is closed
  timed_out,  // the time limit passed first
  cancelled,  // the scope was cancelled first
};

namespace detail {

// A channel's buffer that takes memory only once a value is buffered: a hand-over never buffers,
// and an empty std::deque already holds a block of about half a kilobyte.
template <class T>
class LazyDeque {
 public:
  LazyDeque() = default;
  LazyDeque(LazyDeque&&) noexcept = default;
  LazyDeque& operator=(LazyDeque&&) noexcept = default;

  [[nodiscard]] std::size_t size() const { return values_ ? values_->size() : 0; }
  template <class V>
  void push_back(V&& value) {
    if (!values_) values_ = std::make_unique<std::deque<T>>();
    values_->push_back(std::forward<V>(value));
  }
  T& front() { return values_->front(); }
  void pop_front() { values_->pop_front(); }
  void clear() { values_.reset(); }

 private:
  std::unique_ptr<std::deque<T>> values_;
};

// Asio's channel traits with that buffer.
template <class... Signatures>
struct ChannelTraits : asio::experimental::channel_traits<Signatures...> {
  template <class... Other>
  struct rebind {
    using other = ChannelTraits<Other...>;
  };
  template <class Element>
  struct container {
    using type = LazyDeque<Element>;
  };
};

}  // namespace detail

// A queue of values. Capacity 0 is a hand-over: send completes only when a reader has taken the
// value. Closing wakes every reader and sender; values still buffered can be read until empty.
//
// Built on Asio's concurrent channel, whose 1.81 release mishandles a receive that is cancelled
// while it waits on a buffered channel: when it was the last waiting reader, the channel is left
// refusing every later try_send and buffering no send. The queue therefore keeps, for buffered
// queues, the waiting readers in the channel's order and cancels a reader itself: under its lock,
// so that no try_send or close from another thread comes in between, it takes the reader out
// and, when it was the last one, puts the channel back to its initial state (nothing is
// buffered and nobody waits while readers wait, so that state is the right one). A hand-over
// channel is not affected: it refuses sends without a waiting reader anyway.
//
// Every receive and every send on a buffered queue must go through the queue (receive, send,
// async_receive, async_send, try_send, try_receive, close, or task::receive and task::send);
// channel() is for hand-over queues (on a buffered one, only its try_receive leaves the queue's
// bookkeeping right).
template <class T>
class Queue {
 public:
  using Channel = asio::experimental::basic_concurrent_channel<
      asio::any_io_executor, detail::ChannelTraits<>, void(boost::system::error_code, T)>;

  explicit Queue(std::size_t capacity = 0, Executor ex = executor())
      : ch_(std::move(ex), capacity), buffered_(capacity > 0) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // False when the queue is closed.
  Task<bool> send(T value) {
    boost::system::error_code ec;
    co_await async_send(std::move(value), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  // Hands the value over without waiting; false when no reader or buffer space is ready.
  bool try_send(T value) {
    std::lock_guard lock(mu_);
    if (!ch_.try_send(boost::system::error_code{}, std::move(value))) return false;
    served_first_reader();
    return true;
  }
  // The next value, or nothing when the queue is closed and drained.
  Task<std::optional<T>> receive() {
    boost::system::error_code ec;
    T value = co_await async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return take_leftover();
    co_return std::optional<T>(std::move(value));
  }
  // A value that can be taken without waiting, if there is one (a closed queue's leftovers are
  // taken with take_leftover).
  std::optional<T> try_receive() {
    std::optional<T> out;
    (void)ch_.try_receive([&out](boost::system::error_code ec, T v) {
      if (!ec) out.emplace(std::move(v));
    });
    return out;
  }

  // The channel's operations for any completion token (asio::deferred in a parallel group,
  // asio::use_awaitable). async_receive completes with (error_code, T): channel_closed when the
  // queue is closed, operation_aborted when cancelled through the handler's cancellation slot.
  // async_send completes with (error_code) once the value is buffered or taken. Both complete on
  // the handler's executor, never inside the call that starts them.
  template <class Token>
  auto async_receive(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, T)>(
        ReceiveInitiation{this}, token);
  }
  template <class Token>
  auto async_send(T value, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(SendInitiation{this}, token,
                                                                        std::move(value));
  }

  // Closes the queue. Values already buffered are still delivered to readers; a send still
  // waiting (a hand-over nobody took, or room in a full buffer) fails and its value is dropped.
  void close() {
    std::lock_guard lock(mu_);
    // A value can be taken without waiting: values are buffered or senders wait, and no reader
    // waits. Fail the waiting senders first (so that taking a buffered value lets none of them in),
    // then keep what is buffered: the channel would discard it on closing. (Cancelling here never
    // cancels a reader, and the channel is closed right after in any case.)
    if (ch_.ready()) {
      ch_.cancel();
      while (ch_.try_receive([this](boost::system::error_code ec, T v) {
        if (!ec) leftover_.push_back(std::move(v));
      })) {
      }
    }
    ch_.close();
    for (auto& r : readers_) r->waiting = false;
    readers_.clear();
  }
  // A value that was still buffered when the queue closed, oldest first.
  std::optional<T> take_leftover() {
    std::lock_guard lock(mu_);
    if (leftover_.empty()) return std::nullopt;
    std::optional<T> v(std::move(leftover_.front()));
    leftover_.pop_front();
    return v;
  }
  [[nodiscard]] bool is_open() const { return ch_.is_open(); }
  Channel& channel() { return ch_; }

 private:
  // A reader waiting in a buffered channel. `waiting` is guarded by the queue's lock.
  struct Reader {
    asio::cancellation_signal cancel;  // connected to the channel's receive
    bool waiting = true;
  };

  // The caller's handler, given the reader's own cancellation slot; its executor and allocator
  // stay the caller's.
  template <class Handler>
  struct ReaderHandler {
    Handler handler;
    std::shared_ptr<Reader> reader;
    Executor fallback;

    using cancellation_slot_type = asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return reader->cancel.slot(); }
    using executor_type = asio::associated_executor_t<Handler, Executor>;
    executor_type get_executor() const noexcept {
      return asio::get_associated_executor(handler, fallback);
    }
    using allocator_type = asio::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept { return asio::get_associated_allocator(handler); }

    template <class... Args>
    void operator()(Args&&... args) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      std::move(handler)(std::forward<Args>(args)...);
    }
  };

  // Installed in the caller's cancellation slot in place of the channel's own handler.
  struct CancelReader {
    Queue* q;
    std::shared_ptr<Reader> reader;
    void operator()(asio::cancellation_type_t type) const {
      constexpr auto handled = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                               asio::cancellation_type::total;
      if ((type & handled) == asio::cancellation_type::none) return;
      q->cancel_reader(*reader, type);
    }
  };

  struct ReceiveInitiation {
    Queue* q;
    template <class Handler>
    void operator()(Handler&& handler) const {
      q->start_receive(std::forward<Handler>(handler));
    }
  };
  struct SendInitiation {
    Queue* q;
    template <class Handler>
    void operator()(Handler&& handler, T value) const {
      q->start_send(std::forward<Handler>(handler), std::move(value));
    }
  };

  template <class Handler>
  void start_receive(Handler&& handler) {
    if (!buffered_) {
      ch_.async_receive(std::forward<Handler>(handler));
      return;
    }
    std::lock_guard lock(mu_);
    // Something to take (a value, a waiting sender, the close): the receive completes at once.
    if (ch_.ready()) {
      ch_.async_receive(std::forward<Handler>(handler));
      return;
    }
    auto reader = std::make_shared<Reader>();
    readers_.push_back(reader);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<CancelReader>(CancelReader{this, reader});
    using Decayed = std::decay_t<Handler>;
    ch_.async_receive(
        ReaderHandler<Decayed>{std::forward<Handler>(handler), std::move(reader), ch_.get_executor()});
  }

  template <class Handler>
  void start_send(Handler&& handler, T value) {
    if (!buffered_) {
      ch_.async_send(boost::system::error_code{}, std::move(value), std::forward<Handler>(handler));
      return;
    }
    std::lock_guard lock(mu_);
    // With readers waiting, the send serves the first of them before returning.
    served_first_reader();
    ch_.async_send(boost::system::error_code{}, std::move(value), std::forward<Handler>(handler));
  }

  // Called under mu_ after a send went through: with readers waiting, it went to the first one.
  void served_first_reader() {
    if (readers_.empty()) return;
    readers_.front()->waiting = false;
    readers_.pop_front();
  }

  void cancel_reader(Reader& reader, asio::cancellation_type_t type) {
    std::lock_guard lock(mu_);
    if (!reader.waiting) return;  // already served or closed: its completion is on its way
    reader.waiting = false;
    std::erase_if(readers_, [&reader](const auto& r) { return r.get() == &reader; });
    reader.cancel.emit(type);
    // The last reader left: the channel is empty and has no waiter, its initial state.
    if (readers_.empty() && ch_.is_open()) ch_.reset();
  }

  Channel ch_;
  const bool buffered_;
  std::mutex mu_;
  // Buffered queues: readers waiting, in order. A list, since a queue that never has a waiting
  // reader (a hand-over) should allocate nothing for it; a deque allocates a block at once.
  std::list<std::shared_ptr<Reader>> readers_;
  std::list<T> leftover_;  // empty until the queue closes: costs no allocation before
};

template <class T>
struct Received {
  Wake wake;
  std::optional<T> value;  // set exactly when wake == Wake::done
};

namespace detail {
inline asio::steady_timer limit_timer(const Executor& ex, std::optional<Clock::duration> limit) {
  asio::steady_timer t(ex);
  if (limit) {
    t.expires_after(*limit);
  } else {
    t.expires_at(Clock::time_point::max());
  }
  return t;
}
}  // namespace detail

// Waits for whichever comes first: a value from q, q closing, the time limit (none: no limit),
// or the scope's cancellation. A value that the receive took is always returned, whatever else
// completed in the same turn: no value is ever lost by this wait.
template <class T>
Task<Received<T>> receive(Queue<T>& q, const Scope& scope,
                          std::optional<Clock::duration> limit = std::nullopt) {
  if (scope.cancelled()) co_return Received<T>{Wake::cancelled, std::nullopt};
  auto ex = co_await asio::this_coro::executor;
  auto timer = detail::limit_timer(ex, limit);
  auto [order, recv_ec, value, timer_ec, scope_ec] =
      co_await asio::experimental::make_parallel_group(
          q.async_receive(asio::deferred), timer.async_wait(asio::deferred),
          scope.flag().timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  (void)scope_ec;
  if (!recv_ec) co_return Received<T>{Wake::done, std::optional<T>(std::move(value))};
  switch (order[0]) {
    case 0:
      if (auto left = q.take_leftover()) co_return Received<T>{Wake::done, std::move(left)};
      co_return Received<T>{Wake::closed, std::nullopt};
    case 1:
      co_return Received<T>{Wake::timed_out, std::nullopt};
    default:
      co_return Received<T>{Wake::cancelled, std::nullopt};
  }
}

// Waits for whichever comes first: a reader taking the value (or buffer space), q closing, the
// time limit, or the scope's cancellation. Wake::done means the value was handed over.
template <class T>
Task<Wake> send(Queue<T>& q, T value, const Scope& scope,
                std::optional<Clock::duration> limit = std::nullopt) {
  if (scope.cancelled()) co_return Wake::cancelled;
  auto ex = co_await asio::this_coro::executor;
  auto timer = detail::limit_timer(ex, limit);
  auto [order, send_ec, timer_ec, scope_ec] =
      co_await asio::experimental::make_parallel_group(
          q.async_send(std::move(value), asio::deferred),
          timer.async_wait(asio::deferred), scope.flag().timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  (void)scope_ec;
  if (!send_ec) co_return Wake::done;
  switch (order[0]) {
    case 0:
      co_return Wake::closed;
    case 1:
      co_return Wake::timed_out;
    default:
      co_return Wake::cancelled;
  }
}

// Sleeps for d unless the scope is cancelled first: Wake::timed_out when the time passed,
// Wake::cancelled otherwise.
Task<Wake> sleep(const Scope& scope, Clock::duration d);
// Sleeps until the time point on the system clock (wall-clock deadlines such as local midnight).
Task<Wake> sleep_until(const Scope& scope, std::chrono::system_clock::time_point when);

// How a step that failed (a database that is briefly unreachable) is tried again: `times` more
// attempts, each after `pause`. The program's 5 × 6 s span about 30 s.
struct Retry {
  int times = 5;
  std::chrono::milliseconds pause{6000};
};

// Runs `step` again after it failed with `failed` (a callable returning Task<errors::Result<T>>,
// or any result with ok()), until it succeeds or the retries are spent, pausing before each
// attempt; stops early when `scope` is cancelled. The last attempt's result. Called only once a
// first attempt has failed, so that the common path costs no frame of its own:
//   auto name = co_await store.GetHiveName(id);
//   if (!name.ok()) name = co_await task::tryAgain(retry, scope, std::move(name), [&] { ... });
template <class Result, class Step>
Task<Result> tryAgain(Retry retry, const Scope& scope, Result failed, Step step) {
  for (int attempt = 0; attempt < retry.times && !failed.ok(); ++attempt) {
    if (co_await sleep(scope, retry.pause) != Wake::timed_out) break;
    failed = co_await step();
  }
  co_return failed;
}

// `step` once, and tryAgain when it failed.
template <class Step>
auto retried(Retry retry, const Scope& scope, Step step) -> decltype(step()) {
  auto result = co_await step();
  if (result.ok()) co_return result;
  co_return co_await tryAgain(retry, scope, std::move(result), std::move(step));
}

}  // namespace task
