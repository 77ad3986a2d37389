// Statements of table synchronisation and the values they bind, built as plain functions without
// I/O. Rows are inserted with bound parameters, so a value reaches its column byte for byte and no
// value can change the statement.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"
#include "internal/jsonfields/jsonfields.hpp"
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

// True when the value is null, or an array holding a null (one level deep): such rows are left
// out of the insert.
bool Nullfound(const jsonfields::Json& value);

// The argument bound for one value of a row: null, boolean, number (a double, written without
// exponent so that integral values suit integer columns), text, or an array as a list (nested
// arrays as nested lists, an empty array as an empty list). An object is bound as its JSON text.
loose::Value SqlVar(const jsonfields::Json& value);

}  // namespace tablesync
