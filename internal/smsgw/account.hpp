// The records of an SMS gateway account as the configuration document and the SMS topics carry
// them. Decoding them needs no HTTP client.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"
#include "internal/jsonfields/jsonfields.hpp"

namespace smsgw {

struct Account {
  std::string Sid;         // "sid": the gateway account
  std::string Key;         // "key": user name of the REST credentials
  std::string Token;       // "token": password of the REST credentials (a secret: never logged)
  std::string FromNumber;  // "from_number": sending number, E.164
  std::string Name;        // "name": a label, used only in error texts
};

jsonfields::Fields fields(Account& c);

// Decodes one Account from JSON text (the SMS update topic's payload).
errors::Result<Account> decodeAccount(std::string_view payload);

// One incoming SMS as the "sms_reply" topic carries it; keys match in any letter case.
struct SMSReplyMessage {
  std::string From;
  std::string To;
  std::string Body;
};

errors::Result<SMSReplyMessage> decodeReply(std::string_view payload);

}  // namespace smsgw
