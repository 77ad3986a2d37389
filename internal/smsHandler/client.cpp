/*
 * Decodes an SMS gateway account from JSON through a table that ties each key to a member, and
 * defines the account's operations, which for now return fixed errors.
 */
#include "internal/smsHandler/client.hpp"

namespace smsHandler {

// The table refers to the members of c, so c must outlive it. A new JSON field needs its line here
// to be decoded.
jsonfields::Fields fields(Client& c) {
  jsonfields::Fields f;
  f.text("sid", c.Sid)
      .text("key", c.Key)
      .text("token", c.Token)
      .text("from_number", c.FromNumber)
      .text("name", c.Name);
  return f;
}

errors::Result<Client> decodeClient(std::string_view payload) {
  auto j = jsonfields::parse(payload);
  if (!j.ok()) return j.error();
  Client c;
  // Decoding fills c through the table. Text that does not parse and fields that do not decode
  // both return an error, so no half-filled account gets out.
  auto st = fields(c).decode(*j, "Client");
  if (!st.ok()) return st.error();
  return c;
}

}  // namespace smsHandler

namespace smsHandler {

// Placeholders until the REST client lands: every operation reports that it is not set up.
Settings settingsFromEnvironment() { return {}; }

task::Task<errors::Status> Client::Connect(Settings settings) {
  (void)settings;
  co_return errors::make("get phone number: gateway client not built");
}

task::Task<errors::Status> Client::Connect() { co_return co_await Connect(settingsFromEnvironment()); }

task::Task<errors::Status> Client::SendMessage(std::string to, std::string body) const {
  (void)to;
  (void)body;
  co_return errors::make("client rest api not set up");
}

std::string Client::GetPhoneSid() const { return phone_sid_; }
std::string Client::status() const { return status_; }

errors::Result<SMSReplyMessage> decodeReply(std::string_view payload) {
  (void)payload;
  return errors::make("not built");
}

}  // namespace smsHandler
