#include "internal/logging/logging.hpp"

#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace logging {

namespace {

// How an ASCII byte affects a text: it can stand in a bare text, it forces quoting, or it
// starts a multi-byte sequence that must be decoded.
enum class ByteClass : unsigned char { bare, quote, multibyte };

constexpr std::array<ByteClass, 256> make_byte_classes() {
  std::array<ByteClass, 256> t{};
  for (int b = 0; b < 256; ++b) {
    if (b >= 0x80) {
      t[b] = ByteClass::multibyte;
    } else if (b < 0x20 || b == 0x7F || b == ' ' || b == '=' || b == '"') {
      t[b] = ByteClass::quote;
    } else {
      t[b] = ByteClass::bare;  // a backslash alone included
    }
  }
  return t;
}
constexpr auto kByteClass = make_byte_classes();

// Bytes that stand for themselves between double quotes: printable ASCII but " and \.
constexpr std::array<bool, 256> make_copied_in_quotes() {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x7F; ++b) t[b] = b != '"' && b != '\\';
  return t;
}
constexpr auto kCopiedInQuotes = make_copied_in_quotes();

void append_hex(std::string& out, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the byte starts no valid
// one (truncated, overlong, surrogate, beyond U+10FFFF, stray continuation byte).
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

// Characters that glibc's C.UTF-8 classes as graphic although they are not letters, marks,
// numbers, punctuation or symbols: the no-break spaces, the format characters and the private
// use planes. Sorted, inclusive ranges.
struct Range {
  char32_t first, last;
};
constexpr Range kGraphicInLibcOnly[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x180E, 0x180E},   {0x2007, 0x2007},   {0x200B, 0x200F},   {0x202A, 0x202F},
    {0x2060, 0x206F},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

// glibc builds C.UTF-8 in; it is made once and kept for the life of the process.
locale_t utf8_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Printable as Unicode means graphic: letters, marks, numbers, punctuation, symbols and the
// ASCII blank; not other spaces, controls, format characters, private use or unassigned ones.
// Without the locale every character beyond ASCII counts as not printable (escaped, not lost).
bool is_printable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  locale_t loc = utf8_ctype();
  if (loc == static_cast<locale_t>(nullptr) || iswgraph_l(static_cast<wint_t>(r), loc) == 0) {
    return false;
  }
  const auto* it = std::upper_bound(std::begin(kGraphicInLibcOnly), std::end(kGraphicInLibcOnly), r,
                                    [](char32_t v, const Range& range) { return v < range.first; });
  return it == std::begin(kGraphicInLibcOnly) || r > std::prev(it)->last;
}

bool needs_quoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    switch (kByteClass[static_cast<unsigned char>(s[i])]) {
      case ByteClass::bare:
        ++i;
        continue;
      case ByteClass::quote:
        return true;
      case ByteClass::multibyte:
        break;
    }
    char32_t r = 0;
    std::size_t n = decode_utf8(s, i, r);
    // Every space character beyond ASCII is also not printable.
    if (n == 0 || !is_printable(r)) return true;
    i += n;
  }
  return false;
}

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    // Runs of printable ASCII other than the quote and the backslash are copied as they stand.
    std::size_t run = i;
    while (run < s.size() && kCopiedInQuotes[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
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
    if (is_printable(r)) {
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
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::error:
      return "ERROR";
  }
  return "INFO";
}

void put_digits(char*& p, unsigned value, int digits) {
  for (int k = digits - 1; k >= 0; --k) {
    p[k] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  p += digits;
}

// "2025-03-14T09:26:53", with ".120" when `with_millis`, then "-05:00" (or "Z" at offset 0).
// Written digit by digit: this runs for every record.
std::string rfc3339(std::chrono::system_clock::time_point when, bool with_millis) {
  using namespace std::chrono;
  auto secs = floor<seconds>(when);
  auto millis = duration_cast<milliseconds>(when - secs).count();  // truncated, never rounded
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[48];
  char* p = buf;
  long year = tm.tm_year + 1900L;
  if (year < 0 || year > 9999) {
    p += std::snprintf(p, 16, "%ld", year);
  } else {
    put_digits(p, static_cast<unsigned>(year), 4);
  }
  *p++ = '-';
  put_digits(p, static_cast<unsigned>(tm.tm_mon + 1), 2);
  *p++ = '-';
  put_digits(p, static_cast<unsigned>(tm.tm_mday), 2);
  *p++ = 'T';
  put_digits(p, static_cast<unsigned>(tm.tm_hour), 2);
  *p++ = ':';
  put_digits(p, static_cast<unsigned>(tm.tm_min), 2);
  *p++ = ':';
  put_digits(p, static_cast<unsigned>(tm.tm_sec), 2);
  if (with_millis) {
    *p++ = '.';
    put_digits(p, static_cast<unsigned>(millis), 3);
  }
  long off = tm.tm_gmtoff / 60;  // whole minutes; seconds of historical offsets are dropped
  if (off == 0) {
    *p++ = 'Z';
  } else {
    *p++ = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    put_digits(p, static_cast<unsigned>(off / 60), 2);
    *p++ = ':';
    put_digits(p, static_cast<unsigned>(off % 60), 2);
  }
  return std::string(buf, p);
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
  // Shortest text that reads back as the same double.
  char buf[32];
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (std::isnan(v) || std::strtod(buf, nullptr) == v) break;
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
  return rfc3339(when, true);
}

std::string rfc3339_seconds(std::chrono::system_clock::time_point when) {
  return rfc3339(when, false);
}

std::string format_record(std::chrono::system_clock::time_point when, Level level,
                          std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string out;
  std::size_t size = 64 + msg.size();
  for (const auto& a : attrs) size += 4 + a.key.size() + a.value.size();
  out.reserve(size);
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

std::string plain_line(std::chrono::system_clock::time_point when, std::string_view text) {
  std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm tm{};
  localtime_r(&t, &tm);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + text.size() + 1);
  line.append(prefix, n).append(text);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void plain(std::string_view text) {
  auto line = plain_line(std::chrono::system_clock::now(), text);
  // One write per line, so that lines of concurrent callers do not interleave.
  [[maybe_unused]] auto w = ::write(STDERR_FILENO, line.data(), line.size());
}

std::string escape_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape = [&out](unsigned char b) {
    out += "\\x";
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7f) {
      escape(b);
    } else if (b == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      escape(b);
      escape(static_cast<unsigned char>(text[++i]));
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

std::string clip(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Back to the start of the sequence the cut falls into.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\xe2\x80\xa6 (" + std::to_string(text.size()) +
         " bytes)";
}

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_escaped(std::string_view text) { print(escape_controls(text)); }

}  // namespace logging
