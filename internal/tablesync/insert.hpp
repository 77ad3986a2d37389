// Statements of table synchronisation, built as plain functions without I/O.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"
#include "internal/loose/loose.hpp"
#include "internal/tablesync/table.hpp"

namespace tablesync {

// The column names of a table in ascending order; $1 table name, $2 schema.
inline constexpr std::string_view kColumnQuery =
    "SELECT column_name FROM information_schema.columns WHERE table_name = $1 AND table_schema = $2 "
    "ORDER BY column_name ASC";

inline constexpr std::string_view kEmployeeMapCleanup = "SELECT protected.employee_map_cleanup()";

// PostgreSQL takes at most this many parameters in one statement.
inline constexpr std::size_t kMaxParameters = 65535;

// A name as an SQL quoted identifier: "name", with every double quote inside doubled.
std::string quoteIdentifier(std::string_view name);

struct InsertStatement {
  std::string text;  // empty when there is nothing to insert
  loose::List args;
};

// One multi-row INSERT of the reshaped record's rows, every value a parameter:
//   INSERT INTO "protected"."hives" ("id","name") VALUES
//     ($1, $2),
//     ($3, $4)
// Rows holding a null are left out. Fails, naming the table, when the rows need more parameters
// than one statement can take.
errors::Result<InsertStatement> buildInsertCmd(const Table& reshaped);

}  // namespace tablesync
