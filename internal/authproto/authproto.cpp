/*
 * Turns the three handshake bodies into JSON text and back. Each encode fills an ordered object
 * and passes it to one shared writer; each decode hands a short binding function to one shared
 * template, which parses the text and fills a fresh record. No state outlives a call.
 */
#include "internal/authproto/authproto.hpp"

#include <nlohmann/json.hpp>

#include "internal/jsonfields/jsonfields.hpp"

namespace authproto {

namespace {

// Keys stay in the order they are added.
errors::Result<std::string> dump(const nlohmann::ordered_json& j) {
  // The library's dump throws on a string that is not valid UTF-8; catching it here lets each
  // encode report that through its Result.
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return errors::make(e.what());
  }
}

// bind is a plain function pointer, so the lambdas passed in cannot capture. The record is
// returned only once decoding succeeded, so a half-filled one never reaches a caller.
template <class Record>
errors::Result<Record> decode(std::string_view text, std::string_view name,
                              void (*bind)(jsonfields::Fields&, Record&)) {
  auto j = jsonfields::parse(text);
  if (!j.ok()) return j.error();
  Record r;
  jsonfields::Fields f;
  bind(f, r);
  auto st = f.decode(*j, name);
  if (!st.ok()) return st.error();
  return r;
}

}  // namespace

errors::Result<std::string> encode(const AuthRequestBody& body) {
  nlohmann::ordered_json j;
  j["key"] = body.Key;
  return dump(j);
}

errors::Result<std::string> encode(const AuthResponseBody& body) {
  nlohmann::ordered_json j;
  j["challenge"] = body.Challenge;
  j["session-id"] = body.SessionID;
  return dump(j);
}

errors::Result<std::string> encode(const AuthChallengeRequestBody& body) {
  nlohmann::ordered_json j;
  j["signed"] = body.Signed;
  j["session-id"] = body.SessionID;
  return dump(j);
}

errors::Result<AuthRequestBody> decodeAuthRequest(std::string_view text) {
  return decode<AuthRequestBody>(text, "AuthRequestBody", [](jsonfields::Fields& f, AuthRequestBody& r) {
    f.text("key", r.Key);
  });
}

errors::Result<AuthResponseBody> decodeAuthResponse(std::string_view text) {
  return decode<AuthResponseBody>(text, "AuthResponseBody", [](jsonfields::Fields& f, AuthResponseBody& r) {
    f.text("challenge", r.Challenge).text("session-id", r.SessionID);
  });
}

errors::Result<AuthChallengeRequestBody> decodeAuthChallengeRequest(std::string_view text) {
  return decode<AuthChallengeRequestBody>(
      text, "AuthChallengeRequestBody", [](jsonfields::Fields& f, AuthChallengeRequestBody& r) {
        f.text("signed", r.Signed).text("session-id", r.SessionID);
      });
}

}  // namespace authproto
