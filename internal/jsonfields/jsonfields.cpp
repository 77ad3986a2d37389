/*
 * Turns JSON text into values and copies an object's members into caller-owned variables. Each
 * builder call adds a key and a closure to a table, and `decode` later walks the JSON members,
 * picks a field for each and runs its closure. The closures hold references to the output
 * variables, so those must outlive every `decode` call on the table. A closure reports just the
 * type it wanted, and `decode` turns that into the full message. Decoding stops at the first
 * failure, and fields written before it keep their new values.
 */
#include "internal/jsonfields/jsonfields.hpp"

#include <cmath>
#include <limits>

namespace jsonfields {

namespace {

// Folds ASCII letters only, so bytes of other characters must match exactly.
bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The error of a field decoder names only the expected type; decode() adds record and key.
errors::Error expected(std::string_view want) { return errors::make(std::string(want)); }

}  // namespace

std::string_view kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::null:
      return "null";
    default:
      return "value";
  }
}

errors::Error type_error(const Json& got, std::string_view record, std::string_view key,
                         std::string_view want) {
  std::string text = "json: cannot unmarshal ";
  text.append(kind(got)).append(" into field ");
  if (!record.empty()) text.append(record).append(".");
  text.append(key).append(" of type ").append(want);
  return errors::make(std::move(text));
}

// Keys aren't checked for duplicates: when two fields share a key, `decode` uses the one added
// first.
Fields& Fields::custom(std::string key, FieldDecoder decode) {
  fields_.push_back(Field{std::move(key), std::move(decode)});
  return *this;
}

Fields& Fields::text(std::string key, std::string& out) {
  return custom(std::move(key), [&out](const Json& v) -> errors::Status {
    if (!v.is_string()) return expected("string");
    out = v.get<std::string>();
    return {};
  });
}

Fields& Fields::boolean(std::string key, bool& out) {
  return custom(std::move(key), [&out](const Json& v) -> errors::Status {
    if (!v.is_boolean()) return expected("bool");
    out = v.get<bool>();
    return {};
  });
}

Fields& Fields::integer(std::string key, std::int64_t& out) {
  return custom(std::move(key), [&out](const Json& v) -> errors::Status {
    if (v.is_number_integer()) {
      // Unsigned values also pass `is_number_integer`, so 9223372036854775808 is refused here
      // before the conversion could wrap it to a negative number.
      if (v.is_number_unsigned() &&
          v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return expected("int");
      }
      out = v.get<std::int64_t>();
      return {};
    }
    if (v.is_number_float()) {
      // 3.0 is a whole number written with a fraction; 3.5 is not an integer.
      double d = v.get<double>();
      // The bound lies just under 2^63 (about 9.223e18), which keeps the cast defined; it also
      // turns away infinity, and NaN fails the first comparison. So 1e3 gives 1000, while 9.21e18
      // is refused.
      if (std::trunc(d) == d && std::abs(d) < 9.2e18) {
        out = static_cast<std::int64_t>(d);
        return {};
      }
    }
    return expected("int");
  });
}

Fields& Fields::number(std::string key, double& out) {
  return custom(std::move(key), [&out](const Json& v) -> errors::Status {
    if (!v.is_number()) return expected("float64");
    out = v.get<double>();
    return {};
  });
}

Fields& Fields::text_list(std::string key, std::vector<std::string>& out) {
  return custom(std::move(key), [&out](const Json& v) -> errors::Status {
    if (!v.is_array()) return expected("[]string");
    // Collected aside, so a bad element leaves `out` untouched and success replaces its old
    // content.
    std::vector<std::string> items;
    items.reserve(v.size());
    for (const auto& item : v) {
      if (item.is_null()) {
        items.emplace_back();
        continue;
      }
      if (!item.is_string()) return expected("string");
      items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return {};
  });
}

Fields& Fields::text_map(std::string key, std::map<std::string, std::string>& out) {
  return custom(std::move(key), [&out](const Json& v) -> errors::Status {
    if (!v.is_object()) return expected("map[string]string");
    // Entries are merged into `out`: keys already there stay unless the object names them, and
    // those stored before a bad value remain.
    for (const auto& [k, item] : v.items()) {
      if (item.is_null()) {
        // Adds an empty text for a new key but leaves an existing entry's value alone.
        out[k];
        continue;
      }
      if (!item.is_string()) return expected("string");
      out[k] = item.get<std::string>();
    }
    return {};
  });
}

Fields& Fields::any_map(std::string key, std::map<std::string, Json>& out) {
  return custom(std::move(key), [&out](const Json& v) -> errors::Status {
    if (!v.is_object()) return expected("map[string]interface {}");
    for (const auto& [k, item] : v.items()) out[k] = numbers_as_doubles(item);
    return {};
  });
}

errors::Status Fields::decode(const Json& value, std::string_view record) const {
  // A null record succeeds and changes no field.
  if (value.is_null()) return {};
  if (!value.is_object()) {
    return errors::make("json: cannot unmarshal " + std::string(kind(value)) + " into " +
                        std::string(record));
  }
  for (const auto& [key, item] : value.items()) {
    const Field* match = nullptr;
    for (const auto& f : fields_) {
      if (f.key == key) {
        match = &f;
        break;
      }
      // Only the first case-insensitive match is remembered, and the search goes on for an exact
      // one. With fields "id" and "ID", key "ID" reaches the second, while "Id" goes to the first.
      if (match == nullptr && equal_fold(f.key, key)) match = &f;
    }
    if (match == nullptr || item.is_null()) continue;
    auto st = match->decode(item);
    if (!st.ok()) {
      const auto& inner = st.error().message;
      // Nested records report their own full path; plain fields get theirs here.
      if (inner.rfind("json: ", 0) == 0) return st;
      // Uses the field's registered spelling, not the input's: text for an integer field "age" in
      // record "User" gives "json: cannot unmarshal string into field User.age of type int".
      return type_error(item, record, match->key, inner);
    }
  }
  return {};
}

errors::Result<Json> parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return errors::make(e.what());
  }
}

// Rebuilds arrays and objects recursively. Integers beyond 2^53 can lose precision:
// 9007199254740993 becomes 9007199254740992.
Json numbers_as_doubles(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return Json(value.get<double>());
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& item : value) out.push_back(numbers_as_doubles(item));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (const auto& [k, item] : value.items()) out[k] = numbers_as_doubles(item);
      return out;
    }
    default:
      return value;
  }
}

}  // namespace jsonfields
