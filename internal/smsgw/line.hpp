// The line of one gateway account's requests: at most `concurrency` of them in flight at once, the
// others waiting in lanes (answers, critical pages, other pages, polls: the first lane that has a
// waiting request goes first, each lane in order of arrival). A waiting request is a suspended
// coroutine and a few words in the line, nothing more: its HTTP request is built only once it has
// its slot, so a burst holds no transfer, buffer or connection while it waits.
//
// The back-off of a request the gateway did not process (retryDelay) is here too, without I/O.
//
// Threading: a Line is used on the event loop only; its figures may be read from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/errors/errors.hpp"
#include "internal/task/task.hpp"

namespace smsgw {

// Which requests go first while the account's requests are at their limit: answers to replies
// and login questions, then pages of critical alerts, other pages, and delivery polls last.
enum class Lane : std::uint8_t { answer, critical_page, page, poll };

// A request that waited in the line when it was closed (a process standing by or ending): it was
// never sent.
inline const errors::Error ErrDropped{"dropped from the line: the process stands by or closes",
                                      "smsgw.ErrDropped"};

// Why a request is tried again.
enum class RetryReason : std::uint8_t {
  too_many_requests,  // the gateway answered 429: the request was not processed
  connect,            // the connection failed before any byte of the request was written
};

// Who hears of the line's moves, for the metrics: changes of the requests in flight and waiting,
// and every retry. Plain functions (none: not told), called on the event loop.
struct LineEvents {
  void (*moved)(int in_flight, int waiting) = nullptr;
  void (*retried)(RetryReason reason) = nullptr;
};

namespace detail {

// The line's order without I/O: who goes now, who waits, who goes next.
class LineOrder {
 public:
  explicit LineOrder(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}
  // A request arrives: true when it takes a slot at once (nobody waits and a slot is free), false
  // when it waits in its lane.
  bool arrive(Lane lane, std::uint64_t id);
  // A slot taken at once if there is one (nobody waits and one is free); nothing is queued.
  bool takeFree();
  // A request in flight ends: the waiting request that takes its slot, if any.
  std::optional<std::uint64_t> release();
  // A waiting request leaves the line; false when it was not waiting.
  bool leave(std::uint64_t id);
  // Every waiting request leaves, in the order they would have gone.
  std::deque<std::uint64_t> drain();
  [[nodiscard]] std::size_t inFlight() const { return in_flight_; }
  [[nodiscard]] std::size_t waiting() const;

 private:
  std::size_t limit_;
  std::size_t in_flight_ = 0;
  std::array<std::deque<std::uint64_t>, 4> lanes_;
};

// The back-off of a request that was not processed.
struct Backoff {
  std::chrono::milliseconds first{250};
  std::chrono::milliseconds longest{8000};
};

// The wait before the `retry`-th try again (1: the first): `first` doubled for each earlier retry,
// at most `longest`, scaled by `jitter` to between half of it (0) and all of it (1); the gateway's
// Retry-After when that is longer. Nothing when the try would start after `deadline`: the request
// has failed.
std::optional<std::chrono::milliseconds> retryDelay(
    int retry, double jitter, std::optional<std::chrono::milliseconds> retry_after,
    std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point deadline,
    Backoff backoff = {});

// A Retry-After value in seconds ("1", "120"); nothing for anything else (dates are not read).
std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value);

}  // namespace detail

class Line {
 public:
  explicit Line(std::size_t concurrency, LineEvents events = {});
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  ~Line();

  // A request's slot; the slot is given on to the next waiting request when this goes.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(Line* line) : line_(line) {}
    Slot(Slot&& o) noexcept : line_(std::exchange(o.line_, nullptr)) {}
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        release();
        line_ = std::exchange(o.line_, nullptr);
      }
      return *this;
    }
    ~Slot() { release(); }
    void release() {
      if (line_ != nullptr) std::exchange(line_, nullptr)->release();
    }

   private:
    Line* line_ = nullptr;
  };

  // Completes with a slot once the request may go: at once while fewer than `concurrency` are in
  // flight and nobody waits, otherwise when its turn comes. Fails with "context canceled"
  // (httpclient::ErrCancelled's code) when `scope` is cancelled first — the request leaves the
  // line at once — and with ErrDropped when the line is closed while it waits or was closed
  // before it would have had to wait. Event loop.
  task::Task<errors::Result<Slot>> take(Lane lane, std::optional<task::Scope> scope);
  // The slot at once when take would give it without waiting; nothing otherwise (then take).
  std::optional<Slot> tryTake();

  // Drops every waiting request (each ends with ErrDropped) and lets none wait from now on;
  // requests in flight go on. Open lets requests wait again. Event loop.
  void close();
  void open();
  [[nodiscard]] bool closed() const { return closed_; }

  // A retry, counted and told.
  void retried(RetryReason reason);

  struct Figures {
    std::size_t in_flight = 0;
    std::size_t waiting = 0;
    std::size_t peak_in_flight = 0;  // the most in flight at once so far
    std::size_t retries_too_many_requests = 0;
    std::size_t retries_connect = 0;
  };
  // Any thread.
  [[nodiscard]] Figures figures() const;

 private:
  struct Waiter;
  static void wake(void* waiter);
  void release();
  void moved(int in_flight, int waiting);

  detail::LineOrder order_;
  LineEvents events_;
  bool closed_ = false;
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, Waiter*> waiters_;
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> waiting_{0};
  std::atomic<std::size_t> peak_{0};
  std::atomic<std::size_t> retries_too_many_{0};
  std::atomic<std::size_t> retries_connect_{0};
};

}  // namespace smsgw
