#include "internal/base64/base64.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Base64, RoundTripsEveryRemainderLength) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(c.bytes), c.text);
    auto back = base64::decode(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().message;
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base64, SkipsLineBreaksAndRefusesEverythingElse) {
  auto wrapped = base64::decode("Zm9v\r\nYmFy\nYg==\n");
  ASSERT_TRUE(wrapped.ok()) << wrapped.error().message;
  EXPECT_EQ(*wrapped, "foobarb");

  struct Case {
    const char* text;
    const char* error;
  };
  const Case bad[] = {
      {"Zm9", "illegal base64 data at input byte 3"},       // missing padding
      {"Zg=", "illegal base64 data at input byte 3"},       // half the padding
      {"Z===", "illegal base64 data at input byte 1"},      // padding too early
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // data after the padding
      {"Zm 9v", "illegal base64 data at input byte 2"},     // a blank is not skipped
      {"Zm9v-_==", "illegal base64 data at input byte 4"},  // URL alphabet
  };
  for (const auto& c : bad) {
    auto r = base64::decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

}  // namespace
