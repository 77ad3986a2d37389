// The program's side of the service manager's notification protocol (systemd, sd_notify(3)): the
// step start-up has reached as a status text, readiness once start-up is complete, stopping once
// the stop signal is caught, and the watchdog's keep-alive in between. With Type=notify systemd
// counts the service as started only at READY=1; with WatchdogSec= a keep-alive that stops coming
// gets the process killed and started again.
//
// Outside a service manager (no NOTIFY_SOCKET in the environment) every call does nothing and
// nothing is logged.
//
// Threads: every call is made from a coroutine on the event loop. Each message is sent from the
// blocking pool (sending to the manager's socket can block) and the call completes back on the
// loop once it has gone, so calls awaited one after the other send in that order. The keep-alive
// waits on a steady timer of the event loop: a loop that no longer turns sends none.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/logging/logging.hpp"
#include "internal/task/task.hpp"

namespace service {

// What the service manager asked of this process, read from its environment.
struct Supervision {
  bool notifies = false;  // NOTIFY_SOCKET is set: the manager listens
  // WATCHDOG_USEC, when it is meant for this process (WATCHDOG_PID absent or ours): the longest
  // silence the manager accepts.
  std::optional<std::chrono::microseconds> watchdog;

  static Supervision fromEnvironment();
};

class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  // A failure to send is logged as an ERROR record, the first one only.
  Notifier(Supervision supervision, std::shared_ptr<logging::Logger> log);
  // The notifier for what this process's environment asks.
  static std::shared_ptr<Notifier> FromEnvironment(std::shared_ptr<logging::Logger> log);
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // STATUS=<text>: the step under way, as `systemctl status` shows it.
  task::Task<> status(std::string_view text);
  // READY=1: start-up is complete. Then, when the manager watches, the keep-alive starts:
  // WATCHDOG=1 every half of its limit.
  task::Task<> ready();
  // Ends the keep-alive and waits for its last message, then sends STOPPING=1. A keep-alive that
  // went on during shutdown would arm the manager's watchdog again and have a slow shutdown killed.
  task::Task<> stopping();
  // Waits until the manager has read every message sent before (sd_notify_barrier), at most 5 s:
  // the last call of a process about to end, so that its last status is not lost with it. A
  // failure is not logged (the process ends either way).
  task::Task<> barrier();

 private:
  task::Task<> send(std::string_view message);
  static task::Task<> keepAlive(std::shared_ptr<Notifier> self, std::chrono::microseconds every);

  Supervision supervision_;
  std::shared_ptr<logging::Logger> log_;
  task::Scope scope_ = task::Scope::root();
  std::optional<task::Event> keptAlive_;  // set when the keep-alive has ended
  bool failureLogged_ = false;
};

}  // namespace service
