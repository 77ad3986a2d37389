// Decoding of JSON objects into records by a table of fields: keys are matched to fields without
// regard to letter case (an exact match wins), unknown keys are ignored, a missing key or a null
// leaves the field as it is, and a value of the wrong JSON type fails the whole decoding.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"

namespace jsonfields {

using Json = nlohmann::json;

// Decodes one field's value; the error names what was expected.
using FieldDecoder = std::function<errors::Status(const Json&)>;

class Fields {
 public:
  Fields& text(std::string key, std::string& out);
  Fields& boolean(std::string key, bool& out);
  Fields& integer(std::string key, std::int64_t& out);
  Fields& number(std::string key, double& out);
  Fields& text_list(std::string key, std::vector<std::string>& out);
  // An object of text values; its keys are kept exactly as written.
  Fields& text_map(std::string key, std::map<std::string, std::string>& out);
  // An object of any values; numbers anywhere inside become doubles.
  Fields& any_map(std::string key, std::map<std::string, Json>& out);
  // Any other form: the decoder gets the raw value (never null).
  Fields& custom(std::string key, FieldDecoder decode);

  // Decodes `value`, which must be an object. `record` names the record in error texts.
  errors::Status decode(const Json& value, std::string_view record) const;

 private:
  struct Field {
    std::string key;
    FieldDecoder decode;
  };
  std::vector<Field> fields_;
};

// Parses text as JSON; the error carries the parser's message.
errors::Result<Json> parse(std::string_view text);

// Every number inside `value` as a double (JSON numbers decoded into loosely typed values).
Json numbers_as_doubles(const Json& value);

// "json: cannot unmarshal <kind> into field <record>.<key> of type <want>"
errors::Error type_error(const Json& got, std::string_view record, std::string_view key,
                         std::string_view want);
// The JSON kind of a value as errors name it: "string", "number", "object", "array", "bool".
std::string_view kind(const Json& value);

}  // namespace jsonfields
