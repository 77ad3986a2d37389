// The intake: the alerts stream read within the intake's limit, each alert classified, checked
// for repeats and stored in a task of its own, then handed to its paging.
#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "cmd/client/alerts/manager.hpp"
#include "cmd/client/alerts/openalerts.hpp"
#include "cmd/client/telemetry/telemetry.hpp"
#include "internal/hivealert/data.hpp"
#include "internal/msgpack/msgpack.hpp"

namespace alerts {

namespace {

// How far back earlier repeats of a warning count, from the new alert's own time.
constexpr std::chrono::hours kRepeatWindow{1};
// Escalated alerts take this level.
constexpr const char* kEscalatedLevel = "error";

// Received message and received level of the alerts that never escalate.
struct Exemption {
  std::string_view message;
  std::string_view level;
};
constexpr std::array<Exemption, 2> doNotEscalate = {{
    {"Customer DM code is empty for cradle", "warning"},
    {"Unable to read the customer dm code on the cradle during this swap", "warning"},
}};

bool exempt(const hivealert::Alert& received) {
  for (const auto& e : doNotEscalate) {
    if (received.Message == e.message && received.Level == e.level) return true;
  }
  return false;
}

// A level is a warning when it holds the word anywhere, in this letter case.
bool isWarning(std::string_view level) { return level.find("warning") != std::string_view::npos; }

// The alert's data as one MessagePack value: the field records a hive sends become one map.
std::string repack(std::string_view data) {
  auto value = hivealert::unpackData(data);
  if (auto fields = hivealert::fieldMap(value))
    return msgpack::encode(loose::Value(std::move(*fields)));
  return msgpack::encode(value);
}

}  // namespace

void Manager::leaveIntake() {
  --intaking_;
  (void)room_.try_send(0);
}

void Manager::alertTaskEnded() {
  if (--live_ == 0) idle_.cancel();
}

task::Task<> Manager::exec(std::shared_ptr<Manager> self) {
  task::Event rosterEnded;
  auto watch = [](std::shared_ptr<Manager> m, task::Event ended) -> task::Task<> {
    co_await m->roster_.Run();
    ended.set();
  };
  task::spawn("roster", watch(self, rosterEnded));
  task::Event countEnded;
  task::spawn("open alerts", countOpenAlerts(self->store_, self->logger_, self->ctx_, countEnded));

  for (;;) {
    if (self->intaking_ >= std::max<std::size_t>(1, self->settings_.intake_limit)) {
      // A ring left from an intake that ended while nobody waited only makes it check again.
      const auto room = co_await task::receive(self->room_, self->ctx_);
      if (room.wake == task::Wake::cancelled) break;
      continue;
    }
    auto next = co_await task::receive(*self->mq_.alerts, self->ctx_);
    if (next.wake == task::Wake::cancelled) break;
    if (next.wake == task::Wake::closed) {
      self->logger_->info(kLogMsg, {{"exec", "Alert channel closed"}});
      break;
    }
    if (next.value->empty()) continue;
    const auto arrived = task::Clock::now();
    auto al = hivealert::decode(*next.value);
    if (!al.ok()) {
      telemetry::metrics().alerts_refused(telemetry::refused::undecodable).inc();
      self->logger_->error(kLogMsg, {{"exec alert unpack", logging::clip(al.error().message)}});
      continue;
    }
    telemetry::metrics().alerts_received(al->Level).inc();
    ++self->live_;
    ++self->intaking_;
    task::spawn("alert intake", handleAlert(self, std::move(*al), arrived));
  }
  self->discardWaiting();
  co_await rosterEnded.wait();
  co_await countEnded.wait();
  self->closed_.set();
}

void Manager::discardWaiting() {
  std::size_t discarded = 0;
  // A payload being handed over counts too: it was never taken.
  while (mq_.alerts->try_receive() || mq_.alerts->take_leftover()) ++discarded;
  if (mq_.discard) discarded += mq_.discard();
  if (discarded == 0) return;
  logger_->error(kLogMsg, {{"exec alerts discarded", std::to_string(discarded)}});
}

task::Task<> Manager::handleAlert(std::shared_ptr<Manager> self, hivealert::Alert al,
                                       task::Clock::time_point arrived) {
  // A failure of one alert ends that alert only.
  const auto id = al.Id;
  std::optional<ToPage> stored;
  try {
    stored = co_await self->intake(std::move(al));
  } catch (...) {
    self->logger_->error(kLogMsg, {{"handle alert " + id.str() + " failed",
                                    task::describe(std::current_exception())}});
    telemetry::metrics().alerts_refused(telemetry::refused::failed).inc();
  }
  if (!stored) {
    self->leaveIntake();
    self->alertTaskEnded();
    co_return;
  }
  stored->arrived = arrived;
  // A paging lives up to the whole reply window; this frame, sized for the intake, does not. It
  // keeps the alert's place in the intake until its code is registered (see prepare).
  task::spawn("paging", pageAlert(self, std::move(*stored)));
}

task::Task<std::optional<Manager::ToPage>> Manager::intake(hivealert::Alert al) {
  // Anyone with a hive's broker account can claim any hive id: one the database does not know is
  // refused before anything else is asked, and told only in the record of refusals. A database
  // that cannot say lets the alert go on, to be asked again by its classification.
  auto known = co_await store_.IsHiveKnown(al.Hive);
  if (known.ok() && !*known) {
    telemetry::metrics().alerts_refused(telemetry::refused::unknown_hive).inc();
    if (mq_.refused) mq_.refused(telemetry::refused::unknown_hive);
    co_return std::nullopt;
  }
  auto classified = co_await store_.ReconfigureAlert(al);
  if (!classified.ok()) {
    // The hive's error code is text from outside, of any length up to the payload limit.
    logger_->error(kLogMsg,
                   {{"handleAlert ReconfigureAlert", logging::clip(classified.error().message)}});
    telemetry::metrics().alerts_refused(telemetry::refused::unknown_code).inc();
    co_return std::nullopt;
  }
  hivealert::Alert alert = std::move(*classified);
  alert.Data = repack(alert.Data);

  const bool mayEscalate = isWarning(alert.Level) && !exempt(al);
  if (!mayEscalate) {
    // The level is final: whom to page and whether the level is paged are asked together.
    auto [recipients, bySMS] = co_await store_.GetAlertedEmployeesAndSMS(alert);
    co_return co_await storeAlert(std::move(alert), std::move(recipients), std::move(bySMS));
  }

  // Whom to page depends on the repeats only when they escalate the alert, which is rare: both
  // are asked together, and the list asked again for the escalated level.
  auto [recipients, earlier] = co_await store_.GetAlertedEmployeesAndRepeats(alert, kRepeatWindow);
  if (earlier.size() >= 2) {
    telemetry::metrics().alerts_escalated(alert.Level).inc();
    alert.IsRepeated = true;
    alert.Level = kEscalatedLevel;
    for (const auto& e : earlier) {
      std::vector<std::string> comments{kEscalatedAck};
      auto st = co_await store_.AckAlert(std::move(comments), uuid::Nil, e.Id);
      if (!st.ok()) logger_->error(kLogMsg, {{"handle alerts: Escalated alert ack", st.error()}});
      // Its paging, if one still runs, pages no more.
      if (st.ok()) {
        telemetry::acknowledged(telemetry::ack::escalation, e.Level, e.Timestamp);
        Acknowledged(e.Id, uuid::Nil);
      }
    }
    recipients = co_await store_.GetAlertedEmployees(alert);
  }
  std::optional<errors::Result<bool>> unknown;
  co_return co_await storeAlert(std::move(alert), std::move(recipients), std::move(unknown));
}

task::Task<std::optional<Manager::ToPage>> Manager::storeAlert(
    hivealert::Alert alert, errors::Result<std::vector<store::AlertedEmployees>> recipients,
    std::optional<errors::Result<bool>> bySMS) {
  if (!recipients.ok()) {
    logger_->error(kLogMsg, {{"handle alert GetAlertedEmployees", recipients.error()}});
    telemetry::metrics().alerts_refused(telemetry::refused::failed).inc();
    co_return std::nullopt;
  }
  // An alert nobody is to receive is not stored.
  if (recipients->empty()) {
    telemetry::metrics().alerts_refused(telemetry::refused::nobody).inc();
    co_return std::nullopt;
  }

  // Storing it and asking whether its level is paged do not depend on each other: sent together.
  errors::Status added;
  if (bySMS) {
    added = co_await store_.AddAlert(alert);
  } else {
    auto [stored, paged] = co_await store_.AddAlertAndSMS(alert);
    added = std::move(stored);
    bySMS = std::move(paged);
  }
  if (!added.ok()) {
    logger_->error(kLogMsg, {{"Add Alert", added.error()}});
    telemetry::metrics().alerts_refused(telemetry::refused::failed).inc();
    co_return std::nullopt;
  }
  telemetry::metrics().alerts_stored(alert.Level).inc();
  // Not known yet: the paging asks again before its first page (see prepare).
  const bool known = bySMS->ok();
  if (known && !**bySMS) co_return std::nullopt;
  co_return ToPage{std::move(alert), std::move(*recipients), known};
}

}  // namespace alerts
