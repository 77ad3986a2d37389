// The message bodies of the authorization handshake. The system writes its own bodies as compact
// JSON with the keys in the order below; incoming bodies are decoded with keys matched without
// regard to letter case, unknown keys ignored and a wrong JSON type failing the decoding.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"

namespace authproto {

// To the server: the client's public key.
struct AuthRequestBody {
  std::string Key;  // "key": base64 of the one-line authorized-keys form
};

// From the server: the challenge and the session.
struct AuthResponseBody {
  std::string Challenge;  // "challenge": the challenge bytes in base64
  std::string SessionID;  // "session-id": opaque
};

// To the server: the signed challenge.
struct AuthChallengeRequestBody {
  std::string Signed;     // "signed": the signature blob in base64
  std::string SessionID;  // "session-id"
};

// Compact JSON; fails only for text that is not valid UTF-8.
errors::Result<std::string> encode(const AuthRequestBody& body);
errors::Result<std::string> encode(const AuthResponseBody& body);
errors::Result<std::string> encode(const AuthChallengeRequestBody& body);

// Errors are the JSON decoder's, without prefix.
errors::Result<AuthRequestBody> decodeAuthRequest(std::string_view text);
errors::Result<AuthResponseBody> decodeAuthResponse(std::string_view text);
errors::Result<AuthChallengeRequestBody> decodeAuthChallengeRequest(std::string_view text);

}  // namespace authproto
