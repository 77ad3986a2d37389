/*
 * Decodes a table record from JSON by binding each key to a member of one Table. The handlers
 * built by fields() write through a reference, so the Table must outlive the returned Fields.
 * decodeTable keeps both local and returns the Table only when the whole decode succeeded. For a
 * wrong JSON type, a handler's error is just the name of the expected Go type.
 */
#include "internal/tablesync/table.hpp"

#include <openssl/evp.h>

namespace tablesync {

namespace {

// Standard base64 with padding, as Go decodes a []byte field.
errors::Result<std::string> decode_base64(const std::string& text) {
  if (text.size() % 4 != 0) return errors::make("illegal base64 data at input byte " + std::to_string(text.size()));
  // Every four characters yield three bytes, so this is the full size EVP_DecodeBlock may write.
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return errors::make("illegal base64 data");
  // EVP_DecodeBlock counts padding as decoded zero bytes. "QQ==" returns 3, and dropping two
  // leaves the single byte "A".
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

jsonfields::Fields fields(Table& t) {
  jsonfields::Fields f;
  f.custom("chksum",
           [&t](const jsonfields::Json& v) -> errors::Status {
             if (!v.is_string()) return errors::make("[]uint8");
             auto bytes = decode_base64(v.get<std::string>());
             if (!bytes.ok()) return bytes.error();
             t.Chksum = std::move(*bytes);
             return {};
           })
      .text("name", t.Name)
      .text("schema", t.Schema)
      .custom("columns",
              [&t](const jsonfields::Json& v) -> errors::Status {
                if (!v.is_object()) return errors::make("map[string]int");
                for (const auto& [k, pos] : v.items()) {
                  std::int64_t p = 0;
                  // Wrapping the position in a one-key object lets the integer field's own decoder
                  // check it, so positions follow the same rules as other integer fields.
                  jsonfields::Fields one;
                  one.integer("p", p);
                  auto st = one.decode(jsonfields::Json{{"p", pos}}, "Table.columns");
                  if (!st.ok()) return errors::make("int");
                  t.Columns[k] = p;
                }
                return {};
              })
      .custom("data", [&t](const jsonfields::Json& v) -> errors::Status {
        if (!v.is_array()) return errors::make("[][]interface {}");
        // Rows gather in a local and are moved in at the end, so a bad row leaves t.Data as it
        // was.
        std::vector<std::vector<jsonfields::Json>> rows;
        rows.reserve(v.size());
        for (const auto& row : v) {
          std::vector<jsonfields::Json> values;
          // A null row becomes an empty one and still holds its index; reshapeTable later rejects
          // it if any column is kept.
          if (row.is_null()) {
            rows.push_back(std::move(values));
            continue;
          }
          if (!row.is_array()) return errors::make("[]interface {}");
          values.reserve(row.size());
          for (const auto& cell : row) values.push_back(jsonfields::numbers_as_doubles(cell));
          rows.push_back(std::move(values));
        }
        t.Data = std::move(rows);
        return {};
      });
  return f;
}

errors::Result<Table> decodeTable(std::string_view payload) {
  auto j = jsonfields::parse(payload);
  if (!j.ok()) return j.error();
  Table t;
  auto st = fields(t).decode(*j, "Table");
  if (!st.ok()) return st.error();
  return t;
}

}  // namespace tablesync
