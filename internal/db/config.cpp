/*
 * Ties the members of a DBConfig to their keys in the configuration document.
 */
#include "internal/db/config.hpp"

namespace db {

jsonfields::Fields fields(DBConfig& c) {
  jsonfields::Fields f;
  f.text("name", c.Name)
      .text("type", c.Type)
      .text("addr", c.Addr)
      .text("port", c.Port)
      .any_map("config", c.Config);
  return f;
}

}  // namespace db
