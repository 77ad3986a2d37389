// The alert store's queries: everything the alert manager, the SMS manager, the roster watcher and
// the portal ask of the alerts database. Every statement goes through a SqlRunner (the table
// manager) with the statement time-out of the settings and binds its arguments.
//
// Every operation is a coroutine on the event loop. It completes when its statements have
// completed or timed out; the store holds no state between calls except the lock that serialises
// acknowledgement-code assignment. Operations that report no error log their failures (message
// "Table Manager" unless stated) and return their empty result.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/client/managers/tablemanager/store/employees.hpp"
#include "cmd/client/managers/tablemanager/store/sqlrunner.hpp"
#include "internal/libAlert/alert.hpp"
#include "internal/logging/logging.hpp"

namespace tablemanager {

struct StoreSettings {
  std::chrono::milliseconds statement_timeout{10000};
  // Draws one candidate acknowledgement code.
  std::function<std::string()> draw_code;
  int code_attempts = 10;
  // The current time (acknowledgement times, portal logins).
  std::function<loose::Time()> now;
};

// What GetAlertAckFromSMS reports; a nil Alert means the code is unknown.
struct AckState {
  bool Ack = false;
  std::string When;  // "2024-03-07 14:05:09 CST"
  uuid::UUID Alert;
  uuid::UUID User;
  bool operator==(const AckState&) const = default;
};

// The answer of SetAckedAlerts.
struct HttpAnswer {
  int status = 0;
  std::string body;
};

// The statement AckAlert runs and its arguments (numbered as they are appended).
struct Statement {
  std::string text;
  loose::List args;
};
Statement ackAlertStatement(const std::vector<std::string>& comments, uuid::UUID user,
                            uuid::UUID alert, loose::Time now);

class AlertStore {
 public:
  // `runner` and `log` must outlive the store.
  AlertStore(SqlRunner& runner, const logging::Logger& log, StoreSettings settings = {});
  AlertStore(const AlertStore&) = delete;
  AlertStore& operator=(const AlertStore&) = delete;

  // --- alerts -----------------------------------------------------------------------------
  // Stores the alert; "add alert insert command: %v".
  task::Task<errors::Status> AddAlert(libAlert::Alert al);
  // Turns an error code (per-hive active override first, then the general table) or a topic name
  // into a level; the result never carries IsRepeated.
  task::Task<errors::Result<libAlert::Alert>> ReconfigureAlert(libAlert::Alert al);
  // Unacknowledged alerts of the same hive with the same message received after Timestamp - window.
  task::Task<std::vector<libAlert::Alert>> GetRepeatedAlerts(libAlert::Alert al,
                                                             std::chrono::nanoseconds window);
  task::Task<errors::Result<std::vector<AlertedEmployees>>> GetAlertedEmployees(libAlert::Alert al);
  task::Task<std::string> GetHiveName(uuid::UUID hive);
  // The time in the hive's zone: long form; short form in UTC when the zone is unknown; long form
  // in UTC when the hive has no zone.
  task::Task<std::string> GetHiveTime(loose::Time t, uuid::UUID hive);
  task::Task<bool> IsAlertSMS(std::string level);
  // A six-digit code that no other unacknowledged alert holds, stored on the alert; empty on
  // failure. Concurrent calls are serialised, so two calls never hand out the same code.
  task::Task<std::string> SetAlertCode(uuid::UUID alert);
  // The most recently received alert holding the code.
  task::Task<AckState> GetAlertAckFromSMS(std::string code);
  task::Task<std::string> GetAckComment(uuid::UUID alert);
  task::Task<> AppendComment(std::string comment, uuid::UUID alert);
  // Marks the alert acknowledged now, by `user` unless nil, replacing its comments by the given
  // ones joined with blanks (none: comments kept); "table manager ack alert: %v".
  task::Task<errors::Status> AckAlert(std::vector<std::string> comments, uuid::UUID user,
                                      uuid::UUID alert);
  task::Task<std::vector<uuid::UUID>> GetUnackedSMS();

  // --- employees --------------------------------------------------------------------------
  task::Task<std::vector<AlertedEmployees>> GetEmployees();
  task::Task<errors::Status> SetEmpInitialized(uuid::UUID employee);
  task::Task<errors::Status> SetEmpActive(bool active, uuid::UUID employee);
  // The employee whose country code followed by phone equals `number` exactly; nil if none.
  task::Task<uuid::UUID> GetEmployeeFromPhone(std::string number);
  struct EmployeeInfo {
    std::string Name;   // "Last, First"
    std::string Phone;  // country code followed by phone
  };
  task::Task<EmployeeInfo> GetEmployeeInfo(uuid::UUID employee);
  task::Task<bool> EmployeeCanAck(uuid::UUID employee);

  // --- portal -----------------------------------------------------------------------------
  task::Task<errors::Status> SetAuthToken(std::string token, uuid::UUID employee);
  task::Task<errors::Status> SetAuthTime(uuid::UUID employee);
  // True while the last login or keep-alive is less than `window` ago.
  task::Task<bool> IsAuthValid(std::chrono::nanoseconds window, uuid::UUID employee);
  // The employee holding the token; nil if none. The token never reaches the log.
  task::Task<uuid::UUID> GetIDFromAuthToken(std::string token);
  // The document of the unacknowledged alerts of the last month on the employee's hives and
  // topics; nothing when the employee's topic map is empty or a query failed.
  task::Task<std::optional<std::string>> GetUnackedAlertsJSON(uuid::UUID employee);
  // Applies a posted acknowledgement request; 200 with the per-alert results, 400 for a body that
  // does not decode.
  task::Task<HttpAnswer> SetAckedAlerts(std::string body, uuid::UUID employee);
  task::Task<std::vector<std::string>> GetAvailableRoles();
  task::Task<std::vector<std::string>> GetRoleTopics(std::string title);
  task::Task<bool> GetCanAck(std::string title);
  task::Task<std::vector<std::string>> GetAvailableHives();
  task::Task<std::vector<std::string>> GetAvailableLocations();

 private:
  task::Task<errors::Result<dbHandler::Rows>> query(std::string_view q, loose::List args);
  task::Task<errors::Status> exec(std::string_view stmt, loose::List args);
  task::Task<std::vector<std::string>> textList(std::string q, loose::List args, const char* key);
  task::Task<std::string> assignCode(uuid::UUID alert);

  SqlRunner& runner_;
  const logging::Logger& log_;
  StoreSettings settings_;
  // Serialises SetAlertCode: a token in this one-place queue is the lock.
  task::Queue<bool> code_lock_{1};
};

}  // namespace tablemanager
