/*
 * Turns 16-byte arrays into uuid::UUID values, rewriting lists and maps in place to any depth; map
 * keys and other values stay as they are.
 */
#include "internal/dbHandler/dbMethods/dbConvert.hpp"

#include <utility>

namespace dbMethods {

loose::Value DBInterfaceConvert(loose::Value v) {
  if (auto* list = v.get_if<loose::List>()) {
    for (auto& e : *list) e = DBInterfaceConvert(std::move(e));
  } else if (auto* map = v.get_if<loose::Map>()) {
    for (auto& [key, e] : *map) e = DBInterfaceConvert(std::move(e));
  } else if (auto* array = v.get_if<loose::Array16>()) {
    return uuid::UUID{array->data};
  }
  return v;
}

}  // namespace dbMethods
