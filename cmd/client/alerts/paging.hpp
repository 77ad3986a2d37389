// One paging: its plan (plan.hpp) and what the driver keeps to perform the plan's actions.
//
// A paging is one object and one loop (Manager::drive in paging.cpp): the plan's action is
// performed, its outcome handed back as the next event, until the plan waits. A wait holds no
// coroutine frame: the paging's timer, its reply queue and its scope each wait with a plain
// handler, and the loop starts again, in a task of its own, once all three have completed
// (Manager::wait). What happens beside the loop (a batch or a run of confirmations gone out, an
// acknowledgement written elsewhere, a reply evaluated again) is queued in `aside` and the
// timer cancelled, so that a waiting paging wakes and a running one takes it at its next wait.
// Event loop only, but for `active`, which the registry's lock guards.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/client/alerts/plan.hpp"
#include "cmd/client/sms/sms.hpp"
#include "cmd/client/telemetry/telemetry.hpp"
#include "internal/errors/errors.hpp"
#include "internal/hivealert/alert.hpp"
#include "internal/task/task.hpp"

namespace alerts {

// The paging's one road to the SMS manager: its texts, the answers it leaves to the SMS
// manager, and its code's registration.
class SmsLink {
 public:
  explicit SmsLink(std::shared_ptr<sms::SMSManager> sms) : sms_(std::move(sms)) {}
  // Completes when the gateway has answered (or failed): the message's id.
  // The text's row, `about` it, is written before it completes.
  task::Task<errors::Result<std::string>> send(std::string to, std::string text,
                                               std::string_view kind, sms::TextFor about = {});
  // Answered as the SMS manager answers a code of an acknowledged alert, beside the paging.
  void answerAcknowledged(sms::Reply reply);
  // The code's reply queue; refused (none) while another paging holds the code.
  sms::AlertRegistration hold(const std::string& code);
  void letGo(const std::string& code, const sms::AlertRegistration& registration);
  [[nodiscard]] const std::shared_ptr<sms::SMSManager>& manager() const { return sms_; }

 private:
  std::shared_ptr<sms::SMSManager> sms_;
};

// What a paging keeps of one recipient.
struct Recipient {
  std::string name;  // "Last, First", as texts and records show it
  bool canAck = false;
  uuid::UUID employee{};
};

struct Paging {
  Paging(task::Scope scope, task::Executor ex, PagingPlan p)
      : ctx(std::move(scope)), plan(p), wake(std::move(ex)) {}

  // Raised at shutdown, when a later duplicate supersedes this paging, and when it ends.
  task::Scope ctx;
  hivealert::Alert al;  // without its data
  sms::AlertRegistration registration;  // the code's, with the reply queue
  std::string code;
  PagingPlan plan;
  bool active = true;  // in its active phase; guarded by the registry's lock
  bool kept = false;   // its state is kept in the database
  // By number (country code followed by phone), the form replies carry in From.
  std::map<std::string, Recipient> recipients;
  std::string hiveName;
  // Expires at the deadline of the paging's wait; cancelled when something came aside.
  task::asio::steady_timer wake;
  struct Aside {
    PagingPlan::EventKind kind = PagingPlan::EventKind::done;
    uuid::UUID user{};
    std::unique_ptr<sms::Reply> reply{};  // a verdict's reply
  };
  // What passes through the paging between its waits, on the heap only while there is any: a
  // paging waits nearly all its life with nothing of it.
  struct Pending {
    std::vector<Aside> aside;  // in the order it came
    // Taken up in the middle of a batch: the numbers it had reached, left out when it is finished.
    std::vector<std::string> reached;
    // Taken up from kept state at this time: its batches wait for a confirmation of the site's
    // lock made after it (the epoch once one was).
    task::Clock::time_point takenUp{};
    [[nodiscard]] bool empty() const {
      return aside.empty() && reached.empty() && takenUp == task::Clock::time_point{};
    }
  };
  std::unique_ptr<Pending> pending;
  Pending& pend() {
    if (!pending) pending = std::make_unique<Pending>();
    return *pending;
  }
  // Lets the heap's part go once nothing is left in it.
  void dropPending() {
    if (pending && pending->empty()) pending.reset();
  }
  // The reply being decided, and why judging it failed (on the heap: a paging waits nearly all its
  // life with neither).
  std::unique_ptr<sms::Reply> reply;
  std::unique_ptr<errors::Error> judgeError;
  std::uint8_t running = 0;  // batches and runs of confirmations going out
  bool listening = true;     // the reply queue is open
  bool inIntake = true;      // counted by the intake's limit (until prepared)
  bool ended = false;        // finished: nothing is taken any more
  // When the intake took the alert, until its first page is asked of the gateway.
  // The clock's epoch: none (taken up, or asked already).
  task::Clock::time_point arrived{};
  telemetry::Presence open;  // in the count of pagings in its phase

  // The wait: until when, how many of its three waits have not completed, what they took.
  task::Clock::time_point until{};
  int parkedWaits = 0;
  std::unique_ptr<sms::Reply> parkedReply;
  bool queueClosed = false;
  task::asio::cancellation_signal stopReceive;
  task::asio::cancellation_signal stopScopeWait;
};

}  // namespace alerts
