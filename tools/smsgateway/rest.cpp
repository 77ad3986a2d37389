#include "tools/smsgateway/rest.hpp"

#include <cctype>
#include <ctime>

namespace smsgateway::rest {

using nlohmann::json;

namespace {

constexpr std::string_view kAccounts = "/2010-04-01/Accounts/";

std::string more_info(int code) {
  return "https://www.twilio.com/docs/errors/" + std::to_string(code);
}

// The -1 for any other character lets decodeComponent leave a malformed escape as it stands.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string digits(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

}  // namespace

bool inService(std::string_view status) {
  std::string lower;
  for (char c : status)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower == "in-use" || lower == "active";
}

std::string decodeComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // "%2B" gives 2 × 16 + 11 = 43, a plus sign, which is not read again and so does not become
      // a blank. A cut-off or non-hex escape, as in "100%", goes to the branch below and is kept
      // as written.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::map<std::string, std::string> parseForm(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    // Pairs are split before decoding, so an escaped "&" or "=" stays part of its name or value.
    // "a=1&&b" gives a = "1" and b = "": the empty pair is skipped.
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string name = decodeComponent(pair.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : decodeComponent(pair.substr(eq + 1));
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

std::string Target::query(std::string_view name) const {
  auto form = parseForm(raw_query);
  auto it = form.find(std::string(name));
  return it == form.end() ? std::string() : it->second;
}

// Both parts are views into `target`, so the caller's string has to outlive the result.
Target parseTarget(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return Target{target, {}};
  return Target{target.substr(0, q), target.substr(q + 1)};
}

Route route(std::string_view method, std::string_view path) {
  Route r;
  if (!path.starts_with(kAccounts)) return r;
  std::string_view rest = path.substr(kAccounts.size());
  auto slash = rest.find('/');
  // A path that ends at the SID, or has an empty one, leaves account_sid empty; the gateway then
  // answers "not found" without asking for credentials.
  if (slash == std::string_view::npos || slash == 0) return r;
  r.account_sid = std::string(rest.substr(0, slash));
  rest = rest.substr(slash + 1);
  const bool get = method == "GET";
  if (rest == "IncomingPhoneNumbers.json") {
    r.kind = get ? Route::list_numbers : Route::method_not_allowed;
  } else if (rest == "Messages.json") {
    r.kind = method == "POST" ? Route::create_message : Route::method_not_allowed;
  } else if (rest.starts_with("Messages/") && rest.ends_with(".json")) {
    // 9 is the length of "Messages/" and 5 that of ".json": "Messages/SM12.json" has 18
    // characters, which leaves the 4 of "SM12". A further slash in the SID part leaves the kind
    // unknown.
    std::string_view sid = rest.substr(9, rest.size() - 9 - 5);
    if (!sid.empty() && sid.find('/') == std::string_view::npos) {
      r.kind = get ? Route::fetch_message : Route::method_not_allowed;
      r.message_sid = std::string(sid);
    }
  }
  return r;
}

bool samePhoneNumber(std::string_view filter, std::string_view number) {
  std::string d = digits(filter);
  // A filter without digits matches nothing, not even a number that has none either.
  return !d.empty() && d == digits(number);
}

bool isPhoneNumber(std::string_view text) {
  if (text.size() < 9 || text.size() > 16 || text.front() != '+') return false;
  // One character is the plus, so all the others must be digits: "+1 5550100" has 10 characters
  // but only 8 digits and is refused.
  return digits(text).size() == text.size() - 1;
}

json errorJson(const Failure& f) {
  return {{"code", f.code},
          {"message", f.message},
          {"more_info", more_info(f.code)},
          {"status", f.status}};
}

Failure unauthenticated() { return {401, 20003, "Authenticate"}; }

Failure notFound(std::string_view path) {
  return {404, 20404, "The requested resource " + std::string(path) + " was not found"};
}

Failure methodNotAllowed(std::string_view method) {
  return {405, 20004, "Method not allowed: " + std::string(method)};
}

Failure faultFailure(int status) {
  switch (status) {
    case 400:
      return {400, 21610, "Attempt to send to unsubscribed recipient"};
    case 429:
      return tooManyRequests();
    case 503:
      return {503, 20503, "Service Unavailable"};
    default:
      return {status, 20500, "Internal Server Error"};
  }
}

Failure tooManyRequests() { return {429, 20429, "Too Many Requests"}; }

// The form is not const because operator[] adds an empty entry for a missing name, so absent and
// empty fields are refused alike. The references below survive those insertions, since std::map
// does not move its nodes.
std::optional<Failure> checkCreate(std::map<std::string, std::string>& form,
                                   const std::vector<Number>& numbers) {
  const std::string& to = form["To"];
  const std::string& from = form["From"];
  if (to.empty()) return Failure{400, 21604, "A 'To' phone number is required."};
  if (!isPhoneNumber(to))
    return Failure{400, 21211, "The 'To' number " + to + " is not a valid phone number."};
  if (from.empty()) return Failure{400, 21603, "The 'From' phone number is required."};
  if (!isPhoneNumber(from)) {
    return Failure{400, 21212,
                   "The 'From' number " + from +
                       " is not a valid phone number, shortcode, or alphanumeric sender ID."};
  }
  bool owned = false;
  for (const auto& n : numbers) {
    // The text must match exactly, plus sign included. A number that is owned but not in service
    // is refused with the same error as a foreign one.
    owned = owned || (n.phone_number == from && inService(n.status));
  }
  if (!owned) {
    return Failure{
        400, 21606,
        "The From phone number " + from +
            " is not a valid, SMS-capable inbound phone number or short code for your account."};
  }
  if (form["Body"].empty()) return Failure{400, 21602, "Message body is required."};
  return std::nullopt;
}

std::string rfc2822(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  // Broken down in UTC, because the "+0000" in the format is fixed text.
  gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return std::string(buf, n);
}

json numberJson(const std::string& account_sid, const Number& number) {
  const std::string date = "Mon, 16 Aug 2010 23:00:23 +0000";
  return {{"account_sid", account_sid},
          {"address_requirements", "none"},
          {"api_version", "2010-04-01"},
          {"beta", false},
          {"capabilities", {{"voice", true}, {"sms", true}, {"mms", true}, {"fax", false}}},
          {"date_created", date},
          {"date_updated", date},
          {"friendly_name", number.phone_number},
          {"phone_number", number.phone_number},
          {"sid", number.sid},
          {"sms_method", "POST"},
          {"sms_url", ""},
          {"status", number.status},
          {"uri",
           "/2010-04-01/Accounts/" + account_sid + "/IncomingPhoneNumbers/" + number.sid + ".json"},
          {"voice_method", "POST"},
          {"voice_url", ""}};
}

json numberPageJson(const std::string& path, const std::string& target, json list) {
  // The index of the last entry, taken before the list is moved below: three numbers give 2, and
  // an empty list gives 0 rather than -1.
  auto end = list.empty() ? 0 : static_cast<int>(list.size()) - 1;
  return {{"end", end},
          {"first_page_uri", path + "?PageSize=50&Page=0"},
          {"incoming_phone_numbers", std::move(list)},
          {"next_page_uri", nullptr},
          {"page", 0},
          {"page_size", 50},
          {"previous_page_uri", nullptr},
          {"start", 0},
          {"uri", target}};
}

json messageJson(const Message& m) {
  std::string uri = "/2010-04-01/Accounts/" + m.account + "/Messages/" + m.sid;
  return {{"account_sid", m.account},
          {"api_version", "2010-04-01"},
          {"body", m.body},
          {"date_created", rfc2822(m.at)},
          {"date_sent", m.sent ? json(rfc2822(*m.sent)) : json(nullptr)},
          {"date_updated", rfc2822(m.updated)},
          {"direction", m.direction},
          {"error_code", m.error_code != 0 ? json(m.error_code) : json(nullptr)},
          {"error_message", m.error_code != 0 ? json(m.error_message) : json(nullptr)},
          {"from", m.from},
          {"messaging_service_sid", nullptr},
          {"num_media", "0"},
          {"num_segments", "1"},
          {"price", nullptr},
          {"price_unit", "USD"},
          {"sid", m.sid},
          {"status", m.status},
          {"subresource_uris", {{"media", uri + "/Media.json"}}},
          {"to", m.to},
          {"uri", uri + ".json"}};
}

}  // namespace smsgateway::rest
