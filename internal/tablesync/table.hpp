// One reference table as the central side sends it: in the configuration document's "tables"
// and, one record per message, on the tables topic.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/jsonfields/jsonfields.hpp"

namespace tablesync {

struct Table {
  std::string Chksum;  // "chksum": the checksum's bytes (base64 in JSON); carried, never compared
  std::string Name;    // "name": table name in the alerts database
  std::string Schema;  // "schema": as sent; ignored
  std::map<std::string, std::int64_t> Columns;  // "columns": column -> position in each row
  // "data": rows of loosely typed values (null, bool, double, text, arrays, objects).
  std::vector<std::vector<jsonfields::Json>> Data;
};

jsonfields::Fields fields(Table& t);

// Decodes one Table from JSON text (the tables topic's payload).
errors::Result<Table> decodeTable(std::string_view payload);

}  // namespace tablesync
