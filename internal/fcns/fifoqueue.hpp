// An unbounded first-in first-out queue guarded by its own lock. Every operation holds the lock
// for its whole duration and takes no other lock; any thread may call any operation.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace fcns {

template <class T>
class FIFOQueue {
 public:
  // Appends the value after the newest one. True when the queue was empty before: the one Put
  // of a burst that a waiting consumer needs to be told about.
  bool Put(T value) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(value));
    return items_.size() == 1;
  }
  // The oldest value, removed from the queue; none when the queue is empty.
  std::optional<T> Get() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    return v;
  }
  // Every value, oldest first, removed from the queue in one step (empty when there is none).
  std::deque<T> TakeAll() {
    std::deque<T> all;
    std::lock_guard lock(mu_);
    all.swap(items_);
    return all;
  }
  // Drops every value and releases its memory.
  void Flush() {
    std::deque<T> dropped;
    std::lock_guard lock(mu_);
    dropped.swap(items_);
  }
  [[nodiscard]] std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::deque<T> items_;
};

}  // namespace fcns
