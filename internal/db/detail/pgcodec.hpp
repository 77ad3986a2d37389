// Conversion between loose values and PostgreSQL's wire forms: column values received in binary
// format, and statement arguments as libpq sends them. Plain functions without I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"
#include "internal/loose/loose.hpp"

namespace db::detail {

using Oid = std::uint32_t;

// Type OIDs fixed by PostgreSQL's catalog.
namespace oid {
inline constexpr Oid kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21,
                     kInt4 = 23, kText = 25, kOid = 26, kJson = 114, kXml = 142, kFloat4 = 700,
                     kFloat8 = 701, kUnknown = 705, kBpchar = 1042, kVarchar = 1043,
                     kDate = 1082, kTimestamp = 1114, kTimestamptz = 1184, kNumeric = 1700,
                     kVoid = 2278, kUuid = 2950, kJsonb = 3802;
}

// Decodes one non-null column value received in binary format. Text types give text, bool a
// boolean, int2/int4/int8 signed integers of those widths, oid an unsigned 32-bit integer,
// float4/float8 floats, numeric a float, date/timestamp/timestamptz time values (UTC), uuid its 16
// raw bytes, bytea bytes, json/jsonb the decoded JSON value, void nothing, arrays lists (nested
// for several dimensions); any other type its raw binary bytes.
errors::Result<loose::Value> decodeBinary(Oid type, std::string_view data);

// One statement argument as libpq takes it: absent for SQL NULL; text form unless `binary`.
struct Param {
  std::optional<std::string> value;
  bool binary = false;
};

// Encodes one argument. Bytes go in binary form (raw bytes); everything else as text that the
// server converts to the parameter's type: numbers in plain decimal notation (never an exponent,
// so that integral values suit integer columns), booleans as true/false, UUIDs (and 16-byte
// arrays) canonically, times in RFC 3339 with the zone Z, lists as array literals, maps as JSON.
errors::Result<Param> encodeParam(const loose::Value& v);
// Every argument of a statement, in order; the first that cannot be encoded fails them all,
// named by its place ("argument $2: ...").
errors::Result<std::vector<Param>> encodeArgs(const loose::List& args);

// The array literal of a list: {"a","b\"c",NULL,1.5,{...}}; empty braces for an empty list.
errors::Result<std::string> arrayLiteral(const loose::List& list);

// A time in RFC 3339 with nanoseconds (trailing zeros dropped) and Z: 2024-03-07T14:05:09.5Z.
std::string formatTime(const loose::Time& t);

// Shortest decimal text that reads back as the same double, in plain notation.
std::string formatDouble(double d);

}  // namespace db::detail
