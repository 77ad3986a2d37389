// Table synchronisation: whole reference tables, pushed at start and over the tables stream.
#include "cmd/client/tables/tables.hpp"
#include "internal/tablesync/insert.hpp"
#include "internal/tablesync/reshape.hpp"

namespace tables {

task::Task<errors::Status> TableManager::initTable(tablesync::Table table) {
  // Whatever schema the record names, synchronised tables live in schema protected.
  table.Schema = "protected";
  // Copied because the record is moved into UpdateTable below, while the error text after that
  // call still needs the name.
  const std::string name = table.Name;
  loose::List args{name, std::string("protected")};
  auto columns = co_await sqlQuery(*db_, settings_.statement_timeout, std::string(tablesync::kColumnQuery),
                                   std::move(args));
  if (!columns.ok()) co_return columns.error().wrap("update table " + name + ": get col query failed");
  auto updated = co_await UpdateTable(std::move(*columns), std::move(table));
  if (!updated.ok()) co_return updated.error().wrap("init tables " + name);
  co_return errors::Status{};
}

task::Task<errors::Status> TableManager::UpdateTable(db::Rows columns, tablesync::Table table) {
  const std::string name = table.Name;
  auto reshaped = tablesync::reshapeTable(table, columns);
  if (!reshaped.ok()) co_return reshaped.error();
  // Built before the next statement moves the reshaped record into tables_; after that move its
  // rows can no longer be read from here.
  auto insert = tablesync::buildInsertCmd(*reshaped);
  tables_[name] = std::move(*reshaped);
  if (!insert.ok()) co_return insert.error().wrap("update table " + name + " error");
  // An empty text means there is nothing to insert. Only the statement is skipped: the cleanup
  // below still runs, so a table without an insert goes through it as well.
  if (!insert->text.empty()) {
    auto inserted = co_await sqlExec(*db_, settings_.statement_timeout, std::move(insert->text),
                                     std::move(insert->args));
    if (!inserted.ok()) co_return inserted.error().wrap("update table " + name + " error");
  }
  // Runs only after the insert has completed without error. A failure here fails the whole update,
  // although the insert has already been executed and is not taken back.
  auto cleaned = co_await sqlQuery(*db_, settings_.statement_timeout,
                                   std::string(tablesync::kEmployeeMapCleanup), loose::List());
  if (!cleaned.ok()) co_return cleaned.error().wrap("update table " + name + " employee cleanup");
  co_return errors::Status{};
}

}  // namespace tables
