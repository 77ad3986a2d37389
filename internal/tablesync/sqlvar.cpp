/*
 * Decides whether a value keeps its row out of an insert and converts values into statement
 * arguments. SqlVar calls itself for array elements, whereas an object leaves as one JSON text
 * after plainNumbers has cleaned its numbers at every depth.
 */
#include "internal/tablesync/sqlvar.hpp"

#include <cmath>
#include <cstdint>

namespace tablesync {

namespace {

// JSON numbers of a record arrive as doubles; an integral one is written back without a fraction
// (1, not 1.0), as the sender wrote it.
jsonfields::Json plainNumbers(const jsonfields::Json& v) {
  using Json = jsonfields::Json;
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Infinity passes the trunc test but fails the size limit, and NaN fails the first comparison,
    // so neither reaches the cast.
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
  // Nested arrays are not searched: [1, null] counts as null, but [[null]] does not, and SqlVar
  // then binds its inner null as loose::Null.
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
      return plainNumbers(value).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace tablesync
