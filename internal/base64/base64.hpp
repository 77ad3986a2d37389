// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding), as the wire formats of the
// authorization handshake and the SSH key container use it.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"

namespace base64 {

// The base64 text of `bytes`, padded.
std::string encode(std::string_view bytes);

// Decodes padded base64; carriage returns and line feeds anywhere in the text are skipped.
// Fails with "illegal base64 data at input byte N" (N counts the text as given).
errors::Result<std::string> decode(std::string_view text);

}  // namespace base64
