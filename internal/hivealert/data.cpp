/*
 * Unpacks the data of an alert and flattens the field records in it. The text is stripped to
 * base64 characters, decoded if its shape fits, and read as MessagePack; each failing step falls
 * back to the text as it came. Field records are maps with five known keys, of which the numeric
 * type selects the one that holds the value.
 */
#include "internal/hivealert/data.hpp"

#include <array>

#include "internal/base64/base64.hpp"
#include "internal/errors/errors.hpp"
#include "internal/logging/logging.hpp"
#include "internal/loose/normalize.hpp"
#include "internal/msgpack/msgpack.hpp"

namespace hivealert {

namespace {

// The value 0 to 63 of a base64 digit, or -1 for other characters. Padding also gives -1, which is
// why is_base64_char names it separately.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_base64_char(char c) { return base64_value(c) >= 0 || c == '='; }

// "^[A-Za-z0-9+/]*={0,2}$" with a length that is a multiple of 4.
bool looks_like_base64(std::string_view s) {
  if (s.size() % 4 != 0) return false;
  auto body = s;
  // At most two padding characters are removed; a third, or one in the middle, stays in the body
  // and fails the digit test.
  for (int i = 0; i < 2 && !body.empty() && body.back() == '='; ++i) body.remove_suffix(1);
  for (char c : body) {
    if (base64_value(c) < 0) return false;
  }
  return true;
}

bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 5> kFieldRecordKeys = {"Key", "Type", "Integer", "String",
                                                              "Interface"};

// Each of the five names must occur exactly once regardless of letter case, so a map with both
// "Key" and "key" is refused. Additional keys do no harm.
bool is_field_record(const loose::Map& m) {
  for (auto name : kFieldRecordKeys) {
    int seen = 0;
    for (const auto& [key, value] : m) seen += equal_fold(key, name) ? 1 : 0;
    if (seen != 1) return false;
  }
  return true;
}

bool is_sized_integer(const loose::Value& v) {
  return v.is_integer() && !v.is<loose::Int>() && !v.is<loose::Uint>();
}

std::optional<loose::Map> field_record_entry(const loose::Map& m) {
  if (!is_field_record(m)) return std::nullopt;
  auto type = m.find("Type");
  if (type == m.end() || !is_sized_integer(type->second)) return std::nullopt;
  std::string_view chosen = "Interface";
  switch (type->second.as_int64()) {
    case 11:
      chosen = "Integer";
      break;
    case 15:
      chosen = "String";
      break;
    default:
      break;
  }
  auto key = m.find("Key");
  if (key == m.end() || !key->second.is<std::string>()) return std::nullopt;
  auto value = m.find(chosen);
  loose::Map out;
  out.emplace(*key->second.get_if<std::string>(),
              value == m.end() ? loose::Value() : value->second);
  return out;
}

}  // namespace

std::string cleanBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_base64_char(c)) out.push_back(c);
  }
  return out;
}

loose::Value unpackData(std::string_view text) {
  const std::string cleaned = cleanBase64(text);
  // Starts as the uncleaned text, which is what gets unpacked when the base64 path is not taken or
  // fails.
  std::string bytes(text);
  if (looks_like_base64(cleaned)) {
    auto decoded = base64::decode(cleaned);
    if (decoded) {
      bytes = std::move(*decoded);
    } else {
      std::string line = "Data matches b64 but ...\n" + std::string(text) +
                         "\n can't be decoded:\nerror: " + decoded.error().message + "\n";
      logging::print_escaped(line);
    }
  }
  auto unpacked = msgpack::decode(bytes);
  // Gives back the original text, not the decoded bytes, even when the base64 decoding worked.
  if (!unpacked) return std::string(text);
  return loose::normalize(std::move(unpacked->value));
}

std::optional<loose::Map> fieldMap(const loose::Value& in) {
  if (auto* m = in.get_if<loose::Map>()) return field_record_entry(*m);
  auto* list = in.get_if<loose::List>();
  if (list == nullptr) return std::nullopt;
  loose::Map out;
  for (const auto& element : *list) {
    auto* m = element.get_if<loose::Map>();
    if (m == nullptr) continue;
    auto entry = field_record_entry(*m);
    if (!entry) continue;
    for (auto& [key, value] : *entry) out.insert_or_assign(key, std::move(value));
  }
  // A list without a single field record gives an empty map, unlike a non-record map, which gives
  // nothing.
  return out;
}

}  // namespace hivealert
