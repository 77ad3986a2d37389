// The employee record that the alert store hands out, and its JSON form.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "internal/errors/errors.hpp"
#include "internal/loose/loose.hpp"
#include "internal/loose/record.hpp"
#include "internal/uuid/uuid.hpp"

namespace store {

struct AlertedEmployees {
  uuid::UUID Id;
  std::string LastName;
  std::string FirstName;
  std::string CountryCode;
  std::string Phone;  // CountryCode followed by Phone is the number SMS go to and come from
  bool SMSDelivery = false;  // filled only by GetAlertedEmployees
  bool Active = false;
  bool CanAck = false;
  std::string AuthToken;       // filled only by GetEmployees
  loose::Time LastAuthTime{};  // filled only by GetEmployees
  bool Initalized = false;

  bool operator==(const AlertedEmployees&) const = default;

  static constexpr std::string_view kRecordName = "tablemanager.AlertedEmployees";  // as error texts name it
  static constexpr auto fields() {
    using loose::field;
    using E = AlertedEmployees;
    return std::tuple{field("Id", &E::Id, "id"),
                      field("LastName", &E::LastName, "last_name"),
                      field("FirstName", &E::FirstName, "first_name"),
                      field("CountryCode", &E::CountryCode, "country_code"),
                      field("Phone", &E::Phone, "phone"),
                      field("SMSDelivery", &E::SMSDelivery, "sms_delivery"),
                      field("Active", &E::Active, "active"),
                      field("CanAck", &E::CanAck, "can_ack"),
                      field("AuthToken", &E::AuthToken, "auth_token"),
                      field("LastAuthTime", &E::LastAuthTime, "last_auth_time"),
                      field("Initalized", &E::Initalized, "initialized")};
  }
};

// One object: "id" first (canonical text), then the other keys in field order; the time in
// RFC 3339 with as many fraction digits as needed.
std::string toJSON(const AlertedEmployees& e);
// "id" must be present and parse as a UUID (else the parser's error); every other key is
// optional and matched without regard to letter case; unknown keys are ignored.
errors::Result<AlertedEmployees> employeeFromJSON(std::string_view text);

}  // namespace store
