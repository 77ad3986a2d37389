#include "internal/fcns/pwgen.hpp"

#include <chrono>
#include <mutex>
#include <random>

namespace fcns {

namespace {

struct Generator {
  std::mutex mu;
  std::mt19937_64 engine{
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count())};
};

Generator& generator() {
  static Generator g;
  return g;
}

// Made while the program starts, before any caller runs.
[[maybe_unused]] const bool kSeeded = (generator(), true);

}  // namespace

std::string GenRandCode(std::string_view alphabet, std::size_t length) {
  if (alphabet.empty()) return {};
  std::string code(length, '\0');
  // uniform_int_distribution rejects out-of-range draws instead of folding them: no modulo bias.
  std::uniform_int_distribution<std::size_t> index(0, alphabet.size() - 1);
  auto& g = generator();
  std::lock_guard lock(g.mu);
  for (auto& c : code) c = alphabet[index(g.engine)];
  return code;
}

}  // namespace fcns
