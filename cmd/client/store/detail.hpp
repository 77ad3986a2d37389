// Helpers shared by the query files of the store.
#pragma once

#include <optional>
#include <string>

#include "internal/loose/loose.hpp"
#include "internal/uuid/uuid.hpp"

namespace store {
struct PagingStart;
}

namespace store::detail {

inline constexpr const char* kLogMsg = "Table Manager";

// Writes a paging's first state from the row of the CTE "coded" (id, sms_code) that assigned its
// code; its arguments follow the assignment's three ($4 on), appended by appendPagingStart.
extern const char* const kPagingInsert;
void appendPagingStart(loose::List& args, const PagingStart& state);

// The UUID in a value of 16 raw bytes (as queries return uuid columns); nothing otherwise.
inline std::optional<uuid::UUID> uuidOf(const loose::Value& v) {
  if (const auto* a = v.get_if<loose::Array16>()) return uuid::UUID{a->data};
  if (const auto* u = v.get_if<uuid::UUID>()) return *u;
  if (const auto* b = v.get_if<loose::Bytes>(); b != nullptr && b->data.size() == 16) {
    uuid::UUID id;
    for (std::size_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(b->data[i]);
    return id;
  }
  return std::nullopt;
}

// The text in a value; empty for anything else.
inline std::string textOf(const loose::Value& v) {
  const auto* s = v.get_if<std::string>();
  return s ? *s : std::string();
}

inline bool is16Bytes(const loose::Value& v) {
  if (v.is<loose::Array16>()) return true;
  const auto* b = v.get_if<loose::Bytes>();
  return b != nullptr && b->data.size() == 16;
}

}  // namespace store::detail
