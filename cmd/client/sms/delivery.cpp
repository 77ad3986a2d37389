// The texts' delivery: the schedule of polls, and the one poller task of an acting manager.
#include "cmd/client/sms/delivery.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <utility>

#include "cmd/client/sms/sms.hpp"
#include "cmd/client/telemetry/telemetry.hpp"

namespace sms {

namespace {

constexpr const char* kDeliveryLog = "SMS Manager";

}  // namespace

// Words are compared exactly, so a status in another case or with a space around it counts as a
// word not in the table.
std::string_view rowStatus(const smsgw::Delivery& delivery) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kWords = {{
      {"queued", status::queued},
      {"accepted", status::queued},
      {"scheduled", status::queued},
      {"sending", status::sending},
      {"sent", status::sent},
      {"delivered", status::delivered},
      {"received", status::delivered},
      {"read", status::delivered},
      {"undelivered", status::undelivered},
      {"failed", status::failed},
      {"canceled", status::failed},
  }};
  // Tested before the table: an empty status would otherwise fall through to the last return and
  // be recorded as sent.
  if (delivery.status.empty()) return status::requested;
  for (const auto& [word, row] : kWords) {
    if (delivery.status == word) return row;
  }
  // Sent is not final, so a text with an unfamiliar word goes on being polled until it ends or the
  // last poll passes.
  return status::sent;
}

// Being final decides three things here: the delivery gets its finalAt, count() counts the text,
// and the poller forgets it. The statuses requested, queued, sending and sent keep a text polled.
bool isFinal(std::string_view rowStatus) {
  return rowStatus == status::delivered || rowStatus == status::undelivered ||
         rowStatus == status::failed || rowStatus == status::unknown ||
         rowStatus == status::not_sent;
}

// Expects the polls in ascending order, as it takes the first one not smaller than the age. With
// the default polls an age of 45 s gives index 2 at 2 min; an age of 40 min gives index 4 at 40
// min, which is now.
PollStep firstPoll(std::span<const std::chrono::milliseconds> polls,
                   std::chrono::milliseconds age) {
  for (std::size_t i = 0; i < polls.size(); ++i) {
    if (polls[i] >= age) return {i, polls[i]};
  }
  // Without polls, size() - 1 would wrap around, hence index 0; nextPoll then finds nothing after
  // it, so that one poll is also the last.
  return {polls.empty() ? 0 : polls.size() - 1, age};
}

// Compares index + 1 instead of size() - 1, which would wrap around for an empty schedule. Of five
// polls, index 3 leads to index 4, and index 4 leads to none.
std::optional<PollStep> nextPoll(std::span<const std::chrono::milliseconds> polls,
                                 std::size_t index) {
  if (index + 1 >= polls.size()) return std::nullopt;
  return PollStep{index + 1, polls[index + 1]};
}

// --- the poller -------------------------------------------------------------------------------

struct SMSManager::Poller {
  explicit Poller(task::Scope s) : scope(std::move(s)) {}
  struct Text {
    std::string kind;
    // The status last known; a poll that brings the same one writes no row.
    std::string status;
    // Wall-clock time, used for the measured delivery time; the polls are timed by the steady
    // clock below.
    std::chrono::system_clock::time_point requested;
    std::chrono::steady_clock::time_point accepted;  // on this process's clock
    std::size_t poll = 0;                            // the next poll's index
    std::chrono::steady_clock::time_point due;
  };
  // A child of the manager's ctx_: both stopPolling and the manager's Close end the poller through
  // it.
  task::Scope scope;
  std::map<std::string, Text> texts;  // by message id
  // Starts at the clock's epoch, so the first pass of the poll loop removes old texts at once.
  std::chrono::steady_clock::time_point removeAt{};
};

store::TextDelivery SMSManager::noted(const smsgw::Delivery& delivery) {
  store::TextDelivery d{.status = std::string(rowStatus(delivery)),
                        .errorCode = delivery.error_code,
                        .errorMessage = delivery.error_message};
  // The time comes from the delivery itself, not from the moment of the poll, so that the wait for
  // the next poll is not measured as delivery time.
  if (isFinal(d.status)) d.finalAt = delivery.updated;
  return d;
}

// To be called once for a text's end: SendText calls it for a text that is final right after the
// send, pollDue for one that ends at a later poll. A status that is not final counts nothing.
void SMSManager::count(const store::TextDelivery& delivery, std::string_view kind,
                       std::chrono::system_clock::time_point requested) {
  if (!isFinal(delivery.status)) return;
  auto& m = telemetry::metrics();
  m.texts_final(kind, delivery.status).inc();
  if (delivery.status == status::delivered && delivery.finalAt) {
    const auto took = std::chrono::duration<double>(*delivery.finalAt - requested).count();
    // The two times may come from different clocks: a request at 10.4 s and an end told as 10.0 s
    // would give -0.4 s, which is observed as 0.
    m.text_delivery.observe(std::max(took, 0.0));
  }
}

// The whole code must be a number that fits: "123" gives 123, while "12a", an empty code and one
// too large for 64 bits give 0.
std::int64_t SMSManager::gatewayCode(const errors::Error& error) {
  std::int64_t code = 0;
  const auto& c = error.code;
  auto [end, ec] = std::from_chars(c.data(), c.data() + c.size(), code);
  return ec == std::errc() && end == c.data() + c.size() ? code : 0;
}

void SMSManager::startPolling() {
  // At most one poller belongs to a time of acting, and none starts once Close has cancelled ctx_.
  if (poller_ || ctx_.cancelled()) return;
  poller_ = std::make_shared<Poller>(ctx_.child());
  // Run through beside, so that Close waits until the poller has ended.
  beside("sms delivery poller", poll(shared_from_this(), poller_));
}

// The running task holds its own pointer to the Poller and may still finish a wait with it. A
// later startPolling makes a new one, so the two never share their texts.
void SMSManager::stopPolling() {
  if (!poller_) return;
  poller_->scope.cancel();
  poller_.reset();
}

void SMSManager::watch(const store::TextRow& row) {
  // Without a poller the text is left to its stored row, which the next poller reads when it
  // starts.
  if (!poller_) return;
  const auto step = firstPoll(settings_.delivery.polls, std::chrono::milliseconds(0));
  const auto now = std::chrono::steady_clock::now();
  // The first poll is due after the schedule's first time, by default 5 s from now. An entry that
  // the poller already read from the rows stays as it is.
  poller_->texts.try_emplace(row.messageId, Poller::Text{.kind = row.kind,
                                                         .status = row.delivery.status,
                                                         .requested = row.requested,
                                                         .accepted = now,
                                                         .poll = step.index,
                                                         .due = now + step.at});
}

task::Task<> SMSManager::poll(std::shared_ptr<SMSManager> self, std::shared_ptr<Poller> poller) {
  const auto& settings = self->settings_.delivery;
  // The texts a process acting before this one left not final, and this one's own of an earlier
  // time of acting.
  auto open = co_await task::retried(self->settings_.db_retry, poller->scope,
                                     [&] { return self->store_.OpenTexts(); });
  if (poller->scope.cancelled()) co_return;
  if (!open.ok()) {
    // The poller goes on without the earlier texts; those that watch adds are still polled.
    self->logger_->error(kDeliveryLog, {{"texts to poll", open.error()}});
  } else {
    const auto now = std::chrono::steady_clock::now();
    for (auto& t : *open) {
      const auto step = firstPoll(settings.polls, t.age);
      // Turns the stored age into a point on this process's clock. A text 45 s old has its
      // acceptance at now - 45 s and, with the default polls, its next poll at 2 min, so it is due
      // in 75 s.
      const auto accepted =
          now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(t.age);
      // A text that watch added while the rows were being read keeps its entry.
      poller->texts.try_emplace(std::move(t.messageId), Poller::Text{.kind = std::move(t.kind),
                                                                     .status = std::move(t.status),
                                                                     .requested = t.requested,
                                                                     .accepted = accepted,
                                                                     .poll = step.index,
                                                                     .due = accepted + step.at});
    }
  }
  for (;;) {
    if (std::chrono::steady_clock::now() >= poller->removeAt) {
      co_await self->removeOldTexts(poller->scope);
      // Set after the removal and whether or not it succeeded, so a failed one is tried again a
      // whole period later, not at each tick.
      poller->removeAt = std::chrono::steady_clock::now() + settings.removal_period;
    }
    if (co_await task::sleep(poller->scope, settings.tick) != task::Wake::timed_out) break;
    const bool going = co_await self->pollDue(poller);
    if (!going) break;
  }
}

// What the tasks of one round share. Its ids, next and updates are touched by several of them,
// which take turns on the event loop.
struct SMSManager::Round {
  std::vector<std::string> due;  // message ids
  std::size_t next = 0;          // the next one to ask for
  // Held for the whole round: an account update in the meantime does not change the client that is
  // asked.
  std::shared_ptr<const smsgw::Client> client;
  std::vector<store::TextUpdate> updates;
  // Of the updates that end a text: its kind and request, counted once the round is written.
  struct Ended {
    // An index, not a pointer, since the updates move in memory as their vector grows.
    std::size_t update;
    std::string kind;
    std::chrono::system_clock::time_point requested;
  };
  std::vector<Ended> ended;
};

// Runs one round and tells whether polling goes on. It returns once the round's askers have all
// ended, so rounds never overlap.
task::Task<bool> SMSManager::pollDue(std::shared_ptr<Poller> poller) {
  const auto now = std::chrono::steady_clock::now();
  auto round = std::make_shared<Round>();
  // The ids are copied out first, because the map changes during the waits: watch adds texts and
  // pollSome removes them.
  for (const auto& [sid, t] : poller->texts) {
    if (t.due <= now) round->due.push_back(sid);
  }
  if (round->due.empty()) co_return true;
  round->client = client();
  // At least one asker, even if the setting is 0, and no more than there are texts: 3 due texts
  // with a setting of 8 give 3 askers, 20 give 8.
  const auto askers =
      std::clamp<std::size_t>(settings_.delivery.polls_at_once, 1, round->due.size());
  std::vector<task::Event> ended;
  ended.reserve(askers);
  for (std::size_t i = 0; i < askers; ++i) {
    ended.emplace_back();
    task::spawn("sms delivery polls", pollSome(shared_from_this(), poller, round, ended.back()));
  }
  for (const auto& e : ended) co_await e.wait();
  // Fenced or closing: what this round learned is the next acting process's to learn again.
  if (poller->scope.cancelled()) co_return false;
  // Must come before the write, which moves the updates away that these indexes point into.
  for (const auto& e : round->ended) count(round->updates[e.update].delivery, e.kind, e.requested);
  if (!round->updates.empty()) {
    auto written = co_await store_.TextsUpdated(std::move(round->updates));
    if (!written.ok()) logger_->error(kDeliveryLog, {{"text deliveries", written.error()}});
  }
  co_return !poller->scope.cancelled();
}

// One asker: takes the next id until none is left. Checking and advancing next happen without a
// wait in between, so no two askers get the same text.
task::Task<> SMSManager::pollSome(std::shared_ptr<SMSManager> self, std::shared_ptr<Poller> poller,
                                  std::shared_ptr<Round> round, task::Event ended) {
  const auto& polls = self->settings_.delivery.polls;
  while (round->next < round->due.size() && !poller->scope.cancelled()) {
    std::string sid = std::move(round->due[round->next++]);
    auto fetched = co_await round->client->Fetch(sid, poller->scope);
    if (poller->scope.cancelled()) break;
    // Looked up only after the fetch, since the map may have changed during the wait.
    auto it = poller->texts.find(sid);
    if (it == poller->texts.end()) continue;
    auto& t = it->second;
    store::TextUpdate u{.messageId = std::move(sid), .delivery = {}};
    auto& d = u.delivery;
    if (fetched.ok()) {
      d = noted(*fetched);
    } else {
      // Not answered: the text stays as it was known, and is asked at its next time.
      self->logger_->error(kDeliveryLog, {{"delivery of " + u.messageId, fetched.error()}});
      d.status = t.status;
    }
    // Also worked out after a failed fetch, so that the failure uses up this poll and the text
    // moves on to its next time.
    auto next = nextPoll(polls, t.poll);
    if (!isFinal(d.status) && !next) {
      // Still not final at the last poll: nobody will know.
      d = {.status = std::string(status::unknown)};
    }
    if (isFinal(d.status)) {
      // The size before the push is the index the update gets on the next line. The kind may be
      // moved out, as the entry is erased right after.
      round->ended.push_back({round->updates.size(), std::move(t.kind), t.requested});
      round->updates.push_back(std::move(u));
      poller->texts.erase(it);
      continue;
    }
    t.poll = next->index;
    // Counted from the acceptance, not from now, so delays do not add up: a text polled at 5.8 s
    // instead of 5 s is still due at 30 s.
    t.due = t.accepted + next->at;
    if (d.status != t.status) {
      t.status = d.status;
      round->updates.push_back(std::move(u));
    }
  }
  // Reached on each way out of the loop; pollDue would wait forever for an asker that returned
  // without it.
  ended.set();
}

task::Task<> SMSManager::removeOldTexts(const task::Scope& scope) {
  if (scope.cancelled()) co_return;
  auto removed = co_await store_.RemoveOldTexts(settings_.delivery.keep);
  // A failure is only logged; the poll loop calls again after the next removal period.
  if (!removed.ok()) {
    logger_->error(kDeliveryLog, {{"old text rows", removed.error()}});
  } else if (*removed > 0) {
    logger_->info(kDeliveryLog, {{"old text rows removed", std::to_string(*removed)}});
  }
}

}  // namespace sms
