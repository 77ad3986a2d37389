#include "internal/randcode/randcode.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

namespace {

using randcode::draw;
using randcode::drawSecret;

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kTokenAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

TEST(Draw, GivesTextOfTheLengthFromTheAlphabet) {
  bool leading_zero = false;
  for (int i = 0; i < 1000; ++i) {
    auto code = draw(kDigits, 6);
    ASSERT_EQ(code.size(), 6u);
    ASSERT_EQ(code.find_first_not_of(kDigits), std::string::npos) << code;
    leading_zero = leading_zero || code[0] == '0';
  }
  EXPECT_TRUE(leading_zero) << "a leading zero is part of the code";

  auto token = draw(kTokenAlphabet, 16);
  EXPECT_EQ(token.size(), 16u);
  EXPECT_EQ(token.find_first_not_of(kTokenAlphabet), std::string::npos) << token;
  EXPECT_EQ(draw(kDigits, 0), "");
  EXPECT_EQ(draw("", 5), "");
  EXPECT_EQ(draw("x", 3), "xxx");
}

// Login tokens come from the cryptographic source, with the same shape and the same evenness.
TEST(DrawSecret, GivesEvenlyDrawnTextOfTheLengthFromTheAlphabet) {
  std::set<std::string> tokens;
  for (int i = 0; i < 1000; ++i) {
    auto token = drawSecret(kTokenAlphabet, 16);
    ASSERT_EQ(token.size(), 16u);
    ASSERT_EQ(token.find_first_not_of(kTokenAlphabet), std::string::npos) << token;
    tokens.insert(std::move(token));
  }
  EXPECT_EQ(tokens.size(), 1000u);
  EXPECT_EQ(drawSecret("", 5), "");
  EXPECT_EQ(drawSecret("x", 3), "xxx");

  // 36 symbols do not divide 256: a draw folded by modulo would favour the first 4 by 1/7.
  std::array<int, 36> counts{};
  constexpr int kDraws = 360000;
  for (char c : drawSecret(kTokenAlphabet, kDraws)) ++counts[kTokenAlphabet.find(c)];
  const double expected = kDraws / 36.0;
  double chi2 = 0;
  for (int n : counts) chi2 += (n - expected) * (n - expected) / expected;
  EXPECT_LT(chi2, 120) << "counts far from uniform (35 degrees of freedom)";
}

TEST(Draw, DrawsEverySymbolEvenly) {
  // Chi-square over 10 symbols (9 degrees of freedom): a sound generator exceeds 80 with a
  // probability below 1e-12; a lost or favoured symbol exceeds it by far.
  std::array<int, 10> counts{};
  constexpr int kCodes = 20000;
  for (int i = 0; i < kCodes; ++i) {
    for (char c : draw(kDigits, 10)) ++counts[static_cast<std::size_t>(c - '0')];
  }
  const double expected = kCodes;  // kCodes * 10 draws over 10 symbols
  double chi2 = 0;
  for (int n : counts) chi2 += (n - expected) * (n - expected) / expected;
  EXPECT_LT(chi2, 80) << "counts far from uniform";

  // The alphabet is bytes: a byte that occurs twice is drawn twice as often.
  int a = 0;
  constexpr int kDraws = 60000;
  for (char c : draw("aab", kDraws)) a += c == 'a' ? 1 : 0;
  EXPECT_NEAR(static_cast<double>(a) / kDraws, 2.0 / 3.0, 0.025);
}

TEST(Draw, ConcurrentCallersGetDistinctValidCodes) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::string>> codes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&codes, t] {
      for (int i = 0; i < kPerThread; ++i) codes[t].push_back(draw(kTokenAlphabet, 16));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> distinct;
  for (const auto& list : codes) {
    for (const auto& code : list) {
      ASSERT_EQ(code.size(), 16u);
      ASSERT_EQ(code.find_first_not_of(kTokenAlphabet), std::string::npos) << code;
      distinct.insert(code);
    }
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread))
      << "two callers drew the same code";
}

}  // namespace
