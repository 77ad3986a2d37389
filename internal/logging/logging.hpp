// The structured log shared by every component, and the plain standard-error logger.
//
// A record: time=<RFC 3339 local, milliseconds truncated> level=<INFO|WARN|ERROR> msg=<message>
// then " key=value" for each attribute, then a line feed. Texts that are empty or hold a blank,
// "=", a double quote, a control byte (below 0x20, or 0x7F), a character beyond ASCII that is a
// space or not printable, or invalid UTF-8 are written between double quotes with escapes:
// \" \\ \a \b \f \n \r \t \v, \xhh for other control bytes and each invalid byte,
// \uhhhh or \Uhhhhhhhh for other non-printable characters. A backslash alone stays bare.
//
// Thread safety: a Logger may be shared by every thread; each record reaches its sink in exactly
// one Sink::write call, records never interleave.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"

namespace logging {

enum class Level { info, warn, error };

// One key/value pair; the value is kept as its text.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const errors::Error& e) : key(k), value(e.message) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Attr(std::string_view k, I v)
      : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  Attr(std::string_view k, double v);

  std::string key;
  std::string value;
};

// Where finished records go: one call per record, with its text ending in a line feed.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view record) = 0;
};

// A sink that writes each record to standard error.
std::shared_ptr<Sink> stderr_sink();

// Appends `text` to `out` bare, or quoted with escapes when the rules above require it.
void append_text(std::string& out, std::string_view text);
// The whole record for the given moment, ending in a line feed.
std::string format_record(std::chrono::system_clock::time_point when, Level level,
                          std::string_view msg, std::initializer_list<Attr> attrs);
// RFC 3339 local time with three fractional digits (truncated) and the offset (or Z in UTC):
// 2025-03-14T09:26:53.120-05:00.
std::string rfc3339_millis(std::chrono::system_clock::time_point when);
// RFC 3339 local time in whole seconds with the offset (or Z in UTC): 2025-03-15T00:00:00-05:00.
std::string rfc3339_seconds(std::chrono::system_clock::time_point when);

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit Logger(std::shared_ptr<Sink> sink, Clock clock = {});

  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::info, msg, attrs);
  }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::warn, msg, attrs);
  }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::error, msg, attrs);
  }

 private:
  std::shared_ptr<Sink> sink_;
  Clock clock_;
  mutable std::mutex mu_;
};

// A plain line on standard error: "2025/03/14 09:26:53 " (local time) followed by the text (a
// line feed is added when the text has none), in one write. Used by the few components that
// write outside the structured log.
void plain(std::string_view text);
// The line that plain() writes for the given moment.
std::string plain_line(std::chrono::system_clock::time_point when, std::string_view text);

// Text that came from outside (request bodies and paths, alert messages, hive names) made safe for
// a terminal: each byte of a control character becomes "\xhh" as text (NUL "\x00", ESC "\x1b"),
// that is C0 controls other than line feed and tab, DEL, and the C1 controls as UTF-8 writes them
// (two bytes each). Everything else, other UTF-8 included, is kept byte for byte.
std::string escape_controls(std::string_view text);
// The most of a text from outside that a log record holds.
inline constexpr std::size_t kOutsideTextLimit = 1024;
// Text from outside cut for a log record: unchanged when it holds at most `limit` bytes, otherwise
// its first `limit` bytes (fewer, so as not to split a UTF-8 sequence) followed by
// "… (n bytes)", n being the length of the whole text.
std::string clip(std::string_view text, std::size_t limit = kOutsideTextLimit);
// Writes the text to standard output as it stands and flushes it: the lines that trace start-up,
// connections and shutdown beside the structured log. Any thread may call it.
void print(std::string_view text);
// Writes the text to standard output, escaped as escape_controls does, and flushes it.
void print_escaped(std::string_view text);

}  // namespace logging
