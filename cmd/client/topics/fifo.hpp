// A first-in first-out queue guarded by its own lock, unbounded unless limits are set. Every
// operation holds the lock for its whole duration and takes no other lock; any thread may call
// any operation.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace topics {

template <class T>
class Fifo {
 public:
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

  // Bounds the queue: a Put that leaves more than maxCount values, or more than maxBytes bytes
  // (values with a size(): their size; others count nothing), drops the oldest values until both
  // hold again. The newest value always stays. Set before the queue is shared.
  void SetLimits(std::size_t maxCount, std::size_t maxBytes) {
    std::lock_guard lock(mu_);
    maxCount_ = maxCount;
    maxBytes_ = maxBytes;
  }

  // Appends the value after the newest one. True when the queue was empty before: the one Put
  // of a burst that a waiting consumer needs to be told about.
  bool Put(T value) {
    std::lock_guard lock(mu_);
    bytes_ += sizeOf(value);
    items_.push_back(std::move(value));
    while (items_.size() > 1 && (items_.size() > maxCount_ || bytes_ > maxBytes_)) {
      bytes_ -= sizeOf(items_.front());
      items_.pop_front();
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    return items_.size() == 1;
  }
  // The oldest value, removed from the queue; none when the queue is empty.
  std::optional<T> Get() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    bytes_ -= sizeOf(*v);
    return v;
  }
  // Every value, oldest first, removed from the queue in one step (empty when there is none).
  std::deque<T> TakeAll() {
    std::deque<T> all;
    std::lock_guard lock(mu_);
    all.swap(items_);
    bytes_ = 0;
    return all;
  }
  // Drops every value and releases its memory.
  void Flush() {
    std::deque<T> dropped;
    std::lock_guard lock(mu_);
    dropped.swap(items_);
    bytes_ = 0;
  }
  [[nodiscard]] std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  // How many values Put dropped for the limits since the last call; cheap when none was.
  std::size_t TakeDropped() {
    if (dropped_.load(std::memory_order_relaxed) == 0) return 0;
    return dropped_.exchange(0, std::memory_order_relaxed);
  }

 private:
  static std::size_t sizeOf(const T& v) {
    if constexpr (requires { v.size(); }) {
      return v.size();
    } else {
      return 0;
    }
  }

  mutable std::mutex mu_;
  std::deque<T> items_;
  std::size_t bytes_ = 0;
  std::size_t maxCount_ = kUnlimited;
  std::size_t maxBytes_ = kUnlimited;
  std::atomic<std::size_t> dropped_{0};
};

}  // namespace topics
