/*
 * Turns start-up, readiness, shutdown and watchdog keep-alives into sd_notify messages. All of
 * them pass through send, which does nothing without a notification socket. ready starts the
 * keep-alive loop as a separate task; stopping cancels the scope that loop sleeps on and waits for
 * the event it sets at its end.
 */
#include "cmd/client/service/service.hpp"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace service {

Supervision Supervision::fromEnvironment() {
  Supervision s;
  const char* socket = std::getenv("NOTIFY_SOCKET");
  s.notifies = socket != nullptr && *socket != '\0';
  std::uint64_t limit = 0;
  // The 0 leaves the watchdog variables in the environment; a result of zero or below means no
  // watchdog for this process.
  if (s.notifies && sd_watchdog_enabled(0, &limit) > 0 && limit > 0) {
    s.watchdog = std::chrono::microseconds(limit);
  }
  return s;
}

Notifier::Notifier(Supervision supervision, std::shared_ptr<logging::Logger> log)
    : supervision_(supervision), log_(std::move(log)) {}

std::shared_ptr<Notifier> Notifier::FromEnvironment(std::shared_ptr<logging::Logger> log) {
  return std::make_shared<Notifier>(Supervision::fromEnvironment(), std::move(log));
}

task::Task<> Notifier::status(std::string_view text) {
  const auto message = "STATUS=" + std::string(text);
  co_await send(message);
}

task::Task<> Notifier::ready() {
  co_await send("READY=1\nSTATUS=running");
  // An engaged keptAlive_ marks the loop as started, so a repeated call sends READY=1 again but
  // never spawns a second loop.
  if (!supervision_.watchdog || keptAlive_) co_return;
  keptAlive_.emplace();
  // A 30 s limit gives a message every 15 s. The shared pointer keeps the notifier alive while the
  // loop runs.
  task::spawn("service keep-alive", keepAlive(shared_from_this(), *supervision_.watchdog / 2));
}

task::Task<> Notifier::stopping() {
  scope_.cancel();
  if (keptAlive_) co_await keptAlive_->wait();
  co_await send("STOPPING=1\nSTATUS=stopping");
}

task::Task<> Notifier::barrier() {
  if (!supervision_.notifies) co_return;
  constexpr std::uint64_t kLimitUsec = 5'000'000;
  auto wait = [] { return sd_notify_barrier(0, kLimitUsec); };
  (void)co_await task::offload(std::move(wait));
}

task::Task<> Notifier::send(std::string_view message) {
  if (!supervision_.notifies) co_return;
  // sd_notify reads NOTIFY_SOCKET itself; the environment is never changed after start.
  auto notify = [text = std::string(message)] { return sd_notify(0, text.c_str()); };
  const int sent = co_await task::offload(std::move(notify));
  // sd_notify returns a negated errno on failure, hence -sent below.
  if (sent < 0 && !failureLogged_) {
    failureLogged_ = true;
    log_->error("service manager", {{"notify", std::generic_category().message(-sent)}});
  }
}

task::Task<> Notifier::keepAlive(std::shared_ptr<Notifier> self, std::chrono::microseconds every) {
  // g++ 12 miscompiles a co_await in a loop's condition: the wait stands in the body.
  for (;;) {
    const auto woke = co_await task::sleep(self->scope_, every);
    if (woke != task::Wake::timed_out) break;
    co_await self->send("WATCHDOG=1");
  }
  // Set only after a send in progress has completed, so no WATCHDOG=1 can follow STOPPING=1.
  self->keptAlive_->set();
}

}  // namespace service
