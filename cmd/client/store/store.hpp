// The alert store's queries: everything the alert manager, the SMS manager, the roster watcher and
// the portal ask of the alerts database. Every statement goes through a SqlRunner (the table
// manager) with the statement time-out of the settings and binds its arguments.
//
// Every operation is a coroutine on the event loop. It completes when its statements have
// completed or timed out; the store holds no state between calls except how acknowledgement codes
// are kept unique (a unique index in the database, or a lock in this process where the index
// cannot be made). Operations that report no error log their failures (message "Table Manager"
// unless stated) and return their empty result.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/client/store/employees.hpp"
#include "cmd/client/store/hivetime.hpp"
#include "cmd/client/store/sqlrunner.hpp"
#include "internal/hivealert/alert.hpp"
#include "internal/logging/logging.hpp"

namespace store {

struct StoreSettings {
  std::chrono::milliseconds statement_timeout{10000};
  // Draws one candidate acknowledgement code.
  std::function<std::string()> draw_code;
  int code_attempts = 10;
  // How long after its alert a code can still be answered (the alert manager's reply window): an
  // acknowledged alert received or acknowledged within it keeps its code from being drawn again.
  std::chrono::milliseconds reply_window = std::chrono::hours(24 * 14);
  // The current time (acknowledgement times, portal logins).
  std::function<loose::Time()> now;
  // How long the list of hive ids answers IsHiveKnown before it is read again.
  std::chrono::milliseconds hive_list_period = std::chrono::minutes(1);
};

// What GetAlertAckFromSMS reports; a nil Alert means the code is unknown.
struct AckState {
  bool Ack = false;
  std::string When;  // "2024-03-07 14:05:09 CST"
  uuid::UUID Alert;
  uuid::UUID User;
  std::string Level;       // the alert's level
  loose::Time Received{};  // and its received time
  bool operator==(const AckState&) const = default;
};

// The outcome of SetAckedAlerts. Refused: the request did not decode, nothing was written, and
// `body` is the reason for the employee; otherwise `body` is the JSON object of the results by
// alert. The portal turns this into an HTTP answer.
struct AckOutcome {
  bool refused = false;
  std::string body;
  // The alerts this request acknowledged.
  std::vector<uuid::UUID> acknowledged;
  // Their levels and received times, in the same order.
  struct Received {
    std::string level;
    loose::Time at{};
  };
  std::vector<Received> received;
};

// A portal comment as the comments column holds it: "[<signature>] <text>", where "; [" inside
// the text is written "; \[". Comments are joined by "; " and each begins with its signature in
// brackets, so a text cannot then pass for a further comment signed by someone else.
std::string signedComment(std::string_view signature, std::string_view text);

// The statement AckAlert runs and its arguments (numbered as they are appended).
struct Statement {
  std::string text;
  loose::List args;
};
Statement ackAlertStatement(const std::vector<std::string>& comments, uuid::UUID user,
                            uuid::UUID alert, loose::Time now);

// What a paging keeps of one recipient, as its state row holds it.
struct PagingRecipient {
  std::string number;  // country code followed by phone
  std::string name;    // "Last, First"
  bool canAck = false;
  uuid::UUID employee{};  // nil in states kept before employees were noted
};

// A reply a paging had not decided when it was handed over: the next process decides it first.
struct KeptReply {
  std::string from;
  std::string body;
};

// A text's delivery as last known: "requested" (accepted, its status not learned yet),
// "queued", "sending", "sent", "delivered", "undelivered", "failed", "unknown" (still not final
// at the last poll) or "not_sent" (the create was refused or failed), with the gateway's error
// and, once final, when it became so as the gateway dates it (the message's date_updated).
struct TextDelivery {
  std::string status = "requested";
  std::int64_t errorCode = 0;  // the gateway's, 0: none
  std::string errorMessage{};
  std::optional<std::chrono::system_clock::time_point> finalAt{};
};

// One text the program sent, as its row holds it: for which alert (nil: none) and batch
// (`attempt`, 1 the first; 0 for texts that are not pages), to whom, what kind of text
// (telemetry::text), when it was asked of the gateway and, when the gateway accepted it, when and
// as which message, with its delivery as last known. The rows of a batch's pages are its
// progress: a batch taken up by another process sends the pages that have no row (a page refused
// by the gateway has one, "not_sent", and is tried again by the next batch only).
struct TextRow {
  uuid::UUID alert{};
  int attempt = 0;
  std::string number;
  uuid::UUID employee{};
  std::string kind;  // "page", "confirmation", ...
  std::chrono::system_clock::time_point requested{};
  std::optional<std::chrono::system_clock::time_point> accepted{};
  std::string messageId{};
  TextDelivery delivery{};
};

// A text's delivery learned later, for the row of message `messageId`.
struct TextUpdate {
  std::string messageId;
  TextDelivery delivery;
};

// A text whose delivery is not final yet, as its row tells it.
struct OpenText {
  std::string messageId;
  std::string kind;
  std::string status;
  std::chrono::system_clock::time_point requested{};
  // Since the gateway accepted it, by the database server's clock.
  std::chrono::milliseconds age{0};
};

// A text of an alert's story: who it went to, which and what became of it; no phone number.
struct TextRecord {
  uuid::UUID employee{};  // nil: nobody on the roster
  std::string kind;
  int attempt = 0;
  std::chrono::system_clock::time_point requested{};
  TextDelivery delivery;
};

// What a paging stores with its code: enough to page on in another process.
struct PagingStart {
  std::vector<PagingRecipient> recipients;
  std::string hiveName;
  std::chrono::seconds offset{0};  // the alert's UTC offset, as the hive sent it
  bool repeated = false;           // escalated from repeated warnings
  // Set: the first batch is noted as begun by the code's statement itself, the next page (or the
  // end of the active phase) due this long after; that statement finds the alert unacknowledged.
  std::optional<std::chrono::milliseconds> firstBatch{};
};

// A paging as its state row and its alert's row tell it. The times are the database server's,
// told as durations from its now(), so that the clocks of the client machines never count.
struct PagingState {
  hivealert::Alert alert;  // without its data
  std::string code;
  PagingStart start;
  bool replyWindow = false;  // past its active phase
  int attempt = 0;           // batches begun; 0: none yet
  // Since the first batch went out; unset before it.
  std::optional<std::chrono::milliseconds> sinceFirstSent;
  // Until the next page (critical) or the end of the active phase; negative when overdue.
  std::optional<std::chrono::milliseconds> untilDue;
  bool acknowledged = false;  // its alert was acknowledged meanwhile
  bool orphaned = false;      // its alert is gone
  // Batch `attempt` had gone out; when not, `sentOfAttempt` names the numbers it reached.
  bool batchSent = true;
  std::vector<std::string> sentOfAttempt;
  std::vector<KeptReply> replies;  // to decide first
};

class AlertStore {
 public:
  // `runner` and `log` must outlive the store.
  AlertStore(SqlRunner& runner, const logging::Logger& log, StoreSettings settings = {});
  AlertStore(const AlertStore&) = delete;
  AlertStore& operator=(const AlertStore&) = delete;

  // --- alerts -----------------------------------------------------------------------------
  // Stores the alert; "add alert insert command: %v".
  task::Task<errors::Status> AddAlert(hivealert::Alert al);
  // Turns an error code (per-hive active override first, then the general table) or a topic name
  // into a level; the result never carries IsRepeated.
  task::Task<errors::Result<hivealert::Alert>> ReconfigureAlert(hivealert::Alert al);
  // Unacknowledged alerts of the same hive, level and message received after Timestamp - window
  // (the level and message as classified).
  task::Task<std::vector<hivealert::Alert>> GetRepeatedAlerts(hivealert::Alert al,
                                                             std::chrono::nanoseconds window);
  task::Task<errors::Result<std::vector<AlertedEmployees>>> GetAlertedEmployees(hivealert::Alert al);
  // Whether the alerts database knows a hive with this id. Answered from the list of hive ids the
  // store keeps while it is fresher than StoreSettings::hive_list_period; an id the list lacks,
  // or a list older than that, waits for the list read again (one query, begun after the call,
  // whose answer the calls waiting meanwhile share; one read at a time), so that a hive added a
  // moment ago is found. "get hive ids: %v" when that query fails.
  task::Task<errors::Result<bool>> IsHiveKnown(uuid::UUID hive);
  // The hive's name; empty when no hive has that id; "get hive name: %v".
  task::Task<errors::Result<std::string>> GetHiveName(uuid::UUID hive);
  // The time `t`, written with the UTC offset `offset` (an alert's Timestamp and Offset), in the
  // hive's zone: long form; short form at its own offset when the zone is unknown; long form at its
  // own offset when the hive has no zone.
  task::Task<std::string> GetHiveTime(loose::Time t, std::chrono::seconds offset, uuid::UUID hive);
  // Whether alerts of the level are paged by SMS; "is alert sms: %v".
  task::Task<errors::Result<bool>> IsAlertSMS(std::string level);
  // GetAlertedEmployees and IsAlertSMS of the alert's level, asked together.
  task::Task<std::pair<errors::Result<std::vector<AlertedEmployees>>, errors::Result<bool>>>
  GetAlertedEmployeesAndSMS(hivealert::Alert al);
  // GetAlertedEmployees and GetRepeatedAlerts, asked together.
  task::Task<std::pair<errors::Result<std::vector<AlertedEmployees>>, std::vector<hivealert::Alert>>>
  GetAlertedEmployeesAndRepeats(hivealert::Alert al, std::chrono::nanoseconds window);
  // AddAlert and IsAlertSMS of the alert's level, sent together.
  task::Task<std::pair<errors::Status, errors::Result<bool>>> AddAlertAndSMS(hivealert::Alert al);
  // A six-digit code that no other alert that can still be answered holds (unacknowledged, or
  // received or acknowledged within the reply window), stored on the alert; "set alert code: %v",
  // also when no alert has that id or every code drawn was in use. With the code index (EnsureCodeIndex) the database refuses a
  // code already open, also one assigned by another process at the same moment, and calls run
  // side by side; without it calls of this store are taken one at a time.
  // With `state`, the paging's state row is written in the same statement: a code is never
  // assigned without it. An alert acknowledged meanwhile gets none: the code is empty.
  task::Task<errors::Result<std::string>> SetAlertCode(uuid::UUID alert,
                                                       const PagingStart* state = nullptr);
  // Creates the unique index over the codes of unacknowledged alerts if it is missing, and assigns
  // codes by it from then on. Where it cannot be created (open alerts already share a code), logs
  // that once and keeps assigning codes one at a time in this process. True when the index is in
  // place. The table manager calls it after the init script and after every update script.
  task::Task<bool> EnsureCodeIndex();
  // The most recently received alert holding the code (a nil Alert when none, or when its row
  // cannot be read); "get alert ack from sms: %v" when the query fails.
  task::Task<errors::Result<AckState>> GetAlertAckFromSMS(std::string code);
  // The alert's comments; empty when it has none or no alert has that id; "get ack comment: %v".
  task::Task<errors::Result<std::string>> GetAckComment(uuid::UUID alert);
  // Appends "; " and the comment to the alert's comments (the comment alone when there are none),
  // in one statement: concurrent appends all land, and no failed read can drop the earlier ones.
  task::Task<> AppendComment(std::string comment, uuid::UUID alert);
  // Marks the alert acknowledged now, by `user` unless nil, replacing its comments by the given
  // ones joined with blanks (none: comments kept); "table manager ack alert: %v", also when no
  // alert has that id. An acknowledgement already recorded is never replaced: its time, user and
  // comments stay, and the given comments are appended to them.
  task::Task<errors::Status> AckAlert(std::vector<std::string> comments, uuid::UUID user,
                                      uuid::UUID alert);
  // AckAlert for an alert that nobody has acknowledged yet: an acknowledgement already recorded
  // (by an employee, the portal or the system) is left as it is. True when this call recorded
  // it, false when the alert was already acknowledged; "table manager ack open alert: %v", also
  // when no alert has that id.
  task::Task<errors::Result<bool>> AckOpenAlert(std::vector<std::string> comments, uuid::UUID user,
                                               uuid::UUID alert);
  // A code sent back from `phone` for an open alert: who sent it, whether they may acknowledge,
  // and, when they may, AckOpenAlert with `comments` as theirs. The paging and the late route
  // answer the outcome each with their own texts. Fails only when the database does.
  enum class PhoneAck {
    recorded,             // this reply acknowledged the alert
    acknowledged_before,  // someone had acknowledged it first
    may_not,              // the sender may not acknowledge
    unknown_phone,        // the sender is nobody's phone
  };
  task::Task<errors::Result<PhoneAck>> AckFromPhone(std::string phone, uuid::UUID alert,
                                                    std::vector<std::string> comments);
  // Open alerts with a code and no paging state: left by a process that kept none.
  task::Task<std::vector<uuid::UUID>> GetUnackedSMS();
  // The alerts nobody has acknowledged, counted by level: every level of protected.topics (0 when
  // none is open) and any other level an open alert has; "table manager open alerts: %v".
  task::Task<errors::Result<std::vector<std::pair<std::string, std::int64_t>>>> CountOpenAlerts();
  // Whether the alert is acknowledged, and by whom (nil: by nobody named); "table manager ack
  // state: %v", also when no alert has that id.
  struct Acknowledgement {
    bool acknowledged = false;
    uuid::UUID user;
  };
  task::Task<errors::Result<Acknowledgement>> GetAcknowledgement(uuid::UUID alert);

  // --- paging state (pagingqueries.cpp) -----------------------------------------------------
  // Creates the table of paging states if it is missing (two processes at once are serialised
  // by a transaction lock). True when it is in place; until then nothing is written to it and
  // GetUnackedSMS counts every coded open alert as left over. The table manager calls it with
  // EnsureCodeIndex.
  task::Task<bool> EnsurePagingTable();
  [[nodiscard]] bool keepsPagings() const { return pagings_table_; }
  // Batch `attempt` (1: the first) has gone out: the next page (or the end of the active phase)
  // is due `untilDue` from now. The first batch also notes now as when the first pages went out,
  // which the reply window counts from.
  task::Task<errors::Status> PagingBatch(uuid::UUID alert, int attempt,
                                         std::chrono::milliseconds untilDue);
  // Batch `attempt` begins: noted (when kept) as begun and not gone out, the next page due
  // `untilDue` from now, and in the same statement the alert's acknowledgement read, so that
  // nothing is paged for an alert acknowledged meanwhile; "batch begins: %v".
  task::Task<errors::Result<Acknowledgement>> BatchBegins(uuid::UUID alert, int attempt,
                                                          std::chrono::milliseconds untilDue);
  // --- texts (textqueries.cpp) ---------------------------------------------------------------
  // Writes a text's row. Rows that come while one write is under way go together in the next
  // statement, so that a burst writes a statement per round trip rather than one per text.
  // Completes once the row is written; "text rows: %v".
  task::Task<errors::Status> TextSent(TextRow row);
  // The deliveries learned, each on the row of its message, in one statement; "text updates: %v".
  task::Task<errors::Status> TextsUpdated(std::vector<TextUpdate> updates);
  // The texts the gateway accepted whose delivery is not final yet, oldest first;
  // "open texts: %v".
  task::Task<errors::Result<std::vector<OpenText>>> OpenTexts();
  // The texts of one alert, in the order they were requested; "texts of alert: %v".
  task::Task<errors::Result<std::vector<TextRecord>>> TextsOf(uuid::UUID alert);
  // Removes the rows of texts whose alert was acknowledged (or closed) more than `keep` ago, and
  // of texts without an alert (or whose alert is gone) requested more than `keep` ago; how many
  // went; "remove old texts: %v".
  task::Task<errors::Result<std::int64_t>> RemoveOldTexts(std::chrono::milliseconds keep);
  // Keeps a reply the paging could not decide for the process that takes the paging up;
  // "keep reply: %v".
  task::Task<errors::Status> KeepReply(uuid::UUID alert, KeptReply reply);
  // Appends `comment` to the alert's comments and, in the same statement, moves the paging to
  // its reply window (`replyWindow`) or removes its state (acknowledged, or closed).
  task::Task<errors::Status> EndActivePhase(uuid::UUID alert, std::string comment, bool replyWindow);
  // Removes the paging's state.
  task::Task<errors::Status> PagingEnded(uuid::UUID alert);
  // Every paging state with its alert; "get pagings: %v".
  task::Task<errors::Result<std::vector<PagingState>>> GetPagings();

  // --- employees --------------------------------------------------------------------------
  task::Task<std::vector<AlertedEmployees>> GetEmployees();
  task::Task<errors::Status> SetEmpInitialized(uuid::UUID employee);
  task::Task<errors::Status> SetEmpActive(bool active, uuid::UUID employee);
  // The employee whose country code followed by phone equals `number` exactly; nil if none;
  // "get employee from phone: %v" when the query fails.
  task::Task<errors::Result<uuid::UUID>> GetEmployeeFromPhone(std::string number);
  struct EmployeeInfo {
    std::string Name;   // "Last, First"
    std::string Phone;  // country code followed by phone
  };
  // Empty fields when no employee has that id; "get employee info: %v" when the query fails.
  task::Task<errors::Result<EmployeeInfo>> GetEmployeeInfo(uuid::UUID employee);
  // "employee can ack: %v" when the query fails.
  task::Task<errors::Result<bool>> EmployeeCanAck(uuid::UUID employee);

  // --- portal -----------------------------------------------------------------------------
  task::Task<errors::Status> SetAuthToken(std::string token, uuid::UUID employee);
  task::Task<errors::Status> SetAuthTime(uuid::UUID employee);
  // Ends the login: the employee's token is removed when it is still `token`.
  task::Task<errors::Status> EndAuthToken(std::string token, uuid::UUID employee);
  // True while the last login or keep-alive is less than `window` ago.
  task::Task<bool> IsAuthValid(std::chrono::nanoseconds window, uuid::UUID employee);
  // The employee holding the token; nil if none. The token never reaches the log.
  task::Task<uuid::UUID> GetIDFromAuthToken(std::string token);
  // The document of the unacknowledged alerts of the last month on the employee's hives and
  // topics; nothing when the employee's topic map is empty or a query failed.
  task::Task<std::optional<std::string>> GetUnackedAlertsJSON(uuid::UUID employee);
  // Applies a posted acknowledgement request; 200 with the per-alert results, 400 for a body that
  // does not decode. It writes only to alerts that GetUnackedAlertsJSON lists for the employee at
  // the moment of each write (the condition is part of the statement); any other id is answered
  // as an id that matches no alert. Comments are appended in one statement, and an
  // acknowledgement already recorded is never replaced.
  task::Task<AckOutcome> SetAckedAlerts(std::string body, uuid::UUID employee);
  task::Task<std::vector<std::string>> GetAvailableRoles();
  task::Task<std::vector<std::string>> GetRoleTopics(std::string title);
  task::Task<bool> GetCanAck(std::string title);
  task::Task<std::vector<std::string>> GetAvailableHives();
  task::Task<std::vector<std::string>> GetAvailableLocations();

 private:
  task::Task<errors::Result<db::Rows>> query(std::string_view q, loose::List args);
  task::Task<errors::Status> exec(std::string_view stmt, loose::List args);
  // The recipients from GetAlertedEmployees' rows; whether IsAlertSMS' rows say the level is paged.
  errors::Result<std::vector<AlertedEmployees>> employeesOf(errors::Result<db::Rows> rows) const;
  errors::Result<bool> isSMS(const errors::Result<db::Rows>& rows) const;
  // The row (ack IS TRUE, ack_user) of one alert; "<prefix>: %v", also when no alert has that id.
  static errors::Result<Acknowledgement> acknowledgementOf(const errors::Result<db::Rows>& rows,
                                                           std::string_view prefix,
                                                           uuid::UUID alert);
  // The alerts in GetRepeatedAlerts' rows (a failure logged, and no alerts).
  std::vector<hivealert::Alert> repeatsOf(const errors::Result<db::Rows>& rows) const;
  task::Task<std::vector<std::string>> textList(std::string q, loose::List args, const char* key);
  // Hive name -> the topics (alert levels) the employee's roles cover there; every hive of
  // `hiveNames` has an entry. Empty when a query failed (logged).
  using TopicMap = std::map<std::string, std::set<std::string>>;
  task::Task<TopicMap> topicMap(uuid::UUID employee, std::vector<std::string> hiveNames);
  task::Task<errors::Result<std::string>> assignCode(uuid::UUID alert, const PagingStart* state);
  // Reads the hive ids into hives_ (hiveids.cpp).
  task::Task<> readHiveIds();

  SqlRunner& runner_;
  const logging::Logger& log_;
  StoreSettings settings_;
  // Set while the database's unique index guards the codes of unacknowledged alerts.
  bool code_index_ = false;
  // The fall-back to the lock has been logged (once until the index is back).
  bool code_fallback_logged_ = false;
  // Set while the table of paging states is in place.
  bool pagings_table_ = false;
  bool pagings_fallback_logged_ = false;
  // Text rows waiting for the next write, and whether one is under way (event loop only).
  struct TextWrite;
  std::shared_ptr<TextWrite> texts_waiting_;
  bool texts_writing_ = false;
  task::Task<> writeTexts();
  // Serialises SetAlertCode without the index: a token in this one-place queue is the lock.
  task::Queue<bool> code_lock_{1};
  // The hives' zones, loaded off the event loop when a hive's row is first read.
  Zones zones_;
  // The hive ids IsHiveKnown answers from, and the reads of them.
  struct HiveIds {
    std::set<uuid::UUID> ids;
    std::optional<task::Clock::time_point> readAt;  // the last read that succeeded
    errors::Status outcome;                         // of the last read
    bool reading = false;
    std::uint64_t started = 0;   // reads begun
    std::uint64_t finished = 0;  // reads ended
    task::Event ended;           // set when the read under way ends
  };
  HiveIds hives_;
};

}  // namespace store
