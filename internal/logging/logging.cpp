#include "internal/logging/logging.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace logging {

namespace {

void append_hex(std::string& out, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the byte starts no valid one.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& r) {
  auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

bool is_space(char32_t r) {
  switch (r) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Printable beyond ASCII: assigned graphic characters, not spaces, controls or format characters.
bool is_print(char32_t r) {
  if (r < 0xA0) return false;  // C1 controls and the ASCII range are handled by the caller
  if (is_space(r)) return false;
  if (r == 0xAD || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) {
    return false;  // format characters
  }
  if ((r >= 0xD800 && r <= 0xDFFF) || (r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;  // noncharacters
  return true;
}

bool needs_quoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F || b == ' ' || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    char32_t r = 0;
    std::size_t n = decode_utf8(s, i, r);
    if (n == 0 || !is_print(r)) return true;
    i += n;
  }
  return false;
}

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (b < 0x20 || b == 0x7F) {
            out += "\\x";
            append_hex(out, b, 2);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    char32_t r = 0;
    std::size_t n = decode_utf8(s, i, r);
    if (n == 0) {
      out += "\\x";
      append_hex(out, b, 2);
      ++i;
      continue;
    }
    if (is_print(r)) {
      out.append(s.substr(i, n));
    } else if (r < 0x10000) {
      out += "\\u";
      append_hex(out, r, 4);
    } else {
      out += "\\U";
      append_hex(out, r, 8);
    }
    i += n;
  }
  out.push_back('"');
}

std::string_view level_name(Level l) {
  switch (l) {
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

class StderrSink final : public Sink {
 public:
  void write(std::string_view record) override {
    // One write per record; a short write is not retried (the record is the unit of loss).
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, record.data(), record.size());
  }
};

}  // namespace

Attr::Attr(std::string_view k, double v) : key(k) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  // Shortest text that reads back as the same double.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  value = buf;
}

std::shared_ptr<Sink> stderr_sink() { return std::make_shared<StderrSink>(); }

void append_text(std::string& out, std::string_view text) {
  if (needs_quoting(text)) {
    append_quoted(out, text);
  } else {
    out.append(text);
  }
}

std::string rfc3339_millis(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(when);
  if (secs > when) secs -= seconds(1);  // floor for times before the epoch
  auto millis = duration_cast<milliseconds>(when - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  n += static_cast<std::size_t>(std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(millis)));
  long off = tm.tm_gmtoff;
  if (off == 0) {
    std::snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
  }
  return buf;
}

std::string format_record(std::chrono::system_clock::time_point when, Level level,
                          std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string out;
  out.reserve(96 + msg.size());
  out += "time=";
  out += rfc3339_millis(when);
  out += " level=";
  out += level_name(level);
  out += " msg=";
  append_text(out, msg);
  for (const auto& a : attrs) {
    out.push_back(' ');
    append_text(out, a.key);
    out.push_back('=');
    append_text(out, a.value);
  }
  out.push_back('\n');
  return out;
}

Logger::Logger(std::shared_ptr<Sink> sink, Clock clock)
    : sink_(std::move(sink)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  auto record = format_record(clock_(), level, msg, attrs);
  std::lock_guard lock(mu_);
  sink_->write(record);
}

void plain(std::string_view text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(prefix, n);
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  [[maybe_unused]] auto w = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace logging
