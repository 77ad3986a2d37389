// A first-in first-out queue guarded by its own lock, unbounded unless limits are set. Every
// operation holds the lock for its whole duration and takes no other lock; any thread may call
// any operation.
//
// Each value is put under a key (the hive id an alert's payload claims; one key, the empty one,
// for a stream whose payloads are all alike). A key's share is what its values hold of the queue.
// When the limits no longer hold, the values dropped are the oldest of the key holding the
// largest share of what overflowed, so that one key filling the queue loses its own values before
// any other key loses one; under one key that is the oldest value.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace topics {

template <class T>
class Fifo {
 public:
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

  // Bounds the queue: a Put that leaves more than maxCount values, or more than maxBytes bytes
  // (values with a size(): their size; others count nothing), drops values until both hold
  // again: while the bytes are over, of the key holding the most bytes, otherwise of the key
  // holding the most values, each time that key's oldest. The newest value always stays. Set
  // before the queue is shared.
  void SetLimits(std::size_t maxCount, std::size_t maxBytes) {
    std::lock_guard lock(mu_);
    maxCount_ = maxCount;
    maxBytes_ = maxBytes;
  }

  // Appends the value after the newest one, in the share of `key`. True when the queue was empty
  // before: the one Put of a burst that a waiting consumer needs to be told about.
  bool Put(T value, std::string_view key = {}) {
    std::lock_guard lock(mu_);
    auto at = shares_.find(key);
    const bool made = at == shares_.end();
    if (made) at = shares_.emplace(std::string(key), Share{}).first;
    Share& share = at->second;
    const std::size_t size = sizeOf(value);
    items_.push_back(Item{std::move(value), size, next_++, at});
    if (!made) unrank(share);
    share.items.push_back(std::prev(items_.end()));
    share.bytes += size;
    bytes_ += size;
    rank(share);
    while (items_.size() > 1 && (items_.size() > maxCount_ || bytes_ > maxBytes_)) {
      if (!dropOne(bytes_ > maxBytes_ ? byBytes_ : byCount_)) break;
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    return items_.size() == 1;
  }
  // The oldest value, removed from the queue; none when the queue is empty.
  std::optional<T> Get() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    auto oldest = items_.begin();
    std::optional<T> v(std::move(oldest->value));
    remove(oldest);
    return v;
  }
  // Every value, oldest first, removed from the queue in one step (empty when there is none).
  std::deque<T> TakeAll() {
    std::deque<T> all;
    std::lock_guard lock(mu_);
    for (auto& item : items_) all.push_back(std::move(item.value));
    clear();
    return all;
  }
  // Drops every value and releases its memory.
  void Flush() {
    Items dropped;
    std::lock_guard lock(mu_);
    dropped.swap(items_);
    clear();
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
  struct Item;
  using Items = std::list<Item>;
  struct Share {
    std::deque<typename Items::iterator> items;  // its values, oldest first
    std::size_t bytes = 0;
  };
  using Shares = std::map<std::string, Share, std::less<>>;
  struct Item {
    T value;
    std::size_t bytes = 0;
    std::uint64_t seq = 0;  // arrival order
    typename Shares::iterator share;
  };
  // The shares by what they hold, the largest last; of equal ones, the one holding the oldest
  // value last (its place in arrival order, inverted).
  using Rank = std::tuple<std::size_t, std::uint64_t, Share*>;
  using Ranking = std::set<Rank>;

  static std::size_t sizeOf(const T& v) {
    if constexpr (requires { v.size(); }) {
      return v.size();
    } else {
      return 0;
    }
  }

  static std::uint64_t age(const Share& s) {
    return std::numeric_limits<std::uint64_t>::max() - s.items.front()->seq;
  }
  void rank(Share& s) {
    byBytes_.emplace(s.bytes, age(s), &s);
    byCount_.emplace(s.items.size(), age(s), &s);
  }
  void unrank(Share& s) {
    byBytes_.erase({s.bytes, age(s), &s});
    byCount_.erase({s.items.size(), age(s), &s});
  }

  // Removes the value at `it`, the oldest of its key.
  void remove(typename Items::iterator it) {
    const auto key = it->share;
    Share& share = key->second;
    unrank(share);
    share.items.pop_front();
    share.bytes -= it->bytes;
    bytes_ -= it->bytes;
    items_.erase(it);
    if (share.items.empty()) {
      shares_.erase(key);
    } else {
      rank(share);
    }
  }

  // Drops the oldest value of the largest share that has one other than the newest value.
  bool dropOne(const Ranking& ranking) {
    const auto newest = std::prev(items_.end());
    for (auto r = ranking.rbegin(); r != ranking.rend(); ++r) {
      auto oldest = std::get<Share*>(*r)->items.front();
      if (oldest == newest) continue;  // the newest is its key's only value
      remove(oldest);
      return true;
    }
    return false;
  }

  void clear() {
    items_.clear();
    shares_.clear();
    byBytes_.clear();
    byCount_.clear();
    bytes_ = 0;
  }

  mutable std::mutex mu_;
  Items items_;  // in arrival order
  Shares shares_;
  Ranking byBytes_;
  Ranking byCount_;
  std::size_t bytes_ = 0;
  std::uint64_t next_ = 0;
  std::size_t maxCount_ = kUnlimited;
  std::size_t maxBytes_ = kUnlimited;
  std::atomic<std::size_t> dropped_{0};
};

}  // namespace topics
