/*
 * Runs two tasks over one roster: `Run` alternates between polling the employee table and carrying
 * out keywords, while `welcome` sends the texts that `poll` queues in `welcomes_`. The queue and
 * its bell are all that passes between them, so a slow send does not hold up the loop. Both end on
 * the same scope, and `Run` completes last.
 */
#include "cmd/client/alerts/roster.hpp"
#include "cmd/client/telemetry/telemetry.hpp"

#include <utility>

namespace alerts {

// No separator is added: country code "1" and phone "5550100" give "15550100", and a reply's From
// must equal that exactly to be matched.
std::string rosterKey(const store::AlertedEmployees& employee) {
  return employee.CountryCode + employee.Phone;
}

RosterWatcher::RosterWatcher(std::shared_ptr<logging::Logger> logger,
                             store::AlertStore& store,
                             std::shared_ptr<sms::SMSManager> sms, task::Scope scope,
                             RosterSettings settings)
    : logger_(std::move(logger)),
      store_(store),
      sms_(std::move(sms)),
      scope_(std::move(scope)),
      settings_(settings) {}

task::Task<> RosterWatcher::Run() {
  task::Event welcomesEnded;
  auto sender = [](RosterWatcher& w, task::Event ended) -> task::Task<> {
    co_await w.welcome();
    ended.set();
  };
  task::spawn("roster welcomes", sender(*this, welcomesEnded));

  const auto ctrl = sms_->GetCtrlChan();
  const task::Clock::duration period = settings_.poll_period;
  while (!scope_.cancelled()) {
    co_await poll();
    // The receive doubles as the pause between polls: it gives up after `period`, and a keyword
    // ends it early.
    auto got = co_await task::receive(*ctrl, scope_, period);
    if (got.wake == task::Wake::cancelled) break;
    if (got.wake == task::Wake::done) co_await carryOut(*got.value);
    // No more keywords will come; the table is still watched.
    if (got.wake == task::Wake::closed &&
        co_await task::sleep(scope_, period) == task::Wake::cancelled) {
      break;
    }
  }
  // The welcome task works on this watcher by reference, so completing before it ends could let
  // the watcher be destroyed under it.
  co_await welcomesEnded.wait();
}

task::Task<> RosterWatcher::welcome() {
  while (!scope_.cancelled()) {
    if (welcomes_.empty()) {
      // The bell holds one ring and further ones are dropped, so a ring stands for any number of
      // welcomes. The deque is therefore emptied before waiting here, and a leftover ring costs
      // one extra look.
      if ((co_await task::receive(welcomeBell_, scope_)).wake != task::Wake::done) co_return;
      continue;
    }
    // Moved into this frame and popped before the send, which takes the record by reference while
    // `poll` may add to the deque.
    const auto employee = std::move(welcomes_.front());
    welcomes_.pop_front();
    co_await SendWelcome(employee);
  }
}

task::Task<> RosterWatcher::poll() {
  auto employees = co_await store_.GetEmployees();
  for (auto& e : employees) {
    if (scope_.cancelled()) co_return;
    roster_.insert_or_assign(rosterKey(e), e);
    if (!e.Active || e.Initalized) continue;
    auto st = co_await store_.SetEmpInitialized(e.Id);
    if (!st.ok()) {
      logger_->error(kLogMsg, {{"Handle Employees Set Initialized", st.error()}});
      // The employee stays uninitialized in the table, so a later poll tries again; queuing the
      // welcome anyway could send it twice.
      continue;
    }
    welcomes_.push_back(e);
    (void)welcomeBell_.try_send(0);
  }
}

task::Task<> RosterWatcher::carryOut(const sms::Reply& reply) {
  auto found = roster_.find(reply.From);
  if (found == roster_.end()) co_return;
  // The reference stays valid across the awaits below, because `poll` and this method run in turn
  // within `Run` and entries are never erased.
  const auto& employee = found->second;
  const auto& word = reply.Body;
  if ((word == "QUIT" || word == "STOP") && employee.Active) {
    auto st = co_await store_.SetEmpActive(false, employee.Id);
    if (!st.ok()) logger_->error(kLogMsg, {{"Handle Employees Set Inactive", st.error()}});
  } else if ((word == "START" || word == "RESUME") && !employee.Active) {
    auto st = co_await store_.SetEmpActive(true, employee.Id);
    if (!st.ok()) {
      logger_->error(kLogMsg, {{"Handle Employees Set Active", st.error()}});
      co_return;
    }
    // Joining by keyword is welcome enough: the employee is marked so that no poll sends one.
    if (employee.Initalized) co_return;
    // Should this fail, the employee is active but not initialized, and the next poll treats them
    // as new and welcomes them.
    st = co_await store_.SetEmpInitialized(employee.Id);
    if (!st.ok()) logger_->error(kLogMsg, {{"Handle Employees Set Initialized", st.error()}});
  }
}

// A failed send is logged and not returned, so `welcome` goes on to the next employee.
task::Task<> RosterWatcher::SendWelcome(const store::AlertedEmployees& employee) {
  const auto number = rosterKey(employee);
  auto st = co_await sms_->SendMessage(number, kWelcomeText, telemetry::text::welcome,
                                       {.employee = employee.Id});
  if (!st.ok()) {
    logger_->error(kLogMsg, {{"Send Welcome SMS to " + number + " (" + employee.LastName + ", " +
                                  employee.FirstName + ")",
                              st.error()}});
  }
  logger_->info(kLogMsg, {{"Sending Welcome to", number}});
}

}  // namespace alerts
