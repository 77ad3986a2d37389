// The portal's pure steps, without I/O and with their own tests: phone numbers, query and path
// decoding, route matching and the login's answer body.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace portal {

// The country calling code of a region code ("US" -> 1, "GB" -> 44); 0 when unknown. Exact,
// case-sensitive match.
int countryCallingCode(std::string_view region);
// The phone number a query names: blanks, "(", ")" and "-" removed, then "+<code>" for a known
// region or "+1".
std::string normalisePhone(std::string_view phone, std::string_view country);

// The first value of `key` in a raw query, decoded as URL queries are ("+" is a blank); pairs that
// do not decode are skipped. Nothing when the key is absent.
std::optional<std::string> queryValue(std::string_view raw_query, std::string_view key);
// The path with percent escapes decoded; nothing when an escape is malformed.
std::optional<std::string> unescapePath(std::string_view path);
// The path in canonical form: one slash between segments, "." and ".." resolved, a trailing
// slash kept.
std::string cleanPath(std::string_view path);

// Where the route table sends a path and method.
struct Route {
  enum class Kind { exact, static_files, form, not_found, method_not_allowed, redirect };
  Kind kind = Kind::not_found;
  std::string param;  // static_files: the rest after "/static/"; form: the file segment;
                      // redirect: the location's path
  std::string allow;  // method_not_allowed: the Allow header
};
Route matchRoute(std::string_view method, std::string_view path,
                 const std::map<std::string, std::vector<std::string>>& exact_methods);

// The login's answer body: {"phone":…,"token":…,"response":…}, compact, keys in that order.
std::string portalAuthBody(std::string_view phone, std::string_view token,
                           std::string_view response);

}  // namespace portal
