/*
 * Walks the arguments left to right: each one either updates the pending Options, ends the loop,
 * or returns at once with `options` empty and text to print. A repeated -c overrides the earlier
 * one.
 */
#include "cmd/client/flags.hpp"

#include <string_view>

namespace client {

namespace {

// The spellings of a boolean value that the option accepts.
std::optional<bool> parse_bool(std::string_view v) {
  for (auto t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (auto f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

ParsedArgs fail(std::string message, const std::string& program) {
  return ParsedArgs{std::nullopt, 2, message + "\n" + usage(program)};
}

}  // namespace

std::string usage(const std::string& program) {
  return "Usage of " + program + ":\n  -c\tEnable containerized path\n";
}

ParsedArgs parseArgs(const std::vector<std::string>& args, const std::string& program) {
  Options opts;
  for (const auto& arg : args) {
    // A lone "-" is too short to be an option, so it ends parsing too.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
    std::string_view body(arg);
    body.remove_prefix(1);
    if (body[0] == '-') {
      body.remove_prefix(1);
      if (body.empty()) break;  // "--" ends parsing
    }
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail("bad flag syntax: " + arg, program);
    }
    auto eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    // Keeps "-c" (no value, so true) apart from "-c=" (empty value, an error). "-c=false" splits
    // into "c" and "false". In "-c false" the second word is not a value: it ends parsing with
    // containerized true.
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos) value = body.substr(eq + 1);

    if (name == "c") {
      if (!value) {
        opts.containerized = true;
        continue;
      }
      auto b = parse_bool(*value);
      if (!b) {
        return fail("invalid boolean value \"" + std::string(*value) + "\" for -c: parse error",
                    program);
      }
      opts.containerized = *b;
      continue;
    }
    // Any value is ignored here: "-h=x" also prints the usage with status 0.
    if (name == "h" || name == "help") return ParsedArgs{std::nullopt, 0, usage(program)};
    return fail("flag provided but not defined: -" + std::string(name), program);
  }
  return ParsedArgs{opts, 0, {}};
}

}  // namespace client
