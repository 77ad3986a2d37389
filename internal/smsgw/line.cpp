/*
 * Shares out a limited number of request slots: LineOrder decides over plain ids who goes and who
 * waits, and Line turns its decisions into suspended coroutines. A request that must wait
 * registers a Waiter under its id and sleeps on a timer; release, close or a cancelled scope wakes
 * it by cancelling that timer, and the Waiter's flags tell take why it woke. moved mirrors the
 * counts into atomics, which is what lets figures be read from other threads.
 */
#include "internal/smsgw/line.hpp"

#include <algorithm>
#include <charconv>

#include "internal/httpclient/multi.hpp"

namespace smsgw {

namespace detail {

bool LineOrder::takeFree() {
  if (in_flight_ >= limit_ || waiting() != 0) return false;
  ++in_flight_;
  return true;
}

bool LineOrder::arrive(Lane lane, std::uint64_t id) {
  if (takeFree()) return true;
  lanes_[static_cast<std::size_t>(lane)].push_back(id);
  return false;
}

// Lanes are scanned in the order of the Lane enumerators, so those values are the priority. With
// limit 1, poll 7 waiting and then answer 9 arriving, the next release returns 9 and in_flight_
// stays 1.
std::optional<std::uint64_t> LineOrder::release() {
  for (auto& lane : lanes_) {
    if (lane.empty()) continue;
    const std::uint64_t next = lane.front();
    lane.pop_front();
    return next;  // the slot goes on: in flight stays as it is
  }
  if (in_flight_ > 0) --in_flight_;
  return std::nullopt;
}

bool LineOrder::leave(std::uint64_t id) {
  for (auto& lane : lanes_) {
    if (auto it = std::find(lane.begin(), lane.end(), id); it != lane.end()) {
      lane.erase(it);
      return true;
    }
  }
  return false;
}

std::deque<std::uint64_t> LineOrder::drain() {
  std::deque<std::uint64_t> all;
  for (auto& lane : lanes_) {
    all.insert(all.end(), lane.begin(), lane.end());
    lane.clear();
  }
  return all;
}

std::size_t LineOrder::waiting() const {
  std::size_t n = 0;
  for (const auto& lane : lanes_) n += lane.size();
  return n;
}

std::optional<std::chrono::milliseconds> retryDelay(
    int retry, double jitter, std::optional<std::chrono::milliseconds> retry_after,
    std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point deadline,
    Backoff backoff) {
  auto base = backoff.first;
  // Retry 3 doubles 250 ms twice to 1000 ms, and jitter 0.5 makes that 750 ms. Stopping at the
  // longest wait also keeps a large retry number from overflowing the count.
  for (int i = 1; i < retry && base < backoff.longest; ++i) base *= 2;
  base = std::min(base, backoff.longest);
  jitter = std::clamp(jitter, 0.0, 1.0);
  auto wait = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      static_cast<double>(base.count()) * (0.5 + jitter / 2)));
  if (retry_after && *retry_after > wait) wait = *retry_after;
  if (now + wait > deadline) return std::nullopt;
  return wait;
}

std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  long long seconds = 0;
  const auto* end = value.data() + value.size();
  // from_chars skips no spaces, hence the trimming, and stops at the first non-digit: "12s" leaves
  // `at` short of `end` and is refused.
  auto [at, ec] = std::from_chars(value.data(), end, seconds);
  // More than a day is no wait a text can use: the deadline ends it anyway.
  if (value.empty() || ec != std::errc() || at != end || seconds < 0 || seconds > 86400)
    return std::nullopt;
  return std::chrono::seconds(seconds);
}

}  // namespace detail

// A request waiting for its slot, on its coroutine's frame: woken by its timer's cancellation.
struct Line::Waiter {
  // Set to the end of time, so that the wait ends by cancel and not by expiring.
  explicit Waiter(const task::Executor& ex) : timer(ex, task::Clock::time_point::max()) {}
  task::asio::steady_timer timer;
  bool granted = false;
  bool dropped = false;
};

Line::Line(std::size_t concurrency, LineEvents events) : order_(concurrency), events_(events) {}

Line::~Line() {
  // Only a line without waiting requests goes: each one's frame holds the line's owner.
  for (auto& [id, w] : waiters_) {
    w->dropped = true;
    w->timer.cancel();
  }
}

void Line::moved(int in_flight, int waiting) {
  if (in_flight > 0) {
    // fetch_add returns the old count, so the change is added again to get the new one. A failed
    // exchange below reloads peak.
    const std::size_t now = in_flight_.fetch_add(static_cast<std::size_t>(in_flight)) +
                            static_cast<std::size_t>(in_flight);
    auto peak = peak_.load();
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
  } else if (in_flight < 0) {
    in_flight_.fetch_sub(static_cast<std::size_t>(-in_flight));
  }
  if (waiting > 0) waiting_.fetch_add(static_cast<std::size_t>(waiting));
  if (waiting < 0) waiting_.fetch_sub(static_cast<std::size_t>(-waiting));
  if (events_.moved != nullptr) events_.moved(in_flight, waiting);
}

void Line::wake(void* waiter) { static_cast<Waiter*>(waiter)->timer.cancel(); }

task::Task<errors::Result<Line::Slot>> Line::take(Lane lane, std::optional<task::Scope> scope) {
  const auto cancelled = [] {
    return errors::make("context canceled", httpclient::ErrCancelled.code);
  };
  if (scope && scope->cancelled()) co_return cancelled();
  const std::uint64_t id = ++next_id_;
  if (order_.arrive(lane, id)) {
    moved(1, 0);
    co_return Slot(this);
  }
  // Reached when no slot was free; a closed line still gives out free ones. arrive has queued the
  // id already, so it is taken back, and no move is told because none was counted.
  if (closed_) {
    order_.leave(id);
    co_return ErrDropped;
  }
  Waiter w(co_await task::asio::this_coro::executor);
  waiters_.emplace(id, &w);
  moved(0, 1);
  {
    std::optional<task::OnCancel> hook;
    if (scope) hook.emplace(scope->flag(), &Line::wake, &w);
    // A cancel that comes before async_wait wakes nothing, so a scope cancelled by now must skip
    // the wait.
    if (!scope || !scope->cancelled()) {
      boost::system::error_code ec;
      co_await w.timer.async_wait(task::asio::redirect_error(task::asio::use_awaitable, ec));
    }
  }
  waiters_.erase(id);
  // A slot given in the same turn as the cancellation is kept: the caller sees its scope.
  if (w.granted) co_return Slot(this);
  if (!w.dropped) {
    // The id is still queued here; left there, a later release would hand its slot to a request
    // that is gone.
    order_.leave(id);
    moved(0, -1);
  }
  if (w.dropped) co_return ErrDropped;
  co_return cancelled();
}

std::optional<Line::Slot> Line::tryTake() {
  if (!order_.takeFree()) return std::nullopt;
  moved(1, 0);
  return Slot(this);
}

void Line::release() {
  auto next = order_.release();
  if (!next) {
    moved(-1, 0);
    return;
  }
  // The slot passes straight on: in flight stays, one fewer waits.
  moved(0, -1);
  if (auto it = waiters_.find(*next); it != waiters_.end()) {
    // The mark is set for take to find when it resumes; until then in_flight_ still counts the
    // slot, so no newcomer can take it.
    it->second->granted = true;
    it->second->timer.cancel();
  }
}

void Line::close() {
  closed_ = true;
  auto dropped = order_.drain();
  for (auto id : dropped) {
    if (auto it = waiters_.find(id); it != waiters_.end()) {
      it->second->dropped = true;
      it->second->timer.cancel();
    }
  }
  if (!dropped.empty()) moved(0, -static_cast<int>(dropped.size()));
}

void Line::open() { closed_ = false; }

void Line::retried(RetryReason reason) {
  (reason == RetryReason::too_many_requests ? retries_too_many_ : retries_connect_).fetch_add(1);
  if (events_.retried != nullptr) events_.retried(reason);
}

Line::Figures Line::figures() const {
  return {in_flight_.load(), waiting_.load(), peak_.load(), retries_too_many_.load(),
          retries_connect_.load()};
}

}  // namespace smsgw
