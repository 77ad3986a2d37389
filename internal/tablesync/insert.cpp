/*
 * Turns a table record into one INSERT whose text carries only quoted names and placeholders,
 * while the values travel separately in args. Each row first passes through Nullfound, which
 * decides whether it is kept, and then cell by cell through SqlVar, which recurses into arrays.
 * Text and args grow together, so placeholder $n stands for the nth bound value.
 */
#include "internal/tablesync/insert.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

namespace tablesync {

namespace {

// JSON numbers of a record arrive as doubles; an integral one is written back without a fraction
// (1, not 1.0), as the sender wrote it.
jsonfields::Json plainNumbers(const jsonfields::Json& v) {
  using Json = jsonfields::Json;
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound lies below 2^53 (about 9.007e15), so the double holds the integer exactly and the
    // cast cannot overflow. 3.0 becomes 3, while 2.5 and infinity fall through unchanged.
    if (std::trunc(d) == d && std::fabs(d) < 9.0e15) return Json(static_cast<std::int64_t>(d));
    return v;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(plainNumbers(e));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, e] : v.items()) out[k] = plainNumbers(e);
    return out;
  }
  return v;
}

}  // namespace

bool Nullfound(const jsonfields::Json& value) {
  if (value.is_null()) return true;
  if (!value.is_array()) return false;
  for (const auto& e : value) {
    if (e.is_null()) return true;
  }
  return false;
}

loose::Value SqlVar(const jsonfields::Json& value) {
  using Json = jsonfields::Json;
  switch (value.type()) {
    case Json::value_t::null:
      return loose::Null{};
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::array: {
      loose::List out;
      out.reserve(value.size());
      for (const auto& e : value) out.push_back(SqlVar(e));
      return out;
    }
    default:
      // With the replace handler, invalid UTF-8 inside a string comes out as U+FFFD instead of
      // making dump throw.
      return plainNumbers(value).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

std::string quoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

errors::Result<InsertStatement> buildInsertCmd(const Table& t) {
  InsertStatement out;
  // Columns in the order of their numbers.
  std::vector<const std::string*> columns(t.Columns.size(), nullptr);
  // The map iterates by name, so it is inverted here: id at 1 and name at 0 give the list
  // "name","id".
  for (const auto& [name, pos] : t.Columns) {
    if (pos >= 0 && static_cast<std::size_t>(pos) < columns.size()) columns[static_cast<std::size_t>(pos)] = &name;
  }
  std::string head = "INSERT INTO " + quoteIdentifier(t.Schema) + "." + quoteIdentifier(t.Name) + " (";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) head.push_back(',');
    if (columns[i]) head += quoteIdentifier(*columns[i]);
  }
  head += ") VALUES\n";

  std::string rows;
  std::size_t written = 0;
  for (const auto& row : t.Data) {
    bool skip = false;
    for (const auto& v : row) skip = skip || Nullfound(v);
    if (skip) continue;
    // Tested before the row is bound, and an exact fit passes: 21845 rows of 3 values use all
    // 65535 parameters.
    if (out.args.size() + row.size() > kMaxParameters) {
      return errors::make("table " + t.Name + " holds more values than one statement can take (" +
                          std::to_string(kMaxParameters) + ")");
    }
    // Counts kept rows, so leaving out the first row does not produce a leading comma.
    if (written++ > 0) rows += ",\n";
    rows += "  (";
    for (std::size_t j = 0; j < row.size(); ++j) {
      if (j > 0) rows += ", ";
      out.args.push_back(SqlVar(row[j]));
      rows += "$" + std::to_string(out.args.size());
    }
    rows += ")";
  }
  // VALUES with no rows after it is not valid SQL, so the text stays empty.
  if (written == 0) {
    out.args.clear();
    return out;
  }
  out.text = head + rows;
  return out;
}

}  // namespace tablesync
