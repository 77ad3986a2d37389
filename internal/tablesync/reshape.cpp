/*
 * Projects a received record onto the discovered columns in two passes: first it picks the shared
 * names in discovery order, then it copies each row's cells through the record's own positions.
 * With a at 2 and b at 0, discovery of a, b, c turns the row [x, y, z] into [z, x].
 */
#include "internal/tablesync/reshape.hpp"

namespace tablesync {

errors::Result<Table> reshapeTable(const Table& received, const std::vector<loose::List>& columns) {
  std::vector<std::string> kept;
  for (const auto& row : columns) {
    const auto* name = row.empty() ? nullptr : row[0].get_if<std::string>();
    if (!name) return errors::make("update table " + received.Name + ": column not type string");
    if (received.Columns.count(*name) != 0) kept.push_back(*name);
  }
  Table out;
  out.Name = received.Name;
  out.Chksum = received.Chksum;
  out.Schema = "protected";
  for (std::size_t j = 0; j < kept.size(); ++j) out.Columns[kept[j]] = static_cast<std::int64_t>(j);
  out.Data.reserve(received.Data.size());
  for (std::size_t i = 0; i < received.Data.size(); ++i) {
    const auto& row = received.Data[i];
    std::vector<jsonfields::Json> values;
    values.reserve(kept.size());
    for (const auto& name : kept) {
      // The lookup cannot throw, since a name enters kept only after it was found in this map.
      auto pos = received.Columns.at(name);
      // The sign is tested first because a negative position would become a huge index once cast.
      if (pos < 0 || static_cast<std::size_t>(pos) >= row.size()) {
        return errors::make("update table " + received.Name + ": row " + std::to_string(i) +
                            " has no value for column \"" + name + "\" at position " +
                            std::to_string(pos));
      }
      values.push_back(row[static_cast<std::size_t>(pos)]);
    }
    out.Data.push_back(std::move(values));
  }
  return out;
}

}  // namespace tablesync
