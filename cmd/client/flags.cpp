/*
 * Turns the command line into options or an exit status with its text, and turns duration texts
 * into whole milliseconds. parseArgs walks the arguments until one ends parsing or settles the
 * outcome; errors go through fail, which adds the usage text. parseDuration stands apart and
 * shares no state with it.
 */
#include "cmd/client/flags.hpp"

#include <cstdint>
#include <cstdlib>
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
    // A lone "-" counts as a non-option too, so body below has at least one character.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
    std::string_view body(arg);
    body.remove_prefix(1);
    if (body[0] == '-') {
      body.remove_prefix(1);
      if (body.empty()) break;  // "--" ends parsing
    }
    // After one or two dashes a name must follow, so "---c" and "-=1" are refused here.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail("bad flag syntax: " + arg, program);
    }
    auto eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    std::optional<std::string_view> value;
    // "-c=" yields an empty value, which parse_bool refuses, whereas a plain "-c" yields no value
    // and means true.
    if (eq != std::string_view::npos) value = body.substr(eq + 1);

    if (name == "c") {
      if (!value) {
        // The next argument is never taken as the value: "-c false" sets true and then stops at
        // "false". When the option is repeated, the last one wins.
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
    if (name == "h" || name == "help") return ParsedArgs{std::nullopt, 0, usage(program)};
    return fail("flag provided but not defined: -" + std::string(name), program);
  }
  return ParsedArgs{opts, 0, {}};
}

std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
  struct Unit {
    std::string_view name;
    double ms;
  };
  // Longest names first, so that "ms" is not read as "m".
  static constexpr Unit kUnits[] = {{"ns", 1e-6}, {"us", 1e-3}, {"\u00b5s", 1e-3}, {"ms", 1.0},
                                    {"s", 1e3},   {"m", 6e4},   {"h", 3.6e6}};
  if (text.empty()) return std::nullopt;
  double total = 0;
  while (!text.empty()) {
    std::size_t n = 0;
    bool digits = false, point = false;
    // A second point ends the number, so "1.2.3s" fails below because no unit starts with a point.
    // Signs and blanks are not accepted either.
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || (text[n] == '.' && !point))) {
      if (text[n] == '.') point = true; else digits = true;
      ++n;
    }
    if (!digits) return std::nullopt;
    const double value = std::strtod(std::string(text.substr(0, n)).c_str(), nullptr);
    text.remove_prefix(n);
    const Unit* unit = nullptr;
    // In "750ms" both "m" and "ms" match; comparing the lengths picks "ms" whatever the table's
    // order.
    for (const auto& u : kUnits) {
      if (text.substr(0, u.name.size()) == u.name &&
          (unit == nullptr || u.name.size() > unit->name.size())) {
        unit = &u;
      }
    }
    if (unit == nullptr) return std::nullopt;
    text.remove_prefix(unit->name.size());
    // Parts add up: "1m30s" gives 60000 + 30000 = 90000.
    total += value * unit->ms;
  }
  // A year is more than any wait of the road.
  if (!(total >= 1.0) || total > 3.6e6 * 24 * 366) return std::nullopt;
  // The cast drops the fraction, so "1.5ms" becomes 1; the range check above keeps the value well
  // within 64 bits.
  return std::chrono::milliseconds(static_cast<std::int64_t>(total));
}

}  // namespace client
