#include "internal/randcode/randcode.hpp"

#include <chrono>
#include <mutex>
#include <random>

#include <openssl/rand.h>

namespace randcode {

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

std::string draw(std::string_view alphabet, std::size_t length) {
  if (alphabet.empty()) return {};
  std::string code(length, '\0');
  // uniform_int_distribution rejects out-of-range draws instead of folding them: no modulo bias.
  std::uniform_int_distribution<std::size_t> index(0, alphabet.size() - 1);
  auto& g = generator();
  std::lock_guard lock(g.mu);
  for (auto& c : code) c = alphabet[index(g.engine)];
  return code;
}

std::string drawSecret(std::string_view alphabet, std::size_t length) {
  if (alphabet.empty() || alphabet.size() > 256) return {};
  // Bytes at or above the largest multiple of the alphabet's size are drawn again: no modulo bias.
  const unsigned limit = 256 - 256 % static_cast<unsigned>(alphabet.size());
  std::string code;
  code.reserve(length);
  unsigned char buf[64];
  while (code.size() < length) {
    if (RAND_bytes(buf, sizeof buf) != 1) return {};
    for (unsigned char b : buf) {
      if (b >= limit) continue;
      code.push_back(alphabet[b % alphabet.size()]);
      if (code.size() == length) break;
    }
  }
  return code;
}

}  // namespace randcode
