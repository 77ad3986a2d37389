/*
 * Decodes the configuration document in one pass: the text is parsed, each top-level key is bound
 * to a member of the document, and nested records are decoded by the field bindings of their own
 * types. The first failure discards the whole document.
 */
#include "internal/configdoc/configdoc.hpp"

namespace configdoc {

namespace {

// Holds r by reference, so the record must outlive the returned decoder. The unqualified fields
// call picks the overload belonging to the record's type.
template <class Record>
jsonfields::FieldDecoder nested(Record& r, std::string record) {
  return [&r, record = std::move(record)](const jsonfields::Json& v) -> errors::Status {
    if (!v.is_object()) return jsonfields::type_error(v, "AuthChallengeResponseBody", record, "object");
    return fields(r).decode(v, record);
  };
}

}  // namespace

errors::Result<Document> decode(std::string_view body) {
  auto j = jsonfields::parse(body);
  // The parser's own error quotes the text it stopped in, which may be a password.
  if (!j.ok()) return errors::make("the configuration document is not JSON");
  Document doc;
  jsonfields::Fields f;
  f.text("result", doc.Result)
      .custom("alert_mqtt_client", nested(doc.AlertClient, "alert_mqtt_client"))
      .custom("pg_default_db", nested(doc.DefaultDB, "pg_default_db"))
      .custom("pg_alerts_db", nested(doc.AlertsDB, "pg_alerts_db"))
      .custom("tables",
              [&doc](const jsonfields::Json& v) -> errors::Status {
                if (!v.is_object()) return jsonfields::type_error(v, "AuthChallengeResponseBody", "tables", "object");
                for (const auto& [key, item] : v.items()) {
                  tablesync::Table t;
                  // A null entry skips decoding but is still stored under its key, as a default
                  // Table.
                  if (!item.is_null()) {
                    if (!item.is_object()) return jsonfields::type_error(item, "tables", key, "Table");
                    // The key goes into the record name, so an entry "a" is decoded as "tables.a".
                    auto st = tablesync::fields(t).decode(item, "tables." + key);
                    if (!st.ok()) return st;
                  }
                  doc.Tables[key] = std::move(t);
                }
                return {};
              })
      .custom("sms_client", nested(doc.SMS, "sms_client"))
      .text_list("auth_domains", doc.AuthDomains);
  auto st = f.decode(*j, "AuthChallengeResponseBody");
  if (!st.ok()) return st.error();
  return doc;
}

}  // namespace configdoc
