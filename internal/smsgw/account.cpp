/*
 * Binds JSON keys to the members of the account and reply records and decodes payload text through
 * those bindings; a failed parse or decode returns its error instead of a record.
 */
#include "internal/smsgw/account.hpp"

namespace smsgw {

// Decoding writes into `c` through the returned bindings, so `c` must outlive them.
jsonfields::Fields fields(Account& c) {
  jsonfields::Fields f;
  f.text("sid", c.Sid)
      .text("key", c.Key)
      .text("token", c.Token)
      .text("from_number", c.FromNumber)
      .text("name", c.Name);
  return f;
}

errors::Result<Account> decodeAccount(std::string_view payload) {
  auto j = jsonfields::parse(payload);
  if (!j.ok()) return j.error();
  Account c;
  auto st = fields(c).decode(*j, "Client");
  if (!st.ok()) return st.error();
  return c;
}

errors::Result<SMSReplyMessage> decodeReply(std::string_view payload) {
  auto j = jsonfields::parse(payload);
  if (!j.ok()) return j.error();
  SMSReplyMessage m;
  jsonfields::Fields f;
  f.text("From", m.From).text("To", m.To).text("Body", m.Body);
  if (auto st = f.decode(*j, "SMSReplyMessage"); !st.ok()) return st.error();
  return m;
}

}  // namespace smsgw
