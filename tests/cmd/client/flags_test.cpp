/*
 * Checks the client's command line and duration parsing through tables, each row pairing an input
 * with its expected result. A command line either yields options, and the program goes on, or
 * yields an exit status with text to print. A duration yields whole milliseconds or nothing.
 */
#include "cmd/client/flags.hpp"

#include <gtest/gtest.h>

namespace {

using client::parseArgs;

struct Case {
  std::vector<std::string> args;
  int status;             // -1: the program goes on
  bool containerized;     // when it goes on
  std::string first_line; // of the output when it stops
};

TEST(Flags, Table) {
  // A stop has status 0 when help was asked for and 2 for a bad command line; an unknown option is
  // named without its value, so -verbose=1 is reported as -verbose.
  const Case cases[] = {
      {{}, -1, false, ""},
      {{"-c"}, -1, true, ""},
      {{"--c"}, -1, true, ""},
      {{"-c=true"}, -1, true, ""},
      {{"-c=false"}, -1, false, ""},
      {{"-c=0"}, -1, false, ""},
      {{"-c=T"}, -1, true, ""},
      {{"-c", "true"}, -1, true, ""},         // a bool option takes no separate value
      {{"extra", "-c"}, -1, false, ""},       // parsing stops at the first non-option
      {{"--", "-c"}, -1, false, ""},
      {{"-"}, -1, false, ""},
      {{"-h"}, 0, false, "Usage of alert-client:"},
      {{"-help"}, 0, false, "Usage of alert-client:"},
      {{"--help"}, 0, false, "Usage of alert-client:"},
      {{"-x"}, 2, false, "flag provided but not defined: -x"},
      {{"-c", "-verbose=1"}, 2, false, "flag provided but not defined: -verbose"},
      {{"-c=maybe"}, 2, false, "invalid boolean value \"maybe\" for -c: parse error"},
      {{"---c"}, 2, false, "bad flag syntax: ---c"},
      {{"-=c"}, 2, false, "bad flag syntax: -=c"},
  };
  for (const auto& c : cases) {
    auto p = parseArgs(c.args, "alert-client");
    // An empty command line has no args[0] to read, so it gets a label of its own.
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    if (c.status < 0) {
      // Fatal, because the next line dereferences the optional.
      ASSERT_TRUE(p.options.has_value()) << label;
      EXPECT_EQ(p.options->containerized, c.containerized) << label;
      continue;
    }
    ASSERT_FALSE(p.options.has_value()) << label;
    EXPECT_EQ(p.exit_status, c.status) << label;
    EXPECT_EQ(p.output.substr(0, p.output.find('\n')), c.first_line) << label;
    // The option list must follow errors as well as help requests.
    EXPECT_NE(p.output.find("  -c\tEnable containerized path\n"), std::string::npos) << label;
  }
}

// The settings' durations: Go's notation, a sum of numbers with units; anything else, zero, or
// more than a year is refused.
TEST(Flags, Durations) {
  using std::chrono::milliseconds;
  // Fractions of a millisecond are dropped: 2500us gives 2, while 100ns comes to 0 and is refused.
  // 9000h is 375 days, past the year's limit.
  const std::pair<const char*, std::optional<milliseconds>> cases[] = {
      {"10m", milliseconds(600000)},
      {"2s", milliseconds(2000)},
      {"1500ms", milliseconds(1500)},
      {"1.5s", milliseconds(1500)},
      {"1m30s", milliseconds(90000)},
      {"1h", milliseconds(3600000)},
      {"2500us", milliseconds(2)},
      {"0.5m", milliseconds(30000)},
      {"", std::nullopt},
      {"10", std::nullopt},
      {"m", std::nullopt},
      {"10 m", std::nullopt},
      {"-5s", std::nullopt},
      {"0s", std::nullopt},
      {"100ns", std::nullopt},
      {"1.2.3s", std::nullopt},
      {"5d", std::nullopt},
      {"9000h", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(client::parseDuration(text), want) << text;
}

}  // namespace
