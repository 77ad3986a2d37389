/*
 * Pins down the exact text that the logging code produces, from one escaped value up to whole
 * records and the output of several threads. Most tests walk a table of inputs and expected
 * strings, while the budget test feeds one object a sequence whose steps depend on those before.
 * Expected times rest on the process-wide TZ variable, so a test that prints local time holds a
 * ZoneGuard while it formats. The last test sends records from several threads into a collecting
 * sink and inspects them after the threads have ended.
 */
#include "internal/logging/logging.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;
using namespace std::string_literals;

// Sets TZ for the test's duration; the previous zone comes back afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // The value is copied into a std::string because the pointer from getenv may stop being valid
    // once setenv changes the variable. An optional keeps an unset TZ apart from one set to an
    // empty string, so the destructor knows whether to restore or to unset.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // tzset has to run again after the environment changes, or the C library could go on using the
  // zone of the finished test.
  ~ZoneGuard() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Starts from an empty string, so the result is exactly what append_text added.
std::string text(std::string_view in) {
  std::string out;
  logging::append_text(out, in);
  return out;
}

TEST(LoggingAppendText, BareOrQuotedWithEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain word", "main", "main"},
      {"empty", "", R"("")"},
      {"blank", "Auth Init", R"("Auth Init")"},
      {"equals sign", "a=b", R"("a=b")"},
      {"double quote", R"(say "hi")", R"("say \"hi\"")"},
      {"quote alone", "\"", R"("\"")"},
      {"backslash alone stays bare", R"(C:\temp\x)", R"(C:\temp\x)"},
      {"backslash inside quotes is doubled", R"(a b\c)", R"("a b\\c")"},
      {"named control escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other control bytes", "\x01x\x1b\x1f"s, R"("\x01x\x1b\x1f")"},
      {"nul byte", "a\0b"s, R"("a\x00b")"},
      {"delete byte", "a\x7f", R"("a\x7f")"},
      {"invalid byte", "ok\xff", R"("ok\xff")"},
      {"truncated sequence, each byte escaped", "\xe2\x82", R"("\xe2\x82")"},
      {"overlong encoding", "\xc0\xaf", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"stray continuation byte", "a\x80z", R"("a\x80z")"},
      {"accented letters stay bare", "Zürich-Ост", "Zürich-Ост"},
      {"no-break space", "1\u00a0000", R"("1\u00a0000")"},
      {"narrow no-break space", "a\u202fb", R"("a\u202fb")"},
      {"line separator", "a\u2028b", R"("a\u2028b")"},
      {"ideographic space", "a\u3000b", R"("a\u3000b")"},
      {"zero width space", "a\u200bb", R"("a\u200bb")"},
      {"byte order mark", "\ufeffx", R"("\ufeffx")"},
      {"mongolian vowel separator", "a\u180eb", R"("a\u180eb")"},
      {"soft hyphen", "a\u00adb", R"("a\u00adb")"},
      {"C1 control next line", "a\u0085b", R"("a\u0085b")"},
      {"private use", "\ue000", R"("\ue000")"},
      {"unassigned", "\u0378", R"("\u0378")"},
      {"tag character beyond the BMP", "\U000E0041", R"("\U000e0041")"},
      {"emoji is printable", "alarm\U0001F6A8", "alarm\U0001F6A8"},
      {"printable kept inside quotes", "\U0001F6A8 x", "\"\U0001F6A8 x\""},
      {"replacement character is valid text", "\ufffd", "\ufffd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(c.in), c.want) << c.name;
  }
}

TEST(LoggingEscapeControls, ControlCharactersBecomeHexTextTheRestStays) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Unlike append_text, this keeps line feeds and tabs, adds no quotes and leaves backslashes
  // single. C1 controls arrive as two UTF-8 bytes and both are escaped, so C2 9B gives \xc2\x9b,
  // yet C2 A0 passes because it lies just above that range. A lone C2 at the end also stays as it
  // is.
  const std::vector<Case> cases = {
      {"line one\n\tindented", "line one\n\tindented"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"a\0b"s, "a\\x00b"},
      {"cr\r del\x7f", "cr\\x0d del\\x7f"},
      {"csi \xc2\x9b end, nel \xc2\x85", "csi \\xc2\\x9b end, nel \\xc2\\x85"},
      {"K\xc3\xb6nig \xc2\xa0 \xe2\x82\xac \xc2", "K\xc3\xb6nig \xc2\xa0 \xe2\x82\xac \xc2"},
      {"\\x1b stays as it came", "\\x1b stays as it came"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::escape_controls(c.in), c.out) << c.in;
}

TEST(LoggingClip, LongTextKeepsItsStartAndItsSize) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t limit;
    std::string want;
  };
  const std::string euro = "\xe2\x82\xac";  // three bytes
  // The limit counts bytes of kept text; the ellipsis and the size note come on top, and the note
  // gives the original length. With "ab", the three-byte euro sign and "z", a limit of 4 falls
  // inside the sign, so the cut moves back to 2. The stray bytes show the bound on that search:
  // from 5 it goes back three places to 2, leaving "a" and one byte.
  const std::vector<Case> cases = {
      {"short stays", "abc", 4, "abc"},
      {"at the limit stays", "abcd", 4, "abcd"},
      {"one over", "abcde", 4, "abcd\u2026 (5 bytes)"},
      {"empty", "", 0, ""},
      {"nothing kept", "ab", 0, "\u2026 (2 bytes)"},
      {"a sequence ending at the limit is kept", "ab" + euro + "z", 5,
       "ab" + euro + "\u2026 (6 bytes)"},
      {"a sequence crossing the limit goes whole", "ab" + euro + "z", 4, "ab\u2026 (6 bytes)"},
      {"also when only its lead byte is inside", "ab" + euro + "z", 3, "ab\u2026 (6 bytes)"},
      {"stray continuation bytes back off three at most", "a" + std::string(8, '\x80'), 5,
       "a\x80\u2026 (9 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::clip(c.in, c.limit), c.want) << c.name;

  // Called without a limit, clip keeps 1024 bytes.
  const std::string megabyte(1 << 20, 'x');
  EXPECT_EQ(logging::clip(megabyte), std::string(1024, 'x') + "\u2026 (1048576 bytes)");
}

TEST(LoggingClip, OutsideTextBeyondTheLimitIsCutWithItsLength) {
  const std::string ellipsis = "\xe2\x80\xa6";
  struct Case {
    std::string name;
    std::string in;
    std::size_t limit;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"short", "level X999", 1024, "level X999"},
      {"exactly the limit", std::string(1024, 'a'), 1024, std::string(1024, 'a')},
      {"one byte over", std::string(1025, 'a'), 1024, std::string(1024, 'a') + ellipsis + " (1025 bytes)"},
      {"a megabyte", std::string(1 << 20, 'b'), 1024,
       std::string(1024, 'b') + ellipsis + " (1048576 bytes)"},
      {"a cut inside a sequence keeps it whole or not at all", "ab\xe2\x82\xac", 3,
       "ab" + ellipsis + " (5 bytes)"},
      {"a cut after a sequence", "\xc3\xb6\xc3\xb6x", 4, "\xc3\xb6\xc3\xb6" + ellipsis + " (5 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::clip(c.in, c.limit), c.out) << c.name;
  // The total is 1024 kept bytes, 3 for the ellipsis and 13 for the note, so 1040.
  EXPECT_EQ(logging::clip(std::string(5000, 'c')).size(), 1024 + ellipsis.size() + std::string(" (5000 bytes)").size());
}

TEST(LoggingRfc3339, LocalTimeMillisecondsTruncatedWithOffset) {
  // 2025-03-14T14:26:53Z plus 120.9 ms.
  const auto when = sys_days(2025y / March / 14) + 14h + 26min + 53s + 120900us;
  struct Case {
    const char* zone;
    std::string millis;
    std::string seconds;
  };
  // The instant carries 120.9 ms and prints as .120. On this date New York is already on daylight
  // time, hence -04:00, whereas the fixed EST5 rule gives -05:00. London is still on winter time,
  // and a zero offset is written as Z. The named zones need the system's time zone database; UTC0
  // and EST5 describe themselves.
  const std::vector<Case> cases = {
      {"UTC0", "2025-03-14T14:26:53.120Z", "2025-03-14T14:26:53Z"},
      {"America/New_York", "2025-03-14T10:26:53.120-04:00", "2025-03-14T10:26:53-04:00"},
      {"EST5", "2025-03-14T09:26:53.120-05:00", "2025-03-14T09:26:53-05:00"},
      {"Asia/Kolkata", "2025-03-14T19:56:53.120+05:30", "2025-03-14T19:56:53+05:30"},
      {"Europe/London", "2025-03-14T14:26:53.120Z", "2025-03-14T14:26:53Z"},
  };
  for (const auto& c : cases) {
    // Built inside the loop, so each row's zone is undone before the next row sets its own.
    ZoneGuard zone(c.zone);
    EXPECT_EQ(logging::rfc3339_millis(when), c.millis) << c.zone;
    EXPECT_EQ(logging::rfc3339_seconds(when), c.seconds) << c.zone;
  }
  ZoneGuard utc("UTC0");
  EXPECT_EQ(logging::rfc3339_millis(sys_days(2025y / March / 14) + 999999us),
            "2025-03-14T00:00:00.999Z")
      << "never rounded up into the next second";
  // The instant is 998.5 ms before the epoch. Rounding down gives -999 ms, which is second -1 plus
  // 1 ms; rounding towards zero would give the wrong millisecond.
  EXPECT_EQ(logging::rfc3339_millis(sys_days(1969y / December / 31) + 23h + 59min + 59s + 1500us),
            "1969-12-31T23:59:59.001Z")
      << "before the epoch the second is floored";
}

TEST(LoggingFormatRecord, WholeRecord) {
  ZoneGuard zone("EST5");
  const auto when = sys_days(2025y / March / 14) + 14h + 25min + 11s + 517us * 1000 + 999us;
  errors::Error err{"auth connect: auth open server response: 403", ""};
  // Keys follow the same quoting rule as values, so the key with a space is quoted while msg=main
  // stays bare. The error value prints as its message.
  EXPECT_EQ(logging::format_record(when, logging::Level::error, "main", {{"Auth Connect", err}}),
            "time=2025-03-14T09:25:11.517-05:00 level=ERROR msg=main "
            "\"Auth Connect\"=\"auth connect: auth open server response: 403\"\n");
  // Fields keep the order in which they were passed, and numbers and booleans appear without
  // quotes.
  EXPECT_EQ(logging::format_record(when, logging::Level::info, "signal caught",
                                   {{"sig", "interrupt"},
                                    {"count", 42},
                                    {"delta", -7L},
                                    {"ok", true},
                                    {"ratio", 0.1},
                                    {"empty", ""}}),
            "time=2025-03-14T09:25:11.517-05:00 level=INFO msg=\"signal caught\" sig=interrupt "
            "count=42 delta=-7 ok=true ratio=0.1 empty=\"\"\n");
  // With no fields, the line feed follows the message directly, with no trailing space.
  EXPECT_EQ(logging::format_record(when, logging::Level::warn, "x", {}),
            "time=2025-03-14T09:25:11.517-05:00 level=WARN msg=x\n");
}

// Whatever a sender puts in a value, a record costs at most about a kilobyte a text.
TEST(LoggingFormatRecord, LongTextsAreClipped) {
  ZoneGuard utc("UTC");
  const auto when = sys_days(2025y / March / 14);
  const std::string level(1 << 20, 'E');
  const auto record = logging::format_record(when, logging::Level::error, std::string(2000, 'm'),
                                             {{"level", level}, {std::string(1500, 'k'), "v"}});
  // Message, key and value are each clipped, and clipping comes before quoting: the size note sits
  // inside the quotes. Its spaces are also what makes these otherwise plain texts need quotes.
  EXPECT_EQ(record, "time=2025-03-14T00:00:00.000Z level=ERROR msg=\"" + std::string(1024, 'm') +
                        "\u2026 (2000 bytes)\" level=\"" + std::string(1024, 'E') +
                        "\u2026 (1048576 bytes)\" \"" + std::string(1024, 'k') +
                        "\u2026 (1500 bytes)\"=v\n");
}

// Texts from outside on standard output: escaped, each cut at its limit, and none beyond the
// minute's bytes; the first text of a later minute says how many were left out.
TEST(LoggingOutputBudget, CutsEachTextAndBoundsAMinute) {
  // At most 8 bytes of one text are kept, and 80 bytes are written per minute.
  logging::OutputBudget budget(8, 80);
  const auto start = std::chrono::steady_clock::now();
  struct Step {
    int second;
    std::string text;
    std::string written;
  };
  // The budget counts what is written, not what came in: 6 and 6 bytes, then 23 for the clipped
  // text (8 kept, 3 for the ellipsis, 11 for the note, 1 line feed), making 35, then 58. The note
  // on left-out texts counts their incoming size instead, 14 + 1 = 15 bytes. It appears once, so
  // "z" comes out alone.
  const std::vector<Step> steps = {
      {0, "hello\n", "hello\n"},
      {0,
       "a\x1b"
       "b",
       "a\\x1bb"},
      {1, "0123456789abc\n", "01234567\u2026 (14 bytes)\n"},  // 35 bytes in the minute
      {2, "0123456789abc\n", "01234567\u2026 (14 bytes)\n"},  // 58
      {2, "0123456789abc\n", ""},                             // 81 would pass 80
      {3, "x", ""},  // fits alone, but the note of what was left out comes first
      {61, "y", "\u2026 (2 texts of 15 bytes from outside left out of standard output)\ny"},
      {62, "z", "z"},
  };
  // Time is passed in, so the test crosses into the next minute without waiting. The steps must
  // run in this order on the same budget.
  for (const auto& s : steps) {
    EXPECT_EQ(budget.admit(s.text, start + std::chrono::seconds(s.second)), s.written)
        << s.second << "s: " << s.text;
  }
}

TEST(LoggingPlainLine, LocalDateAndTimePrefix) {
  ZoneGuard zone("EST5");
  const auto when = sys_days(2025y / March / 14) + 14h + 26min + 53s + 999ms;
  // The milliseconds are dropped, not rounded, and a text that already ends in a line feed gets no
  // second one.
  EXPECT_EQ(logging::plain_line(when, "log/a remove error: boom\n"),
            "2025/03/14 09:26:53 log/a remove error: boom\n");
  EXPECT_EQ(logging::plain_line(when, "no line feed"), "2025/03/14 09:26:53 no line feed\n");
}

// Collects records; counts calls so that a record split over two writes shows.
class CollectingSink final : public logging::Sink {
 public:
  // exchange returns the previous value, so a call that starts before another has cleared the flag
  // reads true and fails the test. The record is copied into a string that the sink owns, since a
  // string_view does not keep its characters alive.
  void write(std::string_view record) override {
    // The logger must serialise its writes: a concurrent call here is a fault.
    EXPECT_FALSE(busy_.exchange(true));
    records_.emplace_back(record);
    busy_ = false;
  }
  std::vector<std::string> records_;

 private:
  std::atomic<bool> busy_{false};
};

TEST(LoggingLogger, OneWritePerRecordFromManyThreads) {
  auto sink = std::make_shared<CollectingSink>();
  const auto fixed = sys_days(2025y / March / 14);
  // A fixed clock keeps the time out of the result; the lambda holds its own copy and only reads
  // it, so threads may call it at once.
  logging::Logger log(sink, [fixed] { return fixed; });
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The counter t is captured by value because the loop goes on changing it, while log is shared
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kPerThread; ++i) log.info("worker", {{"thread", t}, {"i", i}});
    });
  }
  // The records are read without a lock, so every writer must have finished first.
  for (auto& t : threads) t.join();
  // Expects 4 * 500 = 2000 writes; a record split over two calls would raise the count.
  ASSERT_EQ(sink->records_.size(), std::size_t{kThreads * kPerThread});
  for (const auto& r : sink->records_) {
    ASSERT_EQ(r.back(), '\n');
    // The first line feed must also be the last character, so no write holds two records. The
    // order of records between threads is left open.
    ASSERT_EQ(r.find('\n'), r.size() - 1) << r;
    ASSERT_NE(r.find(" level=INFO msg=worker thread="), std::string::npos) << r;
  }
}

}  // namespace
