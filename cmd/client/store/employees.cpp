/*
 * Converts an employee record to JSON text and back, using the same keys in both directions.
 * Writing builds an ordered object, while reading parses the text, fills the ordinary keys through
 * a field table, and then handles the id by itself. The first failure ends the reading and is
 * returned in place of a record.
 */
#include "cmd/client/store/employees.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "cmd/client/store/hivetime.hpp"
#include "internal/hivealert/alert.hpp"
#include "internal/jsonfields/jsonfields.hpp"

namespace store {

std::string toJSON(const AlertedEmployees& e) {
  nlohmann::ordered_json j;
  j["id"] = e.Id.str();
  j["last_name"] = e.LastName;
  j["first_name"] = e.FirstName;
  j["country_code"] = e.CountryCode;
  j["phone"] = e.Phone;
  j["sms_delivery"] = e.SMSDelivery;
  j["active"] = e.Active;
  j["can_ack"] = e.CanAck;
  j["auth_token"] = e.AuthToken;
  j["last_auth_time"] = rfc3339Nano(e.LastAuthTime);
  j["initialized"] = e.Initalized;
  // With the replace handler, invalid UTF-8 in a name becomes the replacement character; the
  // default handler would throw. The -1 keeps the output on one line.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

errors::Result<AlertedEmployees> employeeFromJSON(std::string_view text) {
  auto doc = jsonfields::parse(text);
  if (!doc) return doc.error();
  AlertedEmployees e;
  std::optional<std::string> id;
  // Keeps the time parser's own error so that it can be returned in place of whatever decode
  // reports.
  std::optional<errors::Error> timeError;
  jsonfields::Fields f;
  f.text("last_name", e.LastName)
      .text("first_name", e.FirstName)
      .text("country_code", e.CountryCode)
      .text("phone", e.Phone)
      .boolean("sms_delivery", e.SMSDelivery)
      .boolean("active", e.Active)
      .boolean("can_ack", e.CanAck)
      .text("auth_token", e.AuthToken)
      .custom("last_auth_time",
              [&e, &timeError](const jsonfields::Json& v) -> errors::Status {
                if (!v.is_string()) return errors::make("time.Time");
                auto t = hivealert::parseRFC3339(v.get_ref<const std::string&>());
                if (!t) {
                  timeError = t.error();
                  return t.error();
                }
                e.LastAuthTime = *t;
                return {};
              })
      .boolean("initialized", e.Initalized);
  if (auto st = f.decode(*doc, "tablemanager.AlertedEmployees"); !st) {
    return timeError ? *timeError : st.error();
  }
  // The id is read apart from the table: it is required, and only as text.
  if (doc->is_object()) {
    // An exact "id" wins over the same key in another letter case.
    const jsonfields::Json* value = nullptr;
    // The first key that matches in any case is held until an exact one turns up: with "ID" and
    // then "id", the second replaces the first and ends the loop.
    for (const auto& [key, item] : doc->items()) {
      bool exact = key == "id";
      if (exact || (value == nullptr && key.size() == 2 && (key[0] == 'i' || key[0] == 'I') &&
                    (key[1] == 'd' || key[1] == 'D'))) {
        value = &item;
        if (exact) break;
      }
    }
    // A null id counts as absent and reaches the UUID parser as empty text, while a number or
    // other type is rejected here.
    if (value != nullptr && !value->is_null()) {
      if (!value->is_string()) return jsonfields::type_error(*value, "", "id", "string");
      id = value->get<std::string>();
    }
  }
  auto parsed = uuid::parse(id.value_or(""));
  if (!parsed) return parsed.error();
  e.Id = *parsed;
  return e;
}

}  // namespace store
