/*
 * Recursively turns 16-byte arrays into UUIDs, at whatever depth of lists and maps.
 */
#include "internal/loose/normalize.hpp"

#include <utility>

namespace loose {

loose::Value normalize(loose::Value v) {
  if (auto* list = v.get_if<loose::List>()) {
    for (auto& e : *list) e = normalize(std::move(e));
  } else if (auto* map = v.get_if<loose::Map>()) {
    // Keys stay untouched; mapped values are moved out and back.
    for (auto& [key, e] : *map) e = normalize(std::move(e));
  } else if (auto* array = v.get_if<loose::Array16>()) {
    return uuid::UUID{array->data};
  }
  return v;
}

}  // namespace loose
