// A database as the configuration document names it.
#pragma once

#include <map>
#include <string>

#include "internal/jsonfields/jsonfields.hpp"

namespace db {

struct DBConfig {
  std::string Name;  // "name": the handle's name in the registry and in messages
  std::string Type;  // "type": "postgres" in any letter case
  std::string Addr;  // "addr"
  std::string Port;  // "port": decimal text
  // "config": "user", "password", "db", "max_connections", "init_script", and any other key.
  // Numbers anywhere inside are doubles.
  std::map<std::string, jsonfields::Json> Config;
};

jsonfields::Fields fields(DBConfig& c);

}  // namespace db
