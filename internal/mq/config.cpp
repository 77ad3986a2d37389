/*
 * Pairs the members of ClientConfig with their configuration keys, the topics as a map and the
 * rest as text.
 */
#include "internal/mq/config.hpp"

namespace mq {

jsonfields::Fields fields(ClientConfig& c) {
  jsonfields::Fields f;
  f.text("name", c.Name)
      .text("protocol", c.Protocol)
      .text("address", c.Address)
      .text("port", c.Port)
      .text("cert", c.Cert)
      .text("username", c.User)
      .text("password", c.PW)
      .text_map("topics", c.Topics);
  return f;
}

}  // namespace mq
