// The process's part on its site. It stands by until it holds the site's lock (role::SiteLock),
// and is active while it does: only then does it take the acting topics (alerts, SMS replies,
// table and script updates), page (an alert manager made for each time it holds the lock, which
// takes up the pagings the previous holder kept) and serve the portal.
//
// Standing by, it tries the lock every second; a lock held by a session of another database role
// is told (one ERROR record each time the holder changes, /readyz, alert_client_site_lock_foreign).
// From the moment it takes the lock it checks it every second, beside everything else, also while
// the alert manager is still being made (each of its statements can wait 10 s on a database that
// stalls): every successful check is a confirmation, whose time the alert manager reads
// (alerts::Streams::lockConfirmedAt) before each batch of pages. The first failed check fences the
// process. Fenced (the lock lost, or the process stopping), it stands down in this order:
//   1. the confirmations stop (the reader answers the clock's epoch), the SMS manager answers
//      nothing by its late route, the portal answers 503 and the role shows standby, all in the
//      same turn of the event loop;
//   2. the acting topics are let go (TopicStreams::StandBy), so that no reply or alert reaches a
//      process that no longer acts;
//   3. the alert manager is closed (once made): its pagings stop and keep their state for the next
//      holder;
//   4. the lock is let go.
// Then it tries again every second. Everything runs on the event loop.
//
// The role machine uses the alert manager, the topic streams, the SMS manager and the portal;
// none of them knows it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/client/alerts/alerts.hpp"
#include "cmd/client/portal/portal.hpp"
#include "cmd/client/role/role.hpp"
#include "cmd/client/site/readiness.hpp"
#include "cmd/client/sms/sms.hpp"
#include "cmd/client/store/store.hpp"
#include "cmd/client/topics/topics.hpp"
#include "internal/db/handle.hpp"
#include "internal/logging/logging.hpp"
#include "internal/task/task.hpp"
#include "internal/uuid/uuid.hpp"

namespace site {

class SiteRole : public std::enable_shared_from_this<SiteRole> {
 public:
  struct Parts {
    std::shared_ptr<logging::Logger> logger;
    store::AlertStore* store = nullptr;
    std::shared_ptr<topics::TopicStreams> mq;
    std::shared_ptr<sms::SMSManager> sms;
    // The alert manager's streams; the role fills in lockConfirmedAt.
    alerts::Streams streams;
    alerts::Settings settings;
    std::shared_ptr<Readiness> readiness;
    // The database handles, kept warm while standing by.
    std::vector<std::shared_ptr<db::Handle>> databases;
  };

  SiteRole(Parts parts, role::SiteLock lock);

  // The portal turns to 503 while the process stands by.
  void setPortal(std::shared_ptr<portal::Server> portal);
  // An acknowledgement in the portal ends the alert's paging at once.
  void acknowledged(uuid::UUID alert, uuid::UUID employee);

  // The first try, during start-up: a process that takes the lock is active before start-up
  // completes, so that it hears the alerts published from then on.
  task::Task<> first();
  // Tries every second until Close; the checks of a held lock run beside it.
  static task::Task<> run(std::shared_ptr<SiteRole> self);
  // Says that run was spawned, so that Close waits for it.
  void started() { running_ = true; }
  // Ends the tries; an active process stands down (its pagings' state is kept for the next
  // holder) and lets the lock go last.
  task::Task<> Close();

 private:
  struct Term;  // one time of holding the lock (site.cpp)

  task::Task<> attempt();
  static task::Task<> warm(std::shared_ptr<SiteRole> self);
  task::Task<> activate();
  static task::Task<> checks(std::shared_ptr<SiteRole> self, std::shared_ptr<Term> term);
  // `lost`: the lock was lost (not a shutdown), which the log and the metrics tell at once.
  task::Task<> standDown(bool lost);
  // The alert manager while the process acts (made, and not fenced); nothing otherwise.
  [[nodiscard]] std::shared_ptr<alerts::AlertManager> acting() const;
  // The role as the portal, /readyz and the metrics show it.
  void show(std::string_view role);
  // A stranger's session holding the lock (or none), as the log, /readyz and the metrics tell it.
  void showHolder(const std::optional<std::string>& holder);

  Parts parts_;
  role::SiteLock lock_;
  std::shared_ptr<portal::Server> portal_;
  std::shared_ptr<Term> term_;  // from taking the lock to the end of its stand-down
  task::Scope scope_ = task::Scope::root();
  // The checks' own: a shutdown does not cut a check short (its failure would let the lock go
  // before the pagings have ended); each check has its deadline.
  task::Scope checkScope_ = task::Scope::root();
  task::Event ended_;
  bool running_ = false;
  bool wasActive_ = false;
  bool contested_ = false;  // the last try found the lock held, or the database out of reach
  bool tryFailed_ = false;
  task::Clock::time_point warmAt_ = task::Clock::now();
  bool warming_ = false;
};

}  // namespace site
