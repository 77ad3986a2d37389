// The account that tests and benchmarks give the gateway stand-in: its credentials, the number it
// sends from, a number it owns that is out of service, and a phone to write to.
#pragma once

#include <string>

#include "internal/smsgw/client.hpp"
#include "tools/smsgateway/smsgateway.hpp"

namespace smsgateway::testaccount {

inline constexpr const char* kSid = "AC11111111111111111111111111111111";
inline constexpr const char* kKey = "SKkey";
inline constexpr const char* kToken = "token-that-stays-secret";
inline constexpr const char* kFrom = "+15005550006";      // in service ("PN1")
inline constexpr const char* kInactive = "+15005550001";  // the account's, out of service ("PN2")
inline constexpr const char* kTo = "+15005550010";

inline Account account() {
  return {kSid, kKey, kToken, {{"PN1", kFrom, "in-use"}, {"PN2", kInactive, "inactive"}}};
}

// The client's record for the account, sending from kFrom; `name` labels its error texts.
inline smsgw::Client client(std::string name) {
  smsgw::Client c;
  c.Sid = kSid;
  c.Key = kKey;
  c.Token = kToken;
  c.FromNumber = kFrom;
  c.Name = std::move(name);
  return c;
}

}  // namespace smsgateway::testaccount
