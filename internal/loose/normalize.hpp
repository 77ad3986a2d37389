// Normalisation of the loose values that come out of queries and out of MessagePack decoding.
#pragma once

#include "internal/loose/loose.hpp"

namespace loose {

// Strings stay as they are; lists and string-keyed maps are rebuilt element by element; a
// 16-byte array becomes the UUID made of those bytes; every other value is returned unchanged.
loose::Value normalize(loose::Value v);

}  // namespace loose
