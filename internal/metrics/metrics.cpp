/*
 * Counts observations into histogram buckets and renders metrics as exposition text. Observing
 * touches one bucket and the sum; the running totals the format wants are added up only when read.
 * The writer appends to a single string: a family's head goes in first, then its samples, which
 * pass through one line writer that adds labels, escapes their values and formats the number.
 * Callers must keep that order, since nothing is rearranged afterwards.
 */
#include "internal/metrics/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace metrics {

// The bounds are copied, so the caller's array may go away. make_unique zeroes the counters; the
// extra one is +Inf.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()),
      buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1)) {}

void Histogram::observe(double v) noexcept {
  // The first bound not below v: observations equal to a bound belong to its bucket.
  const auto i = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) -
                                          bounds_.begin());
  // With bounds 0.1 and 0.5, an observation of 0.1 gives i = 0, 0.3 gives 1, and 2 gives 2, the
  // +Inf bucket.
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

std::uint64_t Histogram::cumulative(std::size_t i) const noexcept {
  std::uint64_t n = 0;
  // Buckets holding 2, 3 and 1 give 5 for i = 1 and 6 for i = 2; a larger i also stops at +Inf.
  for (std::size_t k = 0; k <= i && k <= bounds_.size(); ++k) {
    n += buckets_[k].load(std::memory_order_relaxed);
  }
  return n;
}

std::uint64_t Histogram::count() const noexcept { return cumulative(bounds_.size()); }

std::string formatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  // Whole numbers up to 2^53 read best without an exponent.
  if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
    return std::string(buf, end);
  }
  // Plain decimals where they stay short (times since the epoch, fractions of a second), the
  // exponent form beyond.
  const double magnitude = std::fabs(v);
  const auto format =
      magnitude >= 1e-5 && magnitude < 1e15 ? std::chars_format::fixed : std::chars_format::general;
  // The buffer holds the longest result, at most 17 significant digits with a sign, a point and a
  // few leading zeros or an exponent, so ec is not looked at. 0.0005 stays as it is, 1e-6 becomes
  // 1e-06.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, format);
  return std::string(buf, end);
}

namespace {

// HELP text: backslash and newline escaped; label values also the double quote.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quote) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default:
        out.push_back(c);
    }
  }
}

}  // namespace

void Exposition::head(std::string_view name, std::string_view help, std::string_view type) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Exposition::counter(std::string_view name, std::string_view help, double value) {
  head(name, help, "counter");
  line(name, {}, {}, {}, {}, value);
}

void Exposition::gauge(std::string_view name, std::string_view help, double value) {
  head(name, help, "gauge");
  line(name, {}, {}, {}, {}, value);
}

void Exposition::histogram(std::string_view name, std::string_view help, const Histogram& h) {
  head(name, help, "histogram");
  buckets(name, {}, {}, h);
}

void Exposition::buckets(std::string_view name, std::span<const std::string_view> names,
                         std::span<const std::string_view> values, const Histogram& h) {
  const auto bounds = h.bounds();
  std::uint64_t total = 0;
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    // Each total re-reads the lower buckets; as these only grow, the totals cannot fall from one
    // le to the next while other threads observe.
    total = h.cumulative(i);
    line(name, "_bucket", names, values, i < bounds.size() ? formatValue(bounds[i]) : "+Inf",
         static_cast<double>(total));
  }
  // The count is the +Inf bucket's, read once, so that the two never disagree.
  line(name, "_sum", names, values, {}, h.sum());
  line(name, "_count", names, values, {}, static_cast<double>(total));
}

void Exposition::line(std::string_view name, std::string_view suffix,
                      std::span<const std::string_view> names,
                      std::span<const std::string_view> values, std::string_view le, double value) {
  out_ += name;
  out_ += suffix;
  // A plain sample gets no braces. Label code with value a and le 0.5 gives {code="a",le="0.5"};
  // values needs an entry for each name.
  if (!names.empty() || !le.empty()) {
    out_ += '{';
    bool first = true;
    const auto label = [&](std::string_view n, std::string_view v) {
      if (!first) out_ += ',';
      first = false;
      out_ += n;
      out_ += "=\"";
      appendEscaped(out_, v, true);
      out_ += '"';
    };
    for (std::size_t i = 0; i < names.size(); ++i) label(names[i], values[i]);
    if (!le.empty()) label("le", le);
    out_ += '}';
  }
  out_ += ' ';
  out_ += formatValue(value);
  out_ += '\n';
}

}  // namespace metrics
