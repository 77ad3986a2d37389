#include "internal/smsHandler/client.hpp"

namespace smsHandler {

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
  auto st = fields(c).decode(*j, "Client");
  if (!st.ok()) return st.error();
  return c;
}

}  // namespace smsHandler
