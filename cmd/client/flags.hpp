// The command line: one boolean option, -c, in the conventional single-dash form.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace client {

struct Options {
  bool containerized = false;  // -c: run from "/" instead of the executable's directory
};

struct ParsedArgs {
  std::optional<Options> options;  // set when the program goes on
  int exit_status = 0;             // when options is empty: 0 after -h/-help, 2 on an error
  std::string output;              // text for standard error (error line and usage)
};

// Parses argv[1..]. Parsing stops at the first argument that is not an option, or after "--".
ParsedArgs parseArgs(const std::vector<std::string>& args, const std::string& program);

// "Usage of <program>:\n  -c\tEnable containerized path\n"
std::string usage(const std::string& program);

// A duration as the environment settings write it: decimal numbers each followed by a unit
// ("ns", "us", "ms", "s", "m", "h"), such as "10m", "1.5s", "1m30s" or "750ms"; nothing when the
// text is not one, or the duration is under a millisecond or over a year.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

}  // namespace client
