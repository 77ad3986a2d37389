// Fitting a received table record to the columns the table really has.
#pragma once

#include <string>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/loose/loose.hpp"
#include "internal/tablesync/table.hpp"

namespace tablesync {

// The record reshaped to `columns` (the rows of kColumnQuery: column names in ascending order):
// schema "protected", the columns present both in the table and in the record numbered 0, 1, …
// in that order, and every row holding just those values in that order. Record columns the table
// lacks are dropped; table columns the record lacks are left to their defaults.
// Fails when a discovery row does not start with a text, and (rejecting the whole record) when a
// row has no value at a position the record names for a kept column.
errors::Result<Table> reshapeTable(const Table& received, const std::vector<loose::List>& columns);

}  // namespace tablesync
