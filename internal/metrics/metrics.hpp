// Metrics in the Prometheus text exposition format: counters, gauges and histograms, families of
// them by label values, and the writer of the text a scrape answers.
//
// Updating a metric is one relaxed atomic operation (a histogram: two, plus a bucket search) and
// never allocates or locks, so any thread may update any metric at any time. A family finds the
// metric of its label values without a lock; only the first use of new label values takes the
// family's mutex and allocates. A family holds at most `kFamilySlots` label sets; later ones share
// one set whose values are all "other", so that a stream of distinct values (error codes from the
// field, say) cannot grow the process.
//
// Reading (the writer) may run beside updates: each value is read atomically, a histogram's
// buckets, count and sum each on their own, as Prometheus's own clients do.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// A value that only goes up (events, seconds of CPU).
class Counter {
 public:
  void inc(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t value() const noexcept {
    return value_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A value that goes up and down (connections open, pagings waiting).
class Gauge {
 public:
  void set(double v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void add(double v) noexcept { value_.fetch_add(v, std::memory_order_relaxed); }
  void sub(double v) noexcept { value_.fetch_sub(v, std::memory_order_relaxed); }
  [[nodiscard]] double value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted in buckets by upper bound (seconds, bytes). The bounds are fixed when the
// histogram is made, ascending; the +Inf bucket is implied.
class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds);
  void observe(double v) noexcept;

  [[nodiscard]] std::span<const double> bounds() const noexcept { return bounds_; }
  // Observations at most bounds()[i]; i == bounds().size() is +Inf (every observation).
  [[nodiscard]] std::uint64_t cumulative(std::size_t i) const noexcept;
  [[nodiscard]] std::uint64_t count() const noexcept;
  [[nodiscard]] double sum() const noexcept { return sum_.load(std::memory_order_relaxed); }

 private:
  std::vector<double> bounds_;
  // One per bound plus +Inf, not cumulative: an observation touches one bucket.
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
  std::atomic<double> sum_{0};
};

// Bucket bounds for durations, in seconds.
inline constexpr std::array<double, 14> kLatencyBounds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
// Durations of an alert's road to a phone: milliseconds to minutes.
inline constexpr std::array<double, 14> kDeliveryBounds = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300};

inline constexpr std::size_t kFamilySlots = 64;
inline constexpr std::string_view kOverflowLabel = "other";

// Metrics of one name told apart by N label values. The label sets named when the family is
// made are shown (at zero) from the start, so that a rate over them is defined before their
// first event.
template <class Metric, std::size_t N>
class Family {
 public:
  using Values = std::array<std::string_view, N>;
  using Names = std::array<std::string_view, N>;

  template <class... Args>
  explicit Family(Names names, std::initializer_list<Values> known = {}, Args... metricArgs)
      : names_(names), make_([=] { return std::make_unique<Metric>(metricArgs...); }) {
    for (const auto& v : known) with(v);
  }

  // The metric of these label values, made at its first use.
  Metric& with(const Values& values) {
    const std::size_t n = size_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) {
      if (slots_[i].matches(values)) return *slots_[i].metric;
    }
    return add(values);
  }
  template <class... V>
  Metric& operator()(V... values) {
    static_assert(sizeof...(V) == N);
    return with(Values{std::string_view(values)...});
  }

  [[nodiscard]] const Names& names() const { return names_; }
  // Calls f(labelValues, metric) for every label set made so far, in order of first use.
  template <class F>
  void each(F&& f) const {
    const std::size_t n = size_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) {
      Values v;
      for (std::size_t k = 0; k < N; ++k) v[k] = slots_[i].values[k];
      f(v, static_cast<const Metric&>(*slots_[i].metric));
    }
  }

 private:
  struct Slot {
    std::array<std::string, N> values;
    std::unique_ptr<Metric> metric;
    [[nodiscard]] bool matches(const Values& v) const {
      for (std::size_t k = 0; k < N; ++k) {
        if (values[k] != v[k]) return false;
      }
      return true;
    }
  };

  Metric& add(const Values& values) {
    std::lock_guard lock(mutex_);
    std::size_t n = size_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < n; ++i) {
      if (slots_[i].matches(values)) return *slots_[i].metric;
    }
    Values wanted = values;
    if (n == kFamilySlots - 1) {
      // The last slot is the overflow set's.
      wanted.fill(kOverflowLabel);
      for (std::size_t i = 0; i < n; ++i) {
        if (slots_[i].matches(wanted)) return *slots_[i].metric;
      }
    } else if (n == kFamilySlots) {
      return *slots_[n - 1].metric;
    }
    Slot& s = slots_[n];
    for (std::size_t k = 0; k < N; ++k) s.values[k] = std::string(wanted[k]);
    s.metric = make_();
    size_.store(n + 1, std::memory_order_release);
    return *s.metric;
  }

  Names names_;
  std::function<std::unique_ptr<Metric>()> make_;
  std::array<Slot, kFamilySlots> slots_;
  std::atomic<std::size_t> size_{0};
  std::mutex mutex_;
};

// The text a scrape answers (text/plain; version=0.0.4). Each metric family is written as its
// HELP and TYPE lines followed by its samples; label values and help texts are escaped as the
// format asks.
class Exposition {
 public:
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

  void counter(std::string_view name, std::string_view help, double value);
  void gauge(std::string_view name, std::string_view help, double value);
  void histogram(std::string_view name, std::string_view help, const Histogram& h);

  template <std::size_t N>
  void counter(std::string_view name, std::string_view help, const Family<Counter, N>& f) {
    head(name, help, "counter");
    f.each([&](const auto& values, const Counter& c) {
      sample(name, f.names(), values, static_cast<double>(c.value()));
    });
  }
  template <std::size_t N>
  void gauge(std::string_view name, std::string_view help, const Family<Gauge, N>& f) {
    head(name, help, "gauge");
    f.each([&](const auto& values, const Gauge& g) { sample(name, f.names(), values, g.value()); });
  }
  template <std::size_t N>
  void histogram(std::string_view name, std::string_view help, const Family<Histogram, N>& f) {
    head(name, help, "histogram");
    f.each([&](const auto& values, const Histogram& h) { buckets(name, f.names(), values, h); });
  }

  // A family written sample by sample (values read elsewhere at scrape time): its head, then
  // one sample per label set.
  void head(std::string_view name, std::string_view help, std::string_view type);
  template <std::size_t N>
  void sample(std::string_view name, const std::array<std::string_view, N>& names,
              const std::array<std::string_view, N>& values, double value) {
    line(name, {}, names, values, {}, value);
  }

  // A histogram's samples under a family's head written before.
  template <std::size_t N>
  void histogramSamples(std::string_view name, const std::array<std::string_view, N>& names,
                        const std::array<std::string_view, N>& values, const Histogram& h) {
    buckets(name, names, values, h);
  }

  [[nodiscard]] const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void buckets(std::string_view name, std::span<const std::string_view> names,
               std::span<const std::string_view> values, const Histogram& h);
  // name+suffix{names=values…,le="…"} value
  void line(std::string_view name, std::string_view suffix, std::span<const std::string_view> names,
            std::span<const std::string_view> values, std::string_view le, double value);

  std::string out_;
};

// A number as the exposition writes it: integers without a fraction, others in the shortest form
// that reads back the same, "+Inf", "-Inf", "NaN".
std::string formatValue(double v);

}  // namespace metrics
