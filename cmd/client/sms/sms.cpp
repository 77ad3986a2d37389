/*
 * Sends texts through the SMS gateway, keeps a row for each one, and brings incoming replies to
 * whoever waits for them. A reply is tried as a keyword, then as the code of a registered alert,
 * then as the answer of a registered phone; what is left is answered from the database, as is done
 * for late codes. Two workers, one for replies and one for account updates, run from create until
 * Close, and slower work runs beside them and is counted, so that Close can wait for it. The mutex
 * guards the client and the registries, while the fence flag stops late answers as soon as the
 * process stands by.
 */
#include "cmd/client/sms/sms.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "cmd/client/telemetry/telemetry.hpp"
#include "internal/httpclient/multi.hpp"

namespace sms {

namespace {

constexpr const char* kLogMsg = "SMS Manager";

// The text of `body` with its letters folded to lower case: ASCII letters, and the long s
// (U+017F), whose upper case is S.
std::string foldCase(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // A plain range test, independent of the locale; bytes of other multi-byte characters pass
    // through unchanged.
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (body.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      // Skips the second byte of the long s. At the last byte of the body substr yields one byte,
      // which cannot match, so nothing is read past the end.
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// A JSON parse error quotes the text it stopped in, which may be an account's secret.
errors::Error withoutQuotedInput(errors::Error e) {
  // Cuts from the marker to the end and keeps what stands before it; a message without the marker
  // stays whole.
  auto at = e.message.find("; last read: ");
  if (at != std::string::npos) e.message.erase(at);
  return e;
}

}  // namespace

// The whole body must be the keyword: "Resume" gives "START", but "stop it" or "stop" with a
// trailing space gives an empty string, and route then goes on to the codes.
std::string keyword(std::string_view body) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kKeywords = {{
      {"stop", "STOP"},
      {"quit", "QUIT"},
      {"start", "START"},
      {"resume", "START"},
  }};
  // Longer than any keyword (a folded long s is two bytes): no fold needed.
  if (body.size() > 12) return {};
  const std::string folded = foldCase(body);
  for (const auto& [text, word] : kKeywords) {
    if (folded == text) return std::string(word);
  }
  return {};
}

SMSManager::SMSManager(std::shared_ptr<logging::Logger> logger, Streams mq,
                       store::AlertStore& store, Settings settings)
    : ctx_(task::Scope::root()),
      logger_(std::move(logger)),
      mq_(mq),
      store_(store),
      settings_(std::move(settings)) {
  // One line for every client of the manager: an account replaced by an update stays within the
  // account's limit.
  if (!settings_.gateway.line) {
    smsgw::LineEvents events;
    // Both numbers are added to the gauges, so they are changes, not totals.
    events.moved = [](int in_flight, int waiting) {
      auto& m = telemetry::metrics();
      m.gateway_in_flight.add(in_flight);
      m.gateway_waiting.add(waiting);
    };
    events.retried = [](smsgw::RetryReason reason) {
      telemetry::metrics()
          .gateway_retries(reason == smsgw::RetryReason::too_many_requests
                               ? telemetry::retry::too_many_requests
                               : telemetry::retry::connect)
          .inc();
    };
    // Set into the settings, from which create and updateWorker both connect their clients. A line
    // that the caller already put there is used as it is, without these events.
    settings_.gateway.line = std::make_shared<smsgw::Line>(settings_.gateway.concurrency, events);
  }
}

// Standing by closes the gateway's line (what waits in it is dropped) and stops the delivery
// poller; acting again opens the line and starts the poller from the rows.
void SMSManager::Fence() {
  // Nothing in this function waits, so work that resumes afterwards finds the flag set, the line
  // closed and the poller cancelled together.
  fenced_ = true;
  settings_.gateway.line->close();
  stopPolling();
}

void SMSManager::Unfence() {
  fenced_ = false;
  // Opened before the poller starts, and the flag is cleared first, so that what runs next finds
  // the manager acting.
  settings_.gateway.line->open();
  startPolling();
}

task::Task<errors::Result<std::shared_ptr<SMSManager>>> SMSManager::Init(
    std::shared_ptr<logging::Logger> logger, Streams mq, store::AlertStore& store,
    smsgw::Client client, Settings settings) {
  // Start-up runs on the one event-loop thread, so the guard needs no lock.
  static std::shared_ptr<SMSManager> instance;
  // A later call gets the first manager, and its own arguments are ignored.
  if (instance) co_return instance;
  auto made = co_await create(std::move(logger), mq, store, std::move(client), std::move(settings));
  // A failed creation is not kept, so a later call can try again.
  if (made.ok()) instance = *made;
  co_return made;
}

task::Task<errors::Result<std::shared_ptr<SMSManager>>> SMSManager::create(
    std::shared_ptr<logging::Logger> logger, Streams mq, store::AlertStore& store,
    smsgw::Client client, Settings settings) {
  // Made before the client connects, because the constructor puts the line into the settings that
  // Connect is given.
  std::shared_ptr<SMSManager> m(new SMSManager(std::move(logger), mq, store, std::move(settings)));
  auto connected = co_await client.Connect(m->settings_.gateway);
  // Returns before the workers are spawned, so a failed connect leaves no task running.
  if (!connected.ok()) co_return connected.error();
  m->logger_->info(kLogMsg, {{"Initialized, using phone number", client.FromNumber}});
  // Must be set before exec is spawned: the senders use client_ without a check, and from then on
  // the update worker may replace it.
  m->client_ = std::make_shared<const smsgw::Client>(std::move(client));
  task::spawn("sms replies", exec(m));
  co_return m;
}

// Closes the line first, then cancels ctx_, which ends the workers' waits, and then waits for
// them. This needs a manager made by create, since closed_ is set by exec.
task::Task<> SMSManager::Close() {
  settings_.gateway.line->close();
  ctx_.cancel();
  co_await closed_.wait();
  // A loop, because work that is still ending may start more work beside it.
  while (beside_ > 0) {
    if (!besideIdle_) besideIdle_.emplace(co_await task::asio::this_coro::executor);
    // The timer never expires by itself: the last piece of work cancels it. The cancellation
    // arrives in ec, which is not looked at, since the loop's condition decides.
    besideIdle_->expires_at(task::Clock::time_point::max());
    boost::system::error_code ec;
    co_await besideIdle_->async_wait(task::asio::redirect_error(task::asio::use_awaitable, ec));
  }
}

void SMSManager::beside(const char* name, task::Task<> work) {
  // Counted before the spawn, so that Close cannot find zero while the work has yet to begin.
  ++beside_;
  // Captures nothing: the manager and the work are parameters, which live in the coroutine's
  // frame, while this lambda is gone when beside returns.
  auto counted = [](std::shared_ptr<SMSManager> self, task::Task<> work) -> task::Task<> {
    // The count goes down in a destructor, so it does so also when the work ends by an exception.
    struct Ended {
      SMSManager& m;
      ~Ended() {
        if (--m.beside_ == 0 && m.besideIdle_) m.besideIdle_->cancel();
      }
    } ended{*self};
    co_await std::move(work);
  };
  task::spawn(name, counted(shared_from_this(), std::move(work)));
}

// Runs the reply worker itself and the update worker as a task of its own. closed_ is set when
// both have ended, so Close never returns while one still reads its stream.
task::Task<> SMSManager::exec(std::shared_ptr<SMSManager> self) {
  task::Event updateEnded;
  auto update = [](std::shared_ptr<SMSManager> m, task::Event ended) -> task::Task<> {
    co_await m->updateWorker();
    ended.set();
  };
  task::spawn("sms account updates", update(self, updateEnded));
  co_await self->replyWorker();
  co_await updateEnded.wait();
  self->closed_.set();
}

// Hands out a shared pointer, so a send under way keeps the account it began with while
// updateWorker puts another in its place.
std::shared_ptr<const smsgw::Client> SMSManager::client() const {
  std::lock_guard lock(mu_);
  return client_;
}

// SendText for callers that need no message id.
task::Task<errors::Status> SMSManager::SendMessage(std::string to, std::string body,
                                                   std::string_view kind, TextFor about) {
  auto sent = co_await SendText(std::move(to), std::move(body), kind, about);
  if (!sent.ok()) co_return sent.error();
  co_return errors::Status{};
}

task::Task<errors::Result<std::string>> SMSManager::SendText(std::string to, std::string body,
                                                             std::string_view kind, TextFor about) {
  auto current = client();
  smsgw::SendOptions options;
  // The kind chooses the lane: pages wait as critical or ordinary ones, and whatever is neither a
  // page nor a welcome goes as an answer.
  if (kind == telemetry::text::page) {
    options.lane = about.isCritical ? smsgw::Lane::critical_page : smsgw::Lane::page;
  } else if (kind == telemetry::text::welcome) {
    // A welcome waits like a page: a roster poll may send many, and nobody waits for them.
    options.lane = smsgw::Lane::page;
  } else {
    options.lane = smsgw::Lane::answer;
  }
  // Filled before the send, as the number is moved away by it. The request time is taken here too,
  // so the measured delivery time includes the wait in the line.
  store::TextRow row{.alert = about.alert,
                     .attempt = about.attempt,
                     .number = to,
                     .employee = about.employee,
                     .kind = std::string(kind),
                     .requested = std::chrono::system_clock::now()};
  auto text = co_await current->SendText(std::move(to), std::move(body), options, ctx_);
  errors::Result<std::string> sent = text.ok() ? errors::Result<std::string>(text->sid)
                                               : errors::Result<std::string>(text.error());
  // There are two outcomes: whether the gateway accepted the text, and whether the fetch after it
  // succeeded. If only the fetch failed, the caller gets its error, while the row below still
  // keeps the text with its message id.
  if (text.ok() && !text->fetched.ok()) sent = text->fetched.error();
  auto& m = telemetry::metrics();
  if (sent.ok()) {
    m.texts_sent.with({kind}).inc();
    if (kind == telemetry::text::page) m.pages_sent.inc();
  } else if (kind == telemetry::text::page) {
    // A page dropped from the line or cancelled is told apart from one that failed at the gateway.
    const bool cancelled =
        sent.error().is(httpclient::ErrCancelled) || sent.error().is(smsgw::ErrDropped);
    m.pages_failed(cancelled ? telemetry::cause::cancelled : telemetry::cause::gateway).inc();
  }
  if (text.ok()) {
    row.accepted = std::chrono::system_clock::now();
    row.messageId = text->sid;
    row.delivery = noted(text->delivery);
    // Counts only a text that is final already; the others are counted by the poller when they
    // end.
    count(row.delivery, kind, row.requested);
  } else if (text.error().is(smsgw::ErrDropped)) {
    // Dropped from the line unsent by a process that stands by or closes: no row, so that the
    // process that takes the paging up sends it.
    co_return sent;
  } else {
    // No message id exists, so nothing can be polled: the row is final at once and keeps the
    // gateway's numeric code, or 0 where the error has none.
    row.delivery = {.status = std::string(status::not_sent),
                     .errorCode = gatewayCode(text.error()),
                     .errorMessage = text.error().message};
    m.texts_final(kind, telemetry::delivery::not_sent).inc();
  }
  auto kept = co_await store_.TextSent(row);
  // The text's outcome stands whether or not its row could be written, so this is logged and the
  // result of the send is still returned.
  if (!kept.ok()) logger_->error(kLogMsg, {{"text row to " + row.number, kept.error()}});
  // After the row is written, since the poller's later updates refer to it by message id.
  if (text.ok() && !isFinal(row.delivery.status)) watch(row);
  co_return sent;
}

AlertRegistration SMSManager::RegisterAlert(const std::string& code) {
  std::lock_guard lock(mu_);
  AlertRegistration registration;
  // A code already taken gives a registration without a queue; the holder's entry is left alone.
  if (alertmap_.contains(code)) return registration;
  registration.queue = std::make_shared<ReplyQueue>(0);
  // Ids are not reused, so that UnregisterAlert can tell this registration from a later one of the
  // same code.
  registration.id = ++last_alert_id_;
  alertmap_.emplace(code, AlertEntry{registration.queue, registration.id});
  return registration;
}

void SMSManager::UnregisterAlert(const std::string& code, const AlertRegistration& registration) {
  std::lock_guard lock(mu_);
  auto it = alertmap_.find(code);
  // A registration that no longer holds the code removes nothing: if id 3 has gone and id 7 now
  // holds the code, a call with id 3 leaves it alone.
  if (it == alertmap_.end() || it->second.id != registration.id) return;
  // Closing ends a hand-over still waiting on this queue, which then goes on to notTaken.
  it->second.queue->close();
  alertmap_.erase(it);
}

// Claims a phone for one login question. It is refused when too many questions were asked in the
// window, or when another question to the phone is open or may still be answered; a refusal
// carries no queue.
PhoneRegistration SMSManager::RegisterPhone(const std::string& phone,
                                            std::chrono::milliseconds answerable) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  PhoneRegistration refused;
  auto& asked = questions_[phone];
  // Drops the questions that have left the window from the front, which works because they are
  // added in order of time.
  while (!asked.empty() && now - asked.front() >= settings_.login_question_window)
    asked.pop_front();
  if (std::ssize(asked) >= settings_.login_questions) {
    refused.claim = PhoneClaim::too_many;
    return refused;
  }
  auto& out = answerable_[phone];
  if (out.clashed) {
    // After a clash the phone stays refused while a question is still being sent or can still be
    // answered: a reply arriving now could belong to either login.
    if (!out.sending.empty() || now < out.until) {
      refused.claim = PhoneClaim::pending;
      return refused;
    }
    out.clashed = false;
  }
  // A second claim while the first is open makes both fail: the first is marked contested and its
  // queue closed, and the phone is barred until the questions have run out.
  if (auto it = phonemap_.find(phone); it != phonemap_.end()) {
    // Someone else may be asking for this phone's answer: nobody gets it.
    it->second.contested->store(true);
    it->second.queue->close();
    phonemap_.erase(it);
    out.clashed = true;
    refused.claim = PhoneClaim::pending;
    return refused;
  }
  // Only a granted claim uses up the limit. With a limit of 3, the fourth claim within the window
  // is refused until the oldest of the three has left it.
  asked.push_back(now);
  PhoneRegistration registration;
  registration.queue = std::make_shared<ReplyQueue>(0);
  registration.id = ++last_phone_id_;
  registration.answerable = answerable;
  // Stays in the set until questionOut removes it; until then the phone counts as having a
  // question under way, whose time to answer has not begun.
  out.sending.insert(registration.id);
  phonemap_[phone] = PhoneEntry{registration.queue, registration.id, registration.contested};
  return registration;
}

void SMSManager::UnregisterPhone(const std::string& phone, const PhoneRegistration& registration) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // Forget phones whose questions have all left the window, so that the map stays as small as
  // the logins of the last window.
  std::erase_if(questions_, [&](const auto& entry) {
    return entry.second.empty() || now - entry.second.back() >= settings_.login_question_window;
  });
  // Before the clean-up below: a registration given up without QuestionSent begins its time to
  // answer now, as its question may have gone out. After QuestionSent this changes nothing.
  questionOut(phone, registration, now);
  std::erase_if(answerable_, [&](const auto& entry) {
    return entry.second.sending.empty() && now >= entry.second.until;
  });
  auto it = phonemap_.find(phone);
  // After a clash, or when a later login holds the phone, the entry is not this registration's and
  // must stay.
  if (it == phonemap_.end() || it->second.id != registration.id) return;
  it->second.queue->close();
  phonemap_.erase(it);
}

// Starts the time to answer when the question has gone out rather than at the claim, so waiting in
// the gateway's line does not shorten it.
void SMSManager::QuestionSent(const std::string& phone, const PhoneRegistration& registration) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  questionOut(phone, registration, now);
}

// The caller holds mu_. Takes effect once for a registration, since its id is gone from the set
// afterwards.
void SMSManager::questionOut(const std::string& phone, const PhoneRegistration& registration,
                             std::chrono::steady_clock::time_point now) {
  auto it = answerable_.find(phone);
  if (it == answerable_.end() || it->second.sending.erase(registration.id) == 0) return;
  // Never shortens the time: if a question can be answered until 300 s and another one, out at 100
  // s, for 120 s, the phone's time stays at 300 s, not 220 s.
  it->second.until = std::max(it->second.until, now + registration.answerable);
}

// Null when no alert has the code. The caller shares the queue's ownership, so it outlives an
// UnregisterAlert in the meantime.
ReplyQueuePtr SMSManager::alertQueue(const std::string& code) {
  std::lock_guard lock(mu_);
  auto it = alertmap_.find(code);
  return it == alertmap_.end() ? nullptr : it->second.queue;
}

ReplyQueuePtr SMSManager::phoneQueue(const std::string& phone) {
  std::lock_guard lock(mu_);
  auto it = phonemap_.find(phone);
  return it == phonemap_.end() ? nullptr : it->second.queue;
}

// Gives nothing when the stream has closed or ctx_ is cancelled, which ends the worker's loop. An
// empty payload is still a value and does not end it.
task::Task<std::optional<std::string>> SMSManager::nextPayload(task::Queue<std::string>& stream) {
  auto next = co_await task::receive(stream, ctx_);
  if (next.wake == task::Wake::closed)
    logger_->info(kLogMsg, {{"exec loop break", "MQ broker shutdown"}});
  co_return std::move(next.value);
}

task::Task<> SMSManager::updateWorker() {
  while (auto payload = co_await nextPayload(*mq_.sms_update)) {
    auto decoded = smsgw::decodeAccount(*payload);
    if (!decoded.ok()) {
      logger_->error(kLogMsg,
                     {{"SMS exec Get SMS Update Unmarshal", withoutQuotedInput(decoded.error())}});
      continue;
    }
    smsgw::Client fresh(std::move(*decoded));
    // Connected before it replaces anything: an update that cannot be read or connected leaves the
    // present account in use.
    auto connected = co_await fresh.Connect(settings_.gateway);
    if (!connected.ok()) {
      logger_->error(kLogMsg, {{"SMS exec Get SMS Update New Client Connect", connected.error()}});
      continue;
    }
    auto replacement = std::make_shared<const smsgw::Client>(std::move(fresh));
    // Locked after the iteration's last wait and released at its end, so the mutex is never held
    // while the coroutine is suspended.
    std::lock_guard lock(mu_);
    client_ = std::move(replacement);
  }
}

// Takes one reply at a time and in order. A hand-over nobody takes holds up the next replies for
// at most handover_limit, which is why the database work is done beside this loop.
task::Task<> SMSManager::replyWorker() {
  while (auto payload = co_await nextPayload(*mq_.sms_reply)) {
    if (payload->empty()) continue;
    auto decoded = smsgw::decodeReply(*payload);
    if (!decoded.ok()) {
      logger_->error(kLogMsg, {{"Received Message Reply Unmarshal", decoded.error()}});
      continue;
    }
    co_await route(std::move(*decoded));
  }
}

task::Task<> SMSManager::route(Reply reply) {
  auto& replies = telemetry::metrics().replies;
  if (auto word = keyword(reply.Body); !word.empty()) {
    replies(telemetry::reply::keyword).inc();
    // Passed on in its one spelling, so the receiver sees "START" also for "resume".
    reply.Body = std::move(word);
    auto wake = co_await task::send(*ctrl_, std::move(reply), ctx_, settings_.handover_limit);
    if (wake == task::Wake::timed_out) {
      logger_->error(kLogMsg, {{"Exec Send START to control channel", "timeout"}});
    }
    co_return;
  }
  // The queue is taken under the lock; it may be closed from then on, which ends the hand-over.
  if (auto queue = alertQueue(reply.Body)) {
    replies(telemetry::reply::code).inc();
    (void)co_await handOver(std::move(reply), std::move(queue), "alertmap", true);
    co_return;
  }
  // Whatever this phone sends that is neither a keyword nor a registered code goes to its open
  // login.
  if (auto queue = phoneQueue(reply.From)) {
    replies(telemetry::reply::portal).inc();
    (void)co_await handOver(std::move(reply), std::move(queue), "phonemap", false);
    co_return;
  }
  // The replies metric for this route is counted in SendAckedConfirmation, once it is known
  // whether the code exists.
  AnswerBeside(std::move(reply));
}

task::Task<bool> SMSManager::handOver(Reply reply, ReplyQueuePtr queue, const char* registry,
                                      bool code) {
  // The reply is copied into the send, because it is needed again when nobody takes it.
  auto wake = co_await task::send(*queue, reply, ctx_, settings_.handover_limit);
  // Taken, or the manager is closing: nothing more to do.
  if (wake == task::Wake::done || wake == task::Wake::cancelled) co_return true;
  // The queue was closed, or its reader did not take the reply in time: the sender is told beside
  // the reply worker.
  beside("sms system error", notTaken(shared_from_this(), std::move(reply), registry, code));
  co_return false;
}

// Tells the sender that the reply could not be processed and, for an alert's code, first
// acknowledges the alert in nobody's name with a comment. The fence is checked again after the
// database waits, since the process may have begun to stand by during them.
task::Task<> SMSManager::notTaken(std::shared_ptr<SMSManager> self, Reply reply,
                                  const char* registry, bool code) {
  if (self->stoodBy(reply)) co_return;
  if (code) {
    // The alert holding the code: while it is open its code is drawn by no other alert. The
    // paging may have recorded an acknowledgement meanwhile; that one stands.
    auto ack = co_await task::retried(self->settings_.db_retry, self->ctx_,
                                      [&] { return self->store_.GetAlertAckFromSMS(reply.Body); });
    if (self->stoodBy(reply)) co_return;
    // No alert for the code: nothing to acknowledge, and only the error text is sent.
    if (ack.ok() && !ack->Alert.is_nil()) {
      auto closed = co_await task::retried(self->settings_.db_retry, self->ctx_, [&] {
        // Made afresh inside the retried function, because each try moves it away.
        std::vector<std::string> comments{kProcessingTimeout};
        return self->store_.AckOpenAlert(std::move(comments), uuid::Nil, ack->Alert);
      });
      if (!closed.ok())
        self->logger_->error("Alert Manager", {{"Init Ack SMS for " + ack->Alert.str(), closed.error()}});
      // False means that nothing was recorded by this call, so the acknowledgement is not counted
      // here.
      if (closed.ok() && *closed) telemetry::acknowledged(telemetry::ack::timeout, ack->Level, ack->Received);
    } else if (!ack.ok()) {
      self->logger_->error("Alert Manager", {{"Init Ack SMS for code " + reply.Body, ack.error()}});
    }
  }
  if (self->stoodBy(reply)) co_return;
  // Sent also when the acknowledgement failed, so that the sender does not take silence for
  // success.
  auto sent = co_await self->SendMessage(reply.From, kSystemErrorText, telemetry::text::refusal);
  if (!sent.ok()) {
    self->logger_->error(kLogMsg, {{"unable to send to " + reply.From + " from " + registry, sent.error()}});
  }
}

void SMSManager::AnswerBeside(Reply reply) {
  beside("sms answer", answerLate(shared_from_this(), std::move(reply)));
}

task::Task<> SMSManager::answerLate(std::shared_ptr<SMSManager> self, Reply reply) {
  auto answered = co_await self->SendAckedConfirmation(reply.From, reply.To, reply.Body);
  if (answered.ok()) co_return;
  // Standing by is no failure: it is logged as information, and the other errors as errors.
  if (answered.error().is(ErrFenced)) {
    self->unanswered(reply);
  } else {
    self->logger_->error(kLogMsg, {{"SendAckedConfirmation", answered.error()}});
  }
}

// Logs the reply as unanswered when it returns true, so the caller should give up right after it
// and not ask twice.
bool SMSManager::stoodBy(const Reply& reply) const {
  if (fenced_) unanswered(reply);
  return fenced_;
}

void SMSManager::unanswered(const Reply& reply) const {
  logger_->info(kLogMsg, {{"not answered, standing by", "code " + reply.Body + " from " + reply.From}});
}

// Works out the answer without sending it: a text, or the reason why there is none. The caller
// retries the whole function on an error, so each try reads the alert's state again.
task::Task<errors::Result<SMSManager::LateAnswer>> SMSManager::lateAnswer(const std::string& from,
                                                                          const std::string& code) {
  auto ack = co_await store_.GetAlertAckFromSMS(code);
  if (!ack.ok()) co_return ack.error();
  LateAnswer answer;
  answer.alert = ack->Alert;
  if (ack->Alert.is_nil()) {
    auto employee = co_await store_.GetEmployeeFromPhone(from);
    if (!employee.ok()) co_return employee.error();
    logger_->error(kLogMsg, {{"SendAckedConfirmation", "ack attempt for alert code " + code +
                                                           " from " + from + " does not exist"}});
    answer.unknown = true;
    answer.kind = telemetry::text::refusal;
    // A number that belongs to no employee gets no answer to an unknown code; the reason goes back
    // to the caller instead.
    if (employee->is_nil()) {
      answer.why = "nothing sent";
    } else {
      answer.text = kUnknownCodeText;
    }
  } else if (ack->Ack) {
    // An acknowledgement without a user has its author in the comment, as with those notTaken
    // records; an empty comment reads as "system".
    if (ack->User.is_nil()) {
      auto comment = co_await store_.GetAckComment(ack->Alert);
      if (!comment.ok()) co_return comment.error();
      answer.text = "This alert has been acknowledged by " +
                    (comment->empty() ? std::string("system") : *comment);
    } else {
      auto info = co_await store_.GetEmployeeInfo(ack->User);
      if (!info.ok()) co_return info.error();
      // The numbers must be equal as strings for the answer to say "by you"; otherwise it names
      // the employee.
      answer.text = info->Phone == from
                        ? std::string("This alert has already been acknowledged by you")
                        : "This alert has already been acknowledged by " + info->Name;
    }
    answer.text += " at " + ack->When;
  } else {
    using Ack = store::AlertStore::PhoneAck;
    // Fenced: nothing is written or answered by the late route any more.
    if (fenced_) co_return answer;
    std::vector<std::string> comments{kPostAlertWindow};
    auto outcome = co_await store_.AckFromPhone(from, ack->Alert, std::move(comments));
    if (!outcome.ok()) co_return outcome.error();
    switch (*outcome) {
      case Ack::unknown_phone:
        // The text stays empty, so nothing is sent to a number that is not known.
        answer.why = "reply from unknown number: " + from;
        break;
      case Ack::may_not:
        answer.kind = telemetry::text::refusal;
        answer.text = kUnauthorizedText;
        break;
      case Ack::acknowledged_before:
        // Acknowledged by someone else meanwhile: answered as such, read afresh.
        co_return co_await lateAnswer(from, code);
      case Ack::recorded:
        // Counted only where this reply recorded the acknowledgement, so reading the alert again
        // counts nothing twice.
        telemetry::acknowledged(telemetry::ack::late_sms, ack->Level, ack->Received);
        answer.text = "Thank you for acknowledging " + code;
        break;
    }
  }
  co_return answer;
}

task::Task<errors::Status> SMSManager::SendAckedConfirmation(std::string from, std::string to,
                                                             std::string body) {
  (void)to;
  if (fenced_) co_return ErrFenced;
  auto answer =
      co_await task::retried(settings_.db_retry, ctx_, [&] { return lateAnswer(from, body); });
  // Counted once, after the retries; an answer that failed counts as a late code, since nobody
  // learned whether the code exists.
  telemetry::metrics()
      .replies(answer.ok() && answer->unknown ? telemetry::reply::unknown_code : telemetry::reply::late_code)
      .inc();
  if (!answer.ok()) {
    co_return answer.error().wrap("reply not answered: code " + body + " from " + from);
  }
  // Checked again because the fence may have come during the database waits, in which case
  // lateAnswer may have returned an empty answer.
  if (fenced_) co_return ErrFenced;
  // No text means that the sender gets nothing; the reason is returned as an error, which
  // answerLate logs.
  if (answer->text.empty()) co_return errors::make(answer->why);
  auto sent =
      co_await SendMessage(from, std::move(answer->text), answer->kind, {.alert = answer->alert});
  if (!sent.ok()) co_return errors::make("unable to send to " + from + ": " + sent.error().message);
  co_return errors::Status{};
}

}  // namespace sms
