// The SMS gateway account as the configuration document and the SMS update topic carry it.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"
#include "internal/jsonfields/jsonfields.hpp"

namespace smsHandler {

struct Client {
  std::string Sid;         // "sid": the gateway account
  std::string Key;         // "key": user name of the REST credentials
  std::string Token;       // "token": password of the REST credentials (a secret: never logged)
  std::string FromNumber;  // "from_number": sending number, E.164
  std::string Name;        // "name": a label, used only in error texts
  // Fields filled at run time (number status, REST client) join here with the gateway client.
};

jsonfields::Fields fields(Client& c);

// Decodes one Client from JSON text (the SMS update topic's payload).
errors::Result<Client> decodeClient(std::string_view payload);

}  // namespace smsHandler
