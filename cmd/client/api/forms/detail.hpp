// Shared by the form handlers' sources; not part of the component's interface.
#pragma once

#include <string_view>

namespace clientapi::detail {

// One trace on standard output, written at once and flushed.
void printOut(std::string_view text);

}  // namespace clientapi::detail
