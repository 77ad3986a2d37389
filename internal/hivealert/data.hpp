// Alert data as hives send it (base64-wrapped MessagePack) and the field records inside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/loose/loose.hpp"

namespace hivealert {

// `text` without every character other than A-Z, a-z, 0-9, "+", "/" and "=".
std::string cleanBase64(std::string_view text);

// The first MessagePack value in the base64 decoding of `text` (cleaned first), normalised as
// query values are. Text that is not base64 is unpacked as it is; text whose bytes hold no
// MessagePack value comes back as itself, a string. Never fails; base64-looking text that does
// not decode is reported on standard output.
loose::Value unpackData(std::string_view text);

// Field records ({"Key", "Type", "Integer", "String", "Interface"}) as a plain map: a single
// record gives its one entry, a list of them the union of their entries (later keys win, other
// elements are skipped). Nothing when `in` is neither a list nor a field record.
std::optional<loose::Map> fieldMap(const loose::Value& in);

}  // namespace hivealert
