// The phone page, phone_page.html built into the program.
#pragma once

#include <string_view>

namespace smsgateway {

extern const std::string_view kPhonePage;

}  // namespace smsgateway
