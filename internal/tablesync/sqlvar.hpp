// Values of synchronised tables as statement arguments. Rows are inserted with bound parameters,
// so a value reaches its column byte for byte and no value can change the statement.
#pragma once

#include "internal/jsonfields/jsonfields.hpp"
#include "internal/loose/loose.hpp"

namespace tablesync {

// True when the value is null, or an array holding a null (one level deep): such rows are left
// out of the insert.
bool Nullfound(const jsonfields::Json& value);

// The argument bound for one value of a row: null, boolean, number (a double, written without
// exponent so that integral values suit integer columns), text, or an array as a list (nested
// arrays as nested lists, an empty array as an empty list). An object is bound as its JSON text.
loose::Value SqlVar(const jsonfields::Json& value);

}  // namespace tablesync
