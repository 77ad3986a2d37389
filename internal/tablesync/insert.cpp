#include "internal/tablesync/insert.hpp"

#include <vector>

#include "internal/tablesync/sqlvar.hpp"

namespace tablesync {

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
    if (out.args.size() + row.size() > kMaxParameters) {
      return errors::make("table " + t.Name + " holds more values than one statement can take (" +
                          std::to_string(kMaxParameters) + ")");
    }
    if (written++ > 0) rows += ",\n";
    rows += "  (";
    for (std::size_t j = 0; j < row.size(); ++j) {
      if (j > 0) rows += ", ";
      out.args.push_back(SqlVar(row[j]));
      rows += "$" + std::to_string(out.args.size());
    }
    rows += ")";
  }
  if (written == 0) {
    out.args.clear();
    return out;
  }
  out.text = head + rows;
  return out;
}

}  // namespace tablesync
