// The roster watcher of the alert manager: keeps the employees' SMS state in step with the
// employee table and with the keywords employees send.
//
// Every poll period it reads the whole employee table, remembers each record under its number
// (country code followed by phone, the form replies carry in From) and welcomes, with one SMS,
// every employee who is active and not yet initialized. The initialized flag is set before the
// welcome is sent, so an employee is welcomed at most once and a failed send is not repeated.
// The welcomes go out one after another in a task of their own (each send takes a second or
// more), so that a poll with many new employees never keeps a keyword waiting.
//
// Between polls it takes the keyword replies of the SMS manager's control queue: STOP or QUIT
// makes an active employee inactive, START or RESUME makes an inactive one active (and
// initialized, without a welcome). The state compared against is the one of the latest poll;
// replies from numbers of no employee are ignored, and no reply is ever answered. Every keyword
// is followed at once by a poll.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "cmd/client/sms/sms.hpp"
#include "cmd/client/store/employees.hpp"
#include "cmd/client/store/store.hpp"
#include "internal/logging/logging.hpp"
#include "internal/task/task.hpp"

namespace alerts {

// The message of every record of the alert manager.
inline constexpr const char* kLogMsg = "Alert Manager";
// The one SMS an employee receives on joining the roster.
inline constexpr const char* kWelcomeText =
    "Welcome to the Corvanta Alerts System.  \n\tReply QUIT or STOP to cease alert message "
    "delivery.";

struct RosterSettings {
  // The time between the end of one poll of the employee table and the start of the next.
  std::chrono::milliseconds poll_period{2000};
};

// The number an employee's texts go to and come from.
std::string rosterKey(const store::AlertedEmployees& employee);

class RosterWatcher {
 public:
  // `store` must outlive the watcher; `scope` is the alert manager's cancellation.
  RosterWatcher(std::shared_ptr<logging::Logger> logger, store::AlertStore& store,
                std::shared_ptr<sms::SMSManager> sms, task::Scope scope,
                RosterSettings settings);

  // The watcher loop on the event loop; completes once the scope is cancelled and the welcome
  // under way, if any, has been sent (the ones still waiting are not). The one reader of the SMS
  // manager's control queue.
  task::Task<> Run();

  // Sends the welcome text to the employee and logs it (failures too); completes when the
  // gateway has answered.
  task::Task<> SendWelcome(const store::AlertedEmployees& employee);

  // The latest record seen for each number; entries are added or replaced, never removed.
  [[nodiscard]] const std::map<std::string, store::AlertedEmployees>& roster() const {
    return roster_;
  }

 private:
  task::Task<> poll();
  // Sends the welcomes of `welcomes_` in their order until the scope is cancelled.
  task::Task<> welcome();
  task::Task<> carryOut(const sms::Reply& reply);

  std::shared_ptr<logging::Logger> logger_;
  store::AlertStore& store_;
  std::shared_ptr<sms::SMSManager> sms_;
  task::Scope scope_;
  RosterSettings settings_;
  std::map<std::string, store::AlertedEmployees> roster_;
  // Employees marked initialized and not yet sent their welcome; each is added once, so the
  // queue holds at most the roster. `welcomeBell_` holds one ring when there is news in it.
  std::deque<store::AlertedEmployees> welcomes_;
  task::Queue<char> welcomeBell_{1};
};

}  // namespace alerts
