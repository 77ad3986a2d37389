// The SMS manager: owns the gateway client through which every SMS of the system is sent, and
// routes every incoming reply to where it belongs.
//
// Replies arrive one at a time on the "sms_reply" stream and go, in this order, to:
//   - the roster watcher (GetCtrlChan) when the whole text is STOP, QUIT, START or RESUME in any
//     letter case (rewritten to upper case, RESUME to START);
//   - the paging waiting for the text as its acknowledgement code (RegisterAlert; one paging per
//     code);
//   - the portal login questioning the sending phone (RegisterPhone);
//   - otherwise an answer from the database (SendAckedConfirmation).
// Every hand-over is to a queue without buffer and waits at most Settings::handover_limit for the
// receiver; a reply nobody takes (also when its queue is closed meanwhile) is answered with
// kSystemErrorText, and a code's alert is then closed with "system_proctimeout" unless it has been
// acknowledged already. Every text the router sends, and every answer it reads from the database,
// goes out in a task of its own beside the reply loop, so that the next reply never waits for a
// send; a database step that fails there is tried again (Settings::db_retry) and, failing still,
// logged with nothing sent. An account arriving on "sms_update" replaces the current client once it
// has connected; sends under way finish on the client they started with.
//
// A process that no longer acts for its site fences its manager (Fence): from then on nothing is
// answered or written by the late route (a reply no paging takes, one a paging hands on, a code
// nobody took within the limit), while replies for a registered code still reach their paging.
//
// Every text sent gets a row in the store (TextSent) with its first status. While the manager
// acts for its site (from Unfence to Fence or Close) one poller task asks the gateway again for
// the texts not final (delivery.hpp), those of the rows it found when it started and those sent
// since, writes what it learned in one statement per round, and removes old rows now and then. A
// fenced manager, or one never unfenced, polls nothing: its texts' rows wait for the next process
// that acts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "cmd/client/sms/delivery.hpp"
#include "cmd/client/store/store.hpp"
#include "internal/errors/errors.hpp"
#include "internal/logging/logging.hpp"
#include "internal/smsgw/client.hpp"
#include "internal/task/task.hpp"

namespace sms {

// Texts sent by the router.
inline constexpr const char* kSystemErrorText =
    "System Error, Please contact Corvanta (sms code not recognized)";
inline constexpr const char* kUnknownCodeText = "Unknown alert code.  Contact Corvanta";
inline constexpr const char* kUnauthorizedText = "Sorry, you are unauthorized to acknowledge";
// The comments with which a code nobody took closes its alert.
inline constexpr const char* kProcessingTimeout = "system_proctimeout";
// The comments of an acknowledgement by SMS after the paging has ended.
inline constexpr const char* kPostAlertWindow = "post alert window";

// A reply the late route did not answer because the manager is fenced.
inline const errors::Error ErrFenced{"standing by: nothing written or sent", "sms.ErrFenced"};

struct Settings {
  // How long a reply waits for its receiver (roster watcher, paging, portal login).
  std::chrono::milliseconds handover_limit{10000};
  // A phone is sent at most login_questions login questions within any login_question_window.
  int login_questions = 5;
  std::chrono::milliseconds login_question_window = std::chrono::minutes(10);
  // A database step of an answer that failed is tried again this way, beside the reply loop.
  task::Retry db_retry;
  // The gateway every client connects to (base URL, trusted roots, the pause of a send).
  smsgw::Settings gateway = smsgw::settingsFromEnvironment();
  // When texts not final are asked again, and how long their rows are kept.
  DeliverySettings delivery;
};

// What a text is about, for its row: its alert (nil: none), the batch of a page (1 the first; 0
// for other texts) and its recipient on the roster (nil: none).
struct TextFor {
  uuid::UUID alert{};
  int attempt = 0;
  uuid::UUID employee{};
  // A page of a critical alert, which goes before other pages while requests wait.
  bool isCritical = false;
};

// The two streams the workers read: incoming replies and new gateway accounts, each a queue of
// JSON payloads. A stream that closes ends its worker. They belong to the messaging layer and
// outlive the manager.
struct Streams {
  task::Queue<std::string>* sms_reply = nullptr;
  task::Queue<std::string>* sms_update = nullptr;
};

using Reply = smsgw::SMSReplyMessage;
// A reply queue: a hand-over (capacity 0) read by the one task that registered it.
using ReplyQueue = task::Queue<Reply>;
using ReplyQueuePtr = std::shared_ptr<ReplyQueue>;

// What became of a portal login's claim on a phone.
enum class PhoneClaim {
  registered,  // the login may send its question and wait
  pending,     // an earlier login still waited for the phone's answer: both are ended
  too_many,    // the phone had all the login questions its window allows
};

// One portal login's claim on a phone: the queue its replies arrive on, and which registration
// it was, so that a late clean-up cannot remove a newer login's queue.
struct PhoneRegistration {
  PhoneClaim claim = PhoneClaim::registered;
  ReplyQueuePtr queue;  // registered only
  std::uint64_t id = 0;
  // Set, and the queue closed, when a later login for the phone came while this one waited.
  std::shared_ptr<std::atomic<bool>> contested = std::make_shared<std::atomic<bool>>(false);
  // How long the login's question can be answered once it has gone out.
  std::chrono::milliseconds answerable{0};
};

// One paging's claim on an acknowledgement code: the queue its replies arrive on, and which
// registration it was, so that the paging's clean-up cannot remove another paging's queue.
struct AlertRegistration {
  ReplyQueuePtr queue;  // none: another paging holds the code
  std::uint64_t id = 0;
  [[nodiscard]] bool registered() const { return queue != nullptr; }
};

class SMSManager : public std::enable_shared_from_this<SMSManager> {
 public:
  // The process-wide manager. The first successful call connects `client` (its number must
  // belong to its account and be in service), logs the number in use and starts the workers;
  // later calls return that manager and no error. A failed call starts nothing. `store` must
  // outlive the manager. Runs on the event loop.
  // `settings` has no default on purpose: a defaulted Settings would be a temporary inside the
  // caller's co_await, which g++ 12 destroys twice; callers name theirs.
  static task::Task<errors::Result<std::shared_ptr<SMSManager>>> Init(
      std::shared_ptr<logging::Logger> logger, Streams mq, store::AlertStore& store,
      smsgw::Client client, Settings settings);
  // Init's work without the process-wide guard: a new manager on every call (tests).
  static task::Task<errors::Result<std::shared_ptr<SMSManager>>> create(
      std::shared_ptr<logging::Logger> logger, Streams mq, store::AlertStore& store,
      smsgw::Client client, Settings settings);

  // Cancels the workers and completes when both have ended (a reply being answered or a client
  // being connected finishes first). A second call waits as well.
  // Answers still going out in tasks of their own end as well (a send under way ends with an
  // error, a pause before a retry at once).
  task::Task<> Close();

  // Sends through the current client; the send keeps that client even when an update replaces
  // it meanwhile. Completes when the gateway has answered (or failed); Close ends a send under way
  // with an error.
  // `kind` names the text in the metrics (telemetry::text); a page that fails is counted by cause.
  // The text's row (`about` it) is written before it completes, also for a create that failed
  // ("not_sent"); a row that cannot be written is logged.
  task::Task<errors::Status> SendMessage(std::string to, std::string body, std::string_view kind,
                                         TextFor about = {});
  // SendMessage that tells the gateway's id of the message sent.
  task::Task<errors::Result<std::string>> SendText(std::string to, std::string body,
                                                   std::string_view kind, TextFor about = {});

  // The roster watcher's queue: keyword replies, their Body rewritten to STOP, QUIT or START.
  [[nodiscard]] std::shared_ptr<ReplyQueue> GetCtrlChan() const { return ctrl_; }

  // A new queue for replies carrying `code`. Refused (no queue) while another paging holds the
  // code: a code belongs to one paging at a time, and the refused paging draws another.
  AlertRegistration RegisterAlert(const std::string& code);
  // Closes and forgets the code's queue only while it is still `registration`'s: a refused or
  // stale registration leaves the holder's queue alone.
  void UnregisterAlert(const std::string& code, const AlertRegistration& registration);
  // A new queue for replies from `phone` (exactly as replies carry it in From), and one more of
  // the phone's login questions counted; its question can be answered for `answerable` once it
  // has gone out. Refused, with nothing counted, when the phone has had Settings::login_questions
  // within the window (too_many), or when an earlier login still waits for the phone (pending):
  // that login's queue is closed and its registration marked contested and dropped, so that
  // neither login takes the phone's answer. After such a clash every login for the phone is
  // refused (pending) until no question sent to it can be answered any more: the owner's answer
  // to a question asked before the clash then reaches no login started after it.
  PhoneRegistration RegisterPhone(const std::string& phone, std::chrono::milliseconds answerable);
  // The registration's question has gone out, or its send failed (the gateway may have taken it
  // all the same): it can be answered for its `answerable` from now. A registration that ends
  // without this call counts from its UnregisterPhone.
  void QuestionSent(const std::string& phone, const PhoneRegistration& registration);
  // Closes and forgets the phone's queue only while it is still `registration`'s: the clean-up of
  // a login that a newer one from the same phone has replaced leaves the newer login's queue
  // alone (a stale registration's queue was already closed when it was replaced).
  void UnregisterPhone(const std::string& phone, const PhoneRegistration& registration);

  // Answers a reply that no task waits for from the database: late acknowledgements, codes of
  // acknowledged alerts, unknown codes. `to` is not used. Fails with "nothing sent" or "reply from
  // unknown number: ..." when the sender is nobody's phone and nothing is sent, and with "reply
  // not answered: ..." when the database still fails after Settings::db_retry. A late
  // acknowledgement is thanked only once it is recorded; one that finds the alert acknowledged
  // meanwhile is answered as a code of an acknowledged alert.
  task::Task<errors::Status> SendAckedConfirmation(std::string from, std::string to,
                                                   std::string body);
  // SendAckedConfirmation in a task of its own, its failure logged; Close waits for it.
  void AnswerBeside(Reply reply);

  // From now on the late route answers nothing (SendAckedConfirmation fails with ErrFenced before
  // it writes or sends, AnswerBeside logs the reply as not answered, a code nobody took closes
  // nothing and is not answered); hand-overs to registered codes and phones go on. Unfence ends
  // it. Event loop.
  // The gateway's line is closed meanwhile: the texts waiting in it end at once with
  // smsgw::ErrDropped (nothing is sent of them: they are the next active process's), as does every
  // text that would have to wait; texts already in flight finish. Close drops the line the same
  // way before it cancels what is under way.
  // Fence also stops the delivery poller at once (a poll under way ends, nothing more is
  // written); Unfence starts it (again) from the rows of the texts not final.
  void Fence();
  void Unfence();
  [[nodiscard]] bool fenced() const { return fenced_; }

  // The client sends go through now.
  [[nodiscard]] std::shared_ptr<const smsgw::Client> client() const;
  // Set when both workers have ended.
  [[nodiscard]] const task::Event& closed() const { return closed_; }

 private:
  SMSManager(std::shared_ptr<logging::Logger> logger, Streams mq, store::AlertStore& store,
             Settings settings);
  static task::Task<> exec(std::shared_ptr<SMSManager> self);
  // The stream's next payload; nothing once the manager is cancelled or the stream has ended.
  task::Task<std::optional<std::string>> nextPayload(task::Queue<std::string>& stream);
  task::Task<> updateWorker();
  task::Task<> replyWorker();
  task::Task<> route(Reply reply);
  // Hands the reply to the queue within the limit; true when it was taken or the manager is
  // closing. Not taken (also: the queue closed meanwhile): false, and the sender is answered with
  // kSystemErrorText beside the loop, after the code's alert is closed when `code`.
  task::Task<bool> handOver(Reply reply, ReplyQueuePtr queue, const char* registry, bool code);
  static task::Task<> notTaken(std::shared_ptr<SMSManager> self, Reply reply,
                               const char* registry, bool code);
  static task::Task<> answerLate(std::shared_ptr<SMSManager> self, Reply reply);
  // True when the manager is fenced: the reply goes unanswered, with its record (unanswered).
  bool stoodBy(const Reply& reply) const;
  // The INFO record of a reply the fenced manager did not answer.
  void unanswered(const Reply& reply) const;
  // What a reply no task waits for is answered with: `text`, or nothing, `why` saying why.
  struct LateAnswer {
    std::string text;
    std::string why;
    std::string_view kind = "confirmation";  // the text's kind in the metrics
    bool unknown = false;                     // no alert ever carried the code
    uuid::UUID alert{};                       // the code's alert, for the text's row
  };
  // Fails only on a database error (tried again by the caller); fenced before its write, nothing
  // is written and the answer's text is empty.
  task::Task<errors::Result<LateAnswer>> lateAnswer(const std::string& from, const std::string& code);
  // Starts `work` beside the reply loop, counted until it ends.
  void beside(const char* name, task::Task<> work);
  ReplyQueuePtr alertQueue(const std::string& code);
  // The registration's question counts as gone out at `now`, once. Called with mu_ held.
  void questionOut(const std::string& phone, const PhoneRegistration& registration,
                   std::chrono::steady_clock::time_point now);
  ReplyQueuePtr phoneQueue(const std::string& phone);

  // --- delivery (delivery.cpp) ---
  struct Poller;
  // Starts the poller unless one runs (or the manager closes); ends it, if one runs.
  void startPolling();
  void stopPolling();
  static task::Task<> poll(std::shared_ptr<SMSManager> self, std::shared_ptr<Poller> poller);
  // One round: the polls due, asked by at most DeliverySettings::polls_at_once requests at a
  // time, their rows written in one statement. False once cancelled.
  struct Round;
  task::Task<bool> pollDue(std::shared_ptr<Poller> poller);
  // Asks for the round's texts one after the other until none is left; sets `ended`.
  static task::Task<> pollSome(std::shared_ptr<SMSManager> self, std::shared_ptr<Poller> poller,
                               std::shared_ptr<Round> round, task::Event ended);
  // Removes the rows kept long enough.
  task::Task<> removeOldTexts(const task::Scope& scope);
  // Hands a text not final to the poller, when one runs.
  void watch(const store::TextRow& row);
  // The delivery as a row holds it.
  static store::TextDelivery noted(const smsgw::Delivery& delivery);
  // A final delivery counted in the metrics under `kind`, a delivered one also timed from
  // `requested`; nothing for one not final.
  static void count(const store::TextDelivery& delivery, std::string_view kind,
                    std::chrono::system_clock::time_point requested);
  // The gateway's error code of a failed create (0: none, or not the gateway's).
  static std::int64_t gatewayCode(const errors::Error& error);

  task::Scope ctx_;
  task::Event closed_;
  std::shared_ptr<Poller> poller_;  // while the manager acts (event loop only)
  std::shared_ptr<logging::Logger> logger_;
  Streams mq_;
  store::AlertStore& store_;
  Settings settings_;
  std::shared_ptr<ReplyQueue> ctrl_ = std::make_shared<ReplyQueue>(0);
  bool fenced_ = false;
  // Tasks beside the reply loop still running (event loop only), and the timer Close waits on
  // until they have ended.
  std::size_t beside_ = 0;
  std::optional<task::asio::steady_timer> besideIdle_;

  // Guards both registries and the current client; never held across a wait.
  mutable std::mutex mu_;
  struct AlertEntry {
    ReplyQueuePtr queue;
    std::uint64_t id = 0;
  };
  std::map<std::string, AlertEntry> alertmap_;
  std::uint64_t last_alert_id_ = 0;
  struct PhoneEntry {
    ReplyQueuePtr queue;
    std::uint64_t id = 0;
    std::shared_ptr<std::atomic<bool>> contested;
  };
  std::map<std::string, PhoneEntry> phonemap_;
  std::uint64_t last_phone_id_ = 0;
  // Per phone, when its login questions of the current window were granted, oldest first.
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> questions_;
  // Per phone, the login questions that may still be answered: those being sent (by their
  // registration's id) and until when the last one sent can be; and whether logins clashed.
  struct Answerable {
    std::set<std::uint64_t> sending;
    std::chrono::steady_clock::time_point until{};
    bool clashed = false;
  };
  std::map<std::string, Answerable> answerable_;
  std::shared_ptr<const smsgw::Client> client_;
};

// The keyword a reply's whole text stands for (STOP, QUIT or START), compared without regard to
// letter case and with nothing trimmed; empty when the text is no keyword.
std::string keyword(std::string_view body);

}  // namespace sms
