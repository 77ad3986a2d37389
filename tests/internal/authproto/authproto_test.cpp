#include "internal/authproto/authproto.hpp"

#include <gtest/gtest.h>

namespace {

using namespace authproto;

TEST(HandshakeMessages, EncodeCompactlyInTheirKeyOrder) {
  EXPECT_EQ(*encode(AuthRequestBody{"c3NoLWVkMjU1MTkgQUFBQQ=="}), R"({"key":"c3NoLWVkMjU1MTkgQUFBQQ=="})");
  EXPECT_EQ(*encode(AuthResponseBody{"Y2g=", "s-1"}), R"({"challenge":"Y2g=","session-id":"s-1"})");
  EXPECT_EQ(*encode(AuthChallengeRequestBody{"c2ln", "s-1"}), R"({"signed":"c2ln","session-id":"s-1"})");
  EXPECT_FALSE(encode(AuthRequestBody{"\xff\xfe"}).ok()) << "text that is not UTF-8";
}

TEST(HandshakeMessages, DecodeWithCaseInsensitiveKeysAndStrictTypes) {
  auto open = decodeAuthResponse(R"({"Challenge":"Y2g=","SESSION-ID":"abc","extra":[1]})");
  ASSERT_TRUE(open.ok()) << open.error().message;
  EXPECT_EQ(open->Challenge, "Y2g=");
  EXPECT_EQ(open->SessionID, "abc");

  auto signed_ = decodeAuthChallengeRequest(R"({"signed":"c2ln","session-id":"abc"})");
  ASSERT_TRUE(signed_.ok());
  EXPECT_EQ(signed_->Signed, "c2ln");
  auto key = decodeAuthRequest(R"({"KEY":"k"})");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->Key, "k");

  for (const char* bad : {R"({"challenge":1})", R"({"session-id":["x"]})", "[]", "{", ""}) {
    EXPECT_FALSE(decodeAuthResponse(bad).ok()) << bad;
  }
}

}  // namespace
