// The gateway's REST interface without I/O: targets and forms, the routes, the checks of a new
// message, and the JSON of resources and error answers as the public gateway writes them.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/smsgateway/smsgateway.hpp"

namespace smsgateway::rest {

// Percent-decoding of a query or form value; "+" is a blank.
std::string decodeComponent(std::string_view text);
// name=value pairs joined by "&", decoded; the first value of a name wins.
std::map<std::string, std::string> parseForm(std::string_view text);

struct Target {
  std::string_view path;
  std::string_view raw_query;                                    // after "?", undecoded
  [[nodiscard]] std::string query(std::string_view name) const;  // decoded; empty when absent
};
Target parseTarget(std::string_view target);

struct Route {
  enum Kind {
    unknown,
    list_numbers,
    create_message,
    fetch_message,
    method_not_allowed
  } kind = unknown;
  std::string account_sid;  // set for every route under /2010-04-01/Accounts/{Sid}/
  std::string message_sid;
};
Route route(std::string_view method, std::string_view path);

// Equal when both name the same digits: a "+" sent unencoded in a query arrives as a blank.
bool samePhoneNumber(std::string_view filter, std::string_view number);
// "in-use" or "active" in any letter case.
bool inService(std::string_view status);
// "+" and 8 to 15 digits.
bool isPhoneNumber(std::string_view text);

struct Failure {
  int status = 400;
  int code = 0;
  std::string message;
};
nlohmann::json errorJson(const Failure& f);
Failure unauthenticated();
Failure notFound(std::string_view path);
Failure methodNotAllowed(std::string_view method);
Failure faultFailure(int status);  // an answer forced by Faults
Failure tooManyRequests();         // beyond the concurrency limit
// The first reason why the gateway refuses this new message of an account owning `numbers`.
std::optional<Failure> checkCreate(std::map<std::string, std::string>& form,
                                   const std::vector<Number>& numbers);

std::string rfc2822(std::chrono::system_clock::time_point at);
nlohmann::json numberJson(const std::string& account_sid, const Number& number);
nlohmann::json numberPageJson(const std::string& path, const std::string& target,
                              nlohmann::json list);
// The message resource with the delivery fields the message carries.
nlohmann::json messageJson(const Message& m);

}  // namespace smsgateway::rest
