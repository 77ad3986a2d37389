// Alert queries of the store: classification, repeats, paging lists, codes, acknowledgements.
#include <date/tz.h>

#include <nlohmann/json.hpp>

#include "cmd/client/store/detail.hpp"
#include "cmd/client/store/hivetime.hpp"
#include "cmd/client/store/store.hpp"
#include "internal/msgpack/msgpack.hpp"
#include "internal/randcode/randcode.hpp"

namespace store {

using detail::kLogMsg;
using hivealert::Alert;

namespace {

// The acknowledgement state of one alert as a row reports it.
struct resPack {
  // The id stays raw bytes here. GetAlertAckFromSMS turns it into a UUID afterwards and only logs
  // a wrong length, so a bad id does not by itself lose the rest of the answer.
  std::vector<std::uint8_t> Id;
  std::string TZ;
  bool Ack = false;
  std::vector<std::uint8_t> User;
  // Null columns are left out of the map that fills this record, so a null ack_time leaves this
  // default. The reader therefore looks at the row itself to tell a missing time from a real one.
  loose::Time When{};
  static constexpr std::string_view kRecordName = "tablemanager.resPack";  // as error texts name it
  // The third argument of each field is the key that GetAlertAckFromSMS puts in its map, so this
  // list and the kKeys array there must change together.
  static constexpr auto fields() {
    using loose::field;
    return std::tuple{field("Id", &resPack::Id, "id"), field("TZ", &resPack::TZ, "timezone"),
                      field("Ack", &resPack::Ack, "ack"), field("User", &resPack::User, "user"),
                      field("When", &resPack::When, "when")};
  }
};

// Makes two unacknowledged alerts unable to share a code: assigning a code that an open alert
// already holds fails with a unique violation.
constexpr const char* kOpenCodesIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS alerts_open_codes_unique ON protected.alerts (sms_code) "
    "WHERE ack IS NULL";
// assignCode takes this state as a lost race for a code and draws another; any other error ends
// the assignment.
constexpr const char* kUniqueViolation = "23505";  // SQLSTATE

// The length is checked before the copy because a UUID holds exactly 16 bytes: a longer vector
// would be written past its end, and a shorter one would leave part of the id unset.
errors::Result<uuid::UUID> uuidFromBytes(const std::vector<std::uint8_t>& b) {
  if (b.size() != 16) return errors::make("invalid UUID (got " + std::to_string(b.size()) + " bytes)");
  uuid::UUID id;
  std::copy(b.begin(), b.end(), id.bytes.begin());
  return id;
}

// Texts, booleans and integers keep their JSON type; whatever else a column holds goes in as text.
// Nulls are dropped by the caller before they get here.
nlohmann::json toJson(const loose::Value& v) {
  if (const auto* s = v.get_if<std::string>()) return *s;
  if (const auto* b = v.get_if<bool>()) return *b;
  if (v.is_integer()) return v.as_int64();
  return plainText(v);
}

}  // namespace

// Placeholders are numbered from the size of the argument list after each push, so an optional
// part that is left out shifts the later numbers correctly. With a nil user and one comment the
// time is $1, the comment $2 and the alert $3; with a user as well, the alert becomes $4. A new
// part must push its argument first and take its number second.
Statement ackAlertStatement(const std::vector<std::string>& comments, uuid::UUID user,
                            uuid::UUID alert, loose::Time now) {
  // Every value is chosen from the row as it was: an acknowledgement already recorded keeps its
  // time, its user and its comments, which the new comments follow.
  Statement s{"UPDATE protected.alerts SET ack_time = CASE WHEN ack IS TRUE THEN ack_time ELSE $1 END",
              {loose::Value(now)}};
  // A nil user leaves the ack_user column out of the statement altogether, so an acknowledgement
  // without a known user neither sets nor clears it.
  if (!user.is_nil()) {
    s.args.emplace_back(user.str());
    const auto n = "$" + std::to_string(s.args.size());
    s.text += ", ack_user = CASE WHEN ack IS TRUE THEN ack_user ELSE " + n + "::uuid END";
  }
  // The comments are joined with spaces into one argument, which the CASE uses in both branches.
  // On an acknowledged alert holding "called", the comments "on" and "site" give "called; on
  // site"; on an alert not yet acknowledged, "on site" replaces whatever text is there.
  if (!comments.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < comments.size(); ++i) {
      if (i > 0) joined += ' ';
      joined += comments[i];
    }
    s.args.emplace_back(std::move(joined));
    const auto n = "$" + std::to_string(s.args.size());
    s.text += ", comments = CASE WHEN ack IS NOT TRUE OR comments IS NULL OR comments = '' THEN " + n +
              " ELSE comments || '; ' || " + n + " END";
  }
  // The WHERE clause has to stay at the end of the text: AckAlert and AckOpenAlert extend it with
  // a further condition or a RETURNING clause.
  s.args.emplace_back(alert);
  s.text += ", ack = true WHERE id = $" + std::to_string(s.args.size());
  return s;
}

namespace {

constexpr const char* kDevLevelQuery =
    "SELECT level FROM public.error_code_dev WHERE hive_id = $1 AND code = $2 AND active = true";
constexpr const char* kCodeLevelQuery = "SELECT level from protected.error_codes WHERE code = $1";
constexpr const char* kAlertedEmployeesQuery =
    "SELECT id, last_name, first_name, country_code, phone, sms_delivery, can_ack "
    "FROM protected.getEmpListFromHiveAlert($1, $2)";
// The constant 1 comes back as a 32-bit integer, which is the type isSMS looks for; selecting
// something else here would turn every answer into false.
constexpr const char* kAlertSMSQuery = "SELECT 1 FROM protected.topics WHERE name = $1 AND sms_delivery = true";

}  // namespace

AlertStore::AlertStore(SqlRunner& runner, const logging::Logger& log, StoreSettings settings)
    : runner_(runner), log_(log), settings_(std::move(settings)) {
  // Filling the gaps once here lets the other methods call both functions without testing them.
  // Six characters from ten digits give at most 1,000,000 different codes, so assignCode has to
  // expect a draw that is already in use.
  if (!settings_.draw_code) {
    settings_.draw_code = [] { return randcode::draw("0123456789", 6); };
  }
  if (!settings_.now) {
    settings_.now = [] { return loose::Time(std::chrono::system_clock::now()); };
  }
}

// The text arrives as a view and must outlive the call. The callers here await it in the same
// expression, which keeps even a temporary such as s.text + " RETURNING id" alive long enough.
task::Task<errors::Result<db::Rows>> AlertStore::query(std::string_view q, loose::List args) {
  return runner_.sqlQuery(std::string(q), std::move(args), settings_.statement_timeout);
}

// The result is reduced to success or error, so an UPDATE that matches no row also counts as
// success. Methods that must know whether a row was hit use query with RETURNING instead.
task::Task<errors::Status> AlertStore::exec(std::string_view stmt, loose::List args) {
  auto ran =
      co_await runner_.sqlExec(std::string(stmt), std::move(args), settings_.statement_timeout);
  if (!ran) co_return ran.error();
  co_return errors::Status{};
}

namespace {

constexpr const char* kAddAlertStatement =
    "INSERT INTO protected.alerts (id, hive_id, alert_level, message, data, received)"
    "VALUES ($1, $2, $3, $4, $5, $6)";

// The order is that of the column list in kAddAlertStatement; nothing but position ties a value to
// its column.
loose::List addAlertArgs(const Alert& al) {
  return loose::List{al.Id, al.Hive, al.Level, al.Message, loose::Bytes{al.Data}, al.Timestamp};
}

// Repeats are of the same level: an escalation acknowledges what this query finds, and an alert of
// another level (a critical one being paged) must never be among them. The message is compared
// through its digest too, which an index can hold whatever the message's length (a btree entry
// of the message itself refuses messages of more than about 2,700 bytes); the digest's index is
// in the demo schema, and without it the query is answered all the same.
constexpr const char* kRepeatsQuery =
    "SELECT id, alert_level, message, data, received, hive_id FROM protected.alerts \n"
    "\tWHERE hive_id = $1 \n\tAND alert_level = $2 \n\tAND md5(message) = md5($3) \n"
    "\tAND message = $3 \n\tAND ack IS NOT TRUE\n\tAND received > $4";

// With a window of ten minutes, an alert stamped 12:00 finds those received after 11:50, and one
// received at exactly 11:50 is left out. The query has no upper bound and does not exclude the
// alert's own id, so an open alert that is already stored finds itself too.
loose::List repeatsArgs(const Alert& al, std::chrono::nanoseconds window) {
  return loose::List{al.Hive.str(), al.Level, al.Message, loose::Time(al.Timestamp - window)};
}

}  // namespace

task::Task<errors::Status> AlertStore::AddAlert(Alert al) {
  auto st = co_await exec(kAddAlertStatement, addAlertArgs(al));
  if (!st) co_return st.error().wrap("add alert insert command");
  co_return errors::Status{};
}

// Does the work of AddAlert and IsAlertSMS in one set of statements. The two outcomes are returned
// separately, so a caller can see that the alert was stored even when the SMS lookup failed, and
// the other way round.
task::Task<std::pair<errors::Status, errors::Result<bool>>> AlertStore::AddAlertAndSMS(Alert al) {
  // The insert goes last, as a set allows a write.
  std::vector<db::QueryText> both;
  both.push_back({kAlertSMSQuery, loose::List{al.Level}});
  both.push_back({kAddAlertStatement, addAlertArgs(al), true});
  auto done = co_await runner_.sqlQueries(std::move(both), settings_.statement_timeout);
  // Results are matched to statements by position: index 0 is the SMS lookup and index 1 the
  // insert, in the order they were pushed.
  errors::Status added;
  if (!done[1]) added = done[1].error().wrap("add alert insert command");
  co_return std::pair(std::move(added), isSMS(done[0]));
}

// Turns an error code into an alert level, and returns a new alert without storing anything. For a
// code "E7" that a table maps to "critical", the result has level "critical" and a message
// starting "[E7] ". When the incoming level is itself a topic name, it is kept and the message
// gets no prefix. A value found in none of the three places is an error.
task::Task<errors::Result<Alert>> AlertStore::ReconfigureAlert(Alert al) {
  std::string level;
  std::string prefix;
  // The two layers of optional keep two cases apart: an empty outer one means there is no row and
  // the search goes on, while an empty inner one means a row whose level is null or not text,
  // which ends the search with an error.
  auto firstText = [](const db::Rows& rows) -> std::optional<std::optional<std::string>> {
    if (rows.empty() || rows.front().empty()) return std::nullopt;
    const auto* s = rows.front().front().get_if<std::string>();
    return s ? std::optional<std::string>(*s) : std::optional<std::string>();
  };
  // The hive's own table and the general one are asked together; the general answer counts only
  // when the hive's table has no active entry for the code.
  std::vector<db::QueryText> tables;
  tables.push_back({kDevLevelQuery, loose::List{al.Hive.str(), al.Level}});
  tables.push_back({kCodeLevelQuery, loose::List{al.Level}});
  auto levels = co_await runner_.sqlQueries(std::move(tables), settings_.statement_timeout);
  auto& dev = levels[0];
  auto& general = levels[1];
  // A failed lookup in the hive's own table ends the call even if the general table answered,
  // because using the general level could hide an override for this hive.
  if (!dev) {
    co_return dev.error().wrap("get dev level (hive: " + al.Hive.str() + ", code " + al.Level + ")");
  }
  if (auto found = firstText(*dev)) {
    if (!*found) co_return errors::make("get dev level not type string");
    level = **found;
    prefix = "[" + al.Level + "] ";
  } else {
    // The general query's error is looked at only here, so it does no harm when the hive's table
    // has already settled the level.
    if (!general) co_return general.error().wrap("get code level");
    if (auto found = firstText(*general)) {
      if (!*found) co_return errors::make("get code level not type string");
      level = **found;
      prefix = "[" + al.Level + "] ";
    } else {
      // Neither table knows the code, so the value may already be a topic name. This third query
      // runs on its own because it is needed only in that case.
      loose::List topicArgs{al.Level};
      auto topic = co_await query("SELECT 1 WHERE $1 IN (SELECT name from protected.topics)", std::move(topicArgs));
      if (!topic) co_return topic.error().wrap("get code level");
      if (topic->empty() || topic->front().empty()) {
        co_return errors::make("error code " + al.Level + " does not exist");
      }
      const auto& one = topic->front().front();
      if (!one.is<std::int32_t>()) {
        co_return errors::make("return from checking if code is in topics not of type int32 (type " +
                               std::string(loose::type_name(one)) + ")");
      }
      level = al.Level;
    }
  }
  Alert out;
  out.Id = al.Id;
  out.Data = std::move(al.Data);
  out.Timestamp = al.Timestamp;
  out.Offset = al.Offset;
  out.Hive = al.Hive;
  out.Level = std::move(level);
  // The prefix is still empty when the level came from the topics, so the message then passes
  // through unchanged.
  out.Message = prefix + al.Message;
  out.IsRepeated = false;
  co_return out;
}

// A failed query is logged and gives an empty list, so the caller cannot tell it from an alert
// that has no repeats.
task::Task<std::vector<Alert>> AlertStore::GetRepeatedAlerts(Alert al, std::chrono::nanoseconds window) {
  co_return repeatsOf(co_await query(kRepeatsQuery, repeatsArgs(al, window)));
}

task::Task<std::pair<errors::Result<std::vector<AlertedEmployees>>, std::vector<Alert>>>
AlertStore::GetAlertedEmployeesAndRepeats(Alert al, std::chrono::nanoseconds window) {
  // Index 0 holds the recipients and index 1 the repeats. Each is decoded by the same helper as in
  // the single-query methods, so both routes give the same results and the same handling of
  // errors.
  std::vector<db::QueryText> both;
  both.push_back({kAlertedEmployeesQuery, loose::List{al.Hive.str(), al.Level}});
  both.push_back({kRepeatsQuery, repeatsArgs(al, window)});
  auto found = co_await runner_.sqlQueries(std::move(both), settings_.statement_timeout);
  co_return std::pair(employeesOf(std::move(found[0])), repeatsOf(found[1]));
}

std::vector<Alert> AlertStore::repeatsOf(const errors::Result<db::Rows>& rows) const {
  std::vector<Alert> out;
  if (!rows) {
    log_.error(kLogMsg, {{"GetRepeatedAlerts Get Query", rows.error()}});
    return out;
  }
  // These names follow the column order of kRepeatsQuery but are the keys of the Alert record:
  // alert_level becomes "level" and received becomes "time". Reordering the SELECT without this
  // list would put values in the wrong fields.
  static constexpr const char* kKeys[] = {"id", "level", "message", "data", "time", "hive_id"};
  for (const auto& row : *rows) {
    loose::Map m;
    for (std::size_t i = 0; i < row.size() && i < std::size(kKeys); ++i) m.emplace(kKeys[i], row[i]);
    Alert a;
    if (auto st = loose::fillRecord(loose::Value(std::move(m)), &a); !st) {
      log_.error(kLogMsg, {{"GetRepeatedAlerts ConvertWithJSON", st.error()}});
      // One unreadable row is logged and skipped, and the other repeats are still returned.
      continue;
    }
    out.push_back(std::move(a));
  }
  return out;
}

task::Task<errors::Result<std::vector<AlertedEmployees>>> AlertStore::GetAlertedEmployees(Alert al) {
  loose::List rowsArgs{al.Hive.str(), al.Level};
  co_return employeesOf(co_await query(kAlertedEmployeesQuery, std::move(rowsArgs)));
}

task::Task<std::pair<errors::Result<std::vector<AlertedEmployees>>, errors::Result<bool>>>
AlertStore::GetAlertedEmployeesAndSMS(Alert al) {
  std::vector<db::QueryText> both;
  both.push_back({kAlertedEmployeesQuery, loose::List{al.Hive.str(), al.Level}});
  both.push_back({kAlertSMSQuery, loose::List{al.Level}});
  auto found = co_await runner_.sqlQueries(std::move(both), settings_.statement_timeout);
  co_return std::pair(employeesOf(std::move(found[0])), isSMS(found[1]));
}

namespace {

// A recipient's row as the database types it (a uuid, texts, booleans; any of them null): read
// straight into the record, as the JSON road reads it. Nothing for a row of other types, which
// takes that road for its exact errors.
std::optional<AlertedEmployees> employeeOfTypedRow(const db::Row& row) {
  // All types are checked before anything is copied, so a row is either taken whole or left
  // untouched for the slower route through JSON. The column positions used below are those of
  // kAlertedEmployeesQuery.
  if (row.size() != 7) return std::nullopt;
  const auto isText = [](const loose::Value& v) { return v.is_null() || v.is<std::string>(); };
  const auto isFlag = [](const loose::Value& v) { return v.is_null() || v.is<bool>(); };
  if (!row[0].is<loose::Array16>() && !row[0].is<loose::Bytes>()) return std::nullopt;
  for (std::size_t i = 1; i <= 4; ++i) {
    if (!isText(row[i])) return std::nullopt;
  }
  if (!isFlag(row[5]) || !isFlag(row[6])) return std::nullopt;
  auto id = detail::uuidOf(row[0]);
  // Byte strings of a wrong length pass the type check above but fail here, and the JSON route
  // then logs them.
  if (!id) return std::nullopt;
  AlertedEmployees e;
  e.Id = *id;
  // Columns 1 to 4 in SELECT order, hence the offset of one in the loop. A null column leaves the
  // member at its default.
  std::string* texts[] = {&e.LastName, &e.FirstName, &e.CountryCode, &e.Phone};
  for (std::size_t i = 0; i < 4; ++i) {
    if (const auto* t = row[i + 1].get_if<std::string>()) *texts[i] = *t;
  }
  if (const auto* b = row[5].get_if<bool>()) e.SMSDelivery = *b;
  if (const auto* b = row[6].get_if<bool>()) e.CanAck = *b;
  return e;
}

}  // namespace

// Unlike repeatsOf, this gives up the whole list when one record cannot be read, so a caller does
// not page a partial list of recipients without knowing it.
errors::Result<std::vector<AlertedEmployees>> AlertStore::employeesOf(errors::Result<db::Rows> rows) const {
  if (!rows) return rows.error().wrap("get alerted employees");
  static constexpr const char* kKeys[] = {"id",    "last_name",    "first_name", "country_code",
                                          "phone", "sms_delivery", "can_ack"};
  std::vector<AlertedEmployees> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    if (auto e = employeeOfTypedRow(row)) {
      out.push_back(std::move(*e));
      continue;
    }
    nlohmann::json obj = nlohmann::json::object();
    for (std::size_t i = 0; i < row.size() && i < std::size(kKeys); ++i) {
      if (row[i].is_null()) continue;
      if (i == 0 && (row[i].is<loose::Bytes>() || row[i].is<loose::Array16>())) {
        auto id = detail::uuidOf(row[i]);
        if (!id) {
          log_.error(kLogMsg, {{"GetAlertedEmployees unable to convert id bytes to uuid",
                                "invalid UUID (got " + std::to_string(row[i].get_if<loose::Bytes>()->data.size()) +
                                    " bytes)"}});
          // This goes on to the next column, not the next row: the recipient is still read, but
          // without an id key.
          continue;
        }
        obj[kKeys[i]] = id->str();
        continue;
      }
      obj[kKeys[i]] = toJson(row[i]);
    }
    // The replace handler swaps invalid UTF-8 in a name for a replacement character; with the
    // library's default handler, dump would throw on it.
    auto e = employeeFromJSON(obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!e) return e.error().wrap("get alerted employees unmarshal query");
    out.push_back(std::move(*e));
  }
  return out;
}

// An unknown hive and a null name both give an empty string as a success, with a log line; only a
// failed query is an error.
task::Task<errors::Result<std::string>> AlertStore::GetHiveName(uuid::UUID hive) {
  loose::List rowsArgs{hive};
  auto rows = co_await query("SELECT name FROM protected.hives WHERE id = $1 LIMIT 1", std::move(rowsArgs));
  if (!rows) {
    log_.error(kLogMsg, {{"Get Hive Name", rows.error()}});
    co_return rows.error().wrap("get hive name");
  }
  if (!rows->empty() && !rows->front().empty()) {
    if (const auto* s = rows->front().front().get_if<std::string>()) co_return *s;
  }
  log_.info("Table manager", {{"Get Hive Name for " + hive.str(), "null"}});
  co_return std::string();
}

// There is always some text to show. A zone that loads gives the long form in that zone; a failed
// query, an unknown hive or a null zone gives the long form with the caller's offset; a zone name
// that cannot be loaded gives the short form with that offset.
task::Task<std::string> AlertStore::GetHiveTime(loose::Time t, std::chrono::seconds offset,
                                                uuid::UUID hive) {
  loose::List rowsArgs{hive};
  auto rows = co_await query("select timezone from protected.hives where id = $1 LIMIT 1", std::move(rowsArgs));
  if (!rows) {
    log_.error(kLogMsg, {{"GetHiveTime failed for id " + hive.str(), rows.error()}});
  } else {
    for (const auto& row : *rows) {
      const auto* name = row.empty() ? nullptr : row.front().get_if<std::string>();
      if (name == nullptr) continue;
      auto zone = co_await zones_.get(*name);
      if (!zone) {
        log_.error(kLogMsg, {{"GetHiveTime unable to load time zone " + *name, zone.error()}});
        co_return shortForm(t, offset);
      }
      co_return longForm(t, *zone);
    }
  }
  co_return longForm(t, offset);
}

task::Task<errors::Result<bool>> AlertStore::IsAlertSMS(std::string level) {
  loose::List rowsArgs{level};
  co_return isSMS(co_await query(kAlertSMSQuery, std::move(rowsArgs)));
}

// The presence of a row is the answer, so a level that is no topic at all gives false, just like a
// topic without SMS delivery.
errors::Result<bool> AlertStore::isSMS(const errors::Result<db::Rows>& rows) const {
  if (!rows) {
    log_.error(kLogMsg, {{"Get Hive Name", rows.error()}});
    return rows.error().wrap("is alert sms");
  }
  return !rows->empty() && !rows->front().empty() && rows->front().front().is<std::int32_t>();
}

// May be called again at any time, since the statement does nothing when the index exists. The
// result chooses the path SetAlertCode takes. The failure is logged once, and a later success
// re-arms that log line for the next failure.
task::Task<bool> AlertStore::EnsureCodeIndex() {
  auto made = co_await exec(kOpenCodesIndex, loose::List());
  code_index_ = made.ok();
  if (code_index_) {
    code_fallback_logged_ = false;
  } else if (!code_fallback_logged_) {
    code_fallback_logged_ = true;
    log_.error(kLogMsg, {{"SetAlertCode unique code index missing, codes assigned one at a time",
                          made.error()}});
  }
  co_return code_index_;
}

task::Task<errors::Result<std::string>> AlertStore::SetAlertCode(uuid::UUID alert,
                                                                 const PagingStart* state) {
  // Dropping the state keeps assignCode from adding the insert for kept pagings to its statement
  // when that table is not in use.
  if (!pagings_table_) state = nullptr;
  if (code_index_) co_return co_await assignCode(alert, state);
  // Without the index nothing refuses two concurrent assignments of the same candidate (under
  // READ COMMITTED both see it free), so this store takes assignments one at a time. Another
  // process is not held back by this.
  co_await code_lock_.send(true);
  // A destructor gives the entry back on each way out, including an exception from assignCode,
  // since one left behind would block later assignments. It cannot await, hence try_receive. The
  // co_await below finishes before this guard is destroyed, so the entry is held for the whole
  // assignment.
  struct Release {
    task::Queue<bool>& q;
    ~Release() { q.channel().try_receive([](boost::system::error_code, bool) {}); }
  } release{code_lock_};
  co_return co_await assignCode(alert, state);
}

task::Task<errors::Result<std::string>> AlertStore::assignCode(uuid::UUID alert,
                                                               const PagingStart* state) {
  // An alert that can still be answered keeps its code: it is open, or its paging may still be
  // waiting in its reply window (counted from its receipt or its acknowledgement, whichever is
  // later), and a reply carrying the code must reach that alert alone.
  const loose::Time answerable = settings_.now() - settings_.reply_window;
  // Each round draws a fresh code and ends in one of three ways: a row came back and the code is
  // assigned; the alert is missing, acknowledged or the query failed, and the call returns; or the
  // code is taken and the next round starts. The limit keeps a nearly full code space from looping
  // forever.
  for (int attempt = 0; attempt < settings_.code_attempts; ++attempt) {
    std::string code = settings_.draw_code();
    const std::string exists = "unacked code " + code + " exists";
    // RETURNING tells an assignment from a code in use or an id that matches no alert.
    loose::List setArgs{code, alert.str(), answerable};
    // With a reply window of one hour at 12:00, a code is still held by an alert acknowledged at
    // 11:30, and is free once its alert is acknowledged and both times are 11:00 or earlier. The
    // test on held.id lets an alert draw the code it already has.
    std::string text =
        "UPDATE protected.alerts SET sms_code = $1 WHERE id = $2 AND ack IS NOT TRUE AND NOT EXISTS ("
        "SELECT 1 FROM protected.alerts held WHERE held.sms_code = $1 AND held.id <> $2 "
        "AND (held.ack IS NOT TRUE OR held.received > $3 OR held.ack_time > $3)) "
        "RETURNING id, sms_code";
    // The outer SELECT reads only the coded part, so the combined statement still returns one row
    // on assignment and none otherwise. PostgreSQL runs the insert in kept to its end even though
    // nothing reads it.
    if (state != nullptr) {
      // The paging's state is written by the same statement: no code without it.
      text = "WITH coded AS (" + text + "), kept AS (" + std::string(detail::kPagingInsert) +
             ") SELECT sms_code FROM coded";
      detail::appendPagingStart(setArgs, *state);
    }
    auto set = co_await query(text, std::move(setArgs));
    if (!set) {
      // The NOT EXISTS test cannot see a code that a concurrent transaction has not committed yet;
      // the unique index catches that case and the round is spent on a new draw.
      if (set.error().code == kUniqueViolation) {
        log_.info(kLogMsg, {{"SetAlertCode", exists}});
        continue;
      }
      log_.error(kLogMsg, {{"Set Alert Code Exec", set.error()}});
      co_return set.error().wrap("set alert code");
    }
    if (!set->empty()) co_return code;
    // No row came back, which does not say why. This second query separates an unknown id, an
    // alert already acknowledged and a code in use, of which only the last is worth another draw.
    loose::List idArgs{alert.str()};
    auto found = co_await query("SELECT ack IS TRUE FROM protected.alerts WHERE id = $1",
                                std::move(idArgs));
    if (!found) {
      log_.error(kLogMsg, {{"SetAlertCode Query", found.error()}});
      co_return found.error().wrap("set alert code");
    }
    if (found->empty()) {
      log_.error(kLogMsg, {{"Set Alert Code Exec", "no alert with id " + alert.str()}});
      co_return errors::make("set alert code: no alert with id " + alert.str());
    }
    // Acknowledged before it was paged: no code.
    if (const auto* acked = found->front().empty() ? nullptr : found->front()[0].get_if<bool>();
        acked != nullptr && *acked) {
      // The empty string is a success, so callers must test for it before they send a code.
      co_return std::string();
    }
    log_.info(kLogMsg, {{"SetAlertCode", exists}});
  }
  co_return errors::make("set alert code: every code drawn (" +
                         std::to_string(settings_.code_attempts) + ") is in use");
}

// Codes are used again over time, so the query takes the most recently received alert that carries
// this one. An unknown code, or a row that cannot be decoded, gives a default AckState as a
// success; only a failed query is an error.
task::Task<errors::Result<AckState>> AlertStore::GetAlertAckFromSMS(std::string code) {
  AckState fail;
  loose::List rowsArgs{code};
  auto rows = co_await query(
      "SELECT x.id, y.timezone, x.ack, x.ack_user, x.ack_time, x.alert_level, x.received \n\tFROM protected.alerts x\n"
      "\tJOIN protected.hives y ON x.hive_id = y.id\n\tWHERE sms_code = $1 ORDER BY received DESC LIMIT 1", std::move(rowsArgs));
  if (!rows) {
    log_.error(kLogMsg, {{"Get Alert From SMS query", rows.error()}});
    co_return rows.error().wrap("get alert ack from sms");
  }
  if (rows->empty()) {
    log_.error(kLogMsg, {{"GetAlertAckFromSMS: returned results", "nil"}});
    co_return fail;
  }
  // Only the first five columns pass through resPack, in SELECT order. The level and the receipt
  // time follow them and are read straight from the row further down.
  static constexpr const char* kKeys[] = {"id", "timezone", "ack", "user", "when"};
  loose::Map m;
  const auto& row = rows->front();
  for (std::size_t i = 0; i < row.size() && i < std::size(kKeys); ++i) {
    if (!row[i].is_null()) m.emplace(kKeys[i], row[i]);
  }
  std::string packed = msgpack::encode(loose::Value(std::move(m)));
  auto decoded = msgpack::decode(packed);
  resPack res;
  errors::Status st = decoded ? loose::fillRecord(decoded->value, &res) : errors::Status(decoded.error());
  if (!st) {
    log_.error("TableManager", {{"GetAlertAckFromSMS: unmarshal results from msgpack", st.error()}});
    co_return fail;
  }
  AckState out;
  out.Ack = res.Ack;
  // An id of the wrong length is logged and leaves Alert at its default, while the rest of the
  // state is still returned. The user below is treated the same way.
  if (!res.Id.empty()) {
    if (auto id = uuidFromBytes(res.Id)) {
      out.Alert = *id;
    } else {
      log_.error("TableManager", {{"GetAlertAckFromSMS: unable to parse id", id.error()}});
    }
  }
  if (!res.User.empty()) {
    if (auto id = uuidFromBytes(res.User)) {
      out.User = *id;
    } else {
      log_.error("TableManager", {{"GetAlertAckFromSMS: unable to parse user", id.error()}});
    }
  }
  // Stays null when the zone cannot be loaded; fullForm is then called without a zone, so a bad
  // zone name does not cost the caller the acknowledgement state.
  const date::time_zone* zone = nullptr;
  if (auto z = co_await zones_.get(res.TZ)) {
    zone = *z;
  } else {
    log_.error(kLogMsg, {{"GetAlertAckFromSMS unable to load time zone " + res.TZ, z.error()}});
  }
  // A null ack_time (not acknowledged yet, or acknowledged through the portal) shows the
  // platform's zero instant, which the nanosecond time type cannot hold.
  const bool noAckTime = row.size() < std::size(kKeys) || row[4].is_null();
  out.When = noAckTime ? fullForm(kZeroInstant, zone) : fullForm(res.When, zone);
  if (row.size() > 6) {
    if (const auto* level = row[5].get_if<std::string>()) out.Level = *level;
    if (const auto* received = row[6].get_if<loose::Time>()) out.Received = *received;
  }
  co_return out;
}

task::Task<errors::Result<std::string>> AlertStore::GetAckComment(uuid::UUID alert) {
  loose::List rowsArgs{alert.str()};
  auto rows = co_await query("SELECT comments FROM protected.alerts WHERE id = $1", std::move(rowsArgs));
  if (!rows) {
    log_.error(kLogMsg, {{"Get Alert From SMS query", rows.error()}});
    co_return rows.error().wrap("get ack comment");
  }
  if (!rows->empty() && !rows->front().empty()) {
    if (const auto* s = rows->front().front().get_if<std::string>()) co_return *s;
  }
  co_return std::string();
}

// The old text is read and extended within one UPDATE, so two tasks appending at once do not lose
// each other's comment: "a" followed by "b" gives "a; b". A failure is only logged, and an id that
// matches no alert passes silently.
task::Task<> AlertStore::AppendComment(std::string comment, uuid::UUID alert) {
  loose::List stArgs{std::move(comment), alert.str()};
  auto st = co_await exec(
      "UPDATE protected.alerts SET comments = CASE WHEN comments IS NULL OR comments = '' THEN $1 "
      "ELSE comments || '; ' || $1 END WHERE id = $2",
      std::move(stArgs));
  if (!st) log_.error(kLogMsg, {{"AppendComment for alert id " + alert.str(), st.error()}});
}

// Acknowledging an alert a second time is a success too: the first time and user stay, and new
// comments are appended.
task::Task<errors::Status> AlertStore::AckAlert(std::vector<std::string> comments, uuid::UUID user,
                                                uuid::UUID alert) {
  Statement s = ackAlertStatement(comments, user, alert, settings_.now());
  // RETURNING tells a recorded acknowledgement from an id that matches no alert.
  auto rows = co_await query(s.text + " RETURNING id", std::move(s.args));
  if (!rows) co_return rows.error().wrap("table manager ack alert");
  if (rows->empty())
    co_return errors::make("table manager ack alert: no alert with id " + alert.str());
  co_return errors::Status{};
}

// True means this call recorded the acknowledgement, false that the alert was already acknowledged
// and nothing was changed, and an error that the id is unknown or a query failed. Among several
// tasks acknowledging the same alert, only one gets true.
task::Task<errors::Result<bool>> AlertStore::AckOpenAlert(std::vector<std::string> comments,
                                                          uuid::UUID user, uuid::UUID alert) {
  Statement s = ackAlertStatement(comments, user, alert, settings_.now());
  // One statement: an acknowledgement recorded by another task in between is never overwritten.
  auto rows = co_await query(s.text + " AND ack IS NOT TRUE RETURNING id", std::move(s.args));
  if (!rows) co_return rows.error().wrap("table manager ack open alert");
  if (!rows->empty()) co_return true;
  // An update without a row leaves two explanations, so the existence of the alert is checked
  // separately, and only on this path.
  loose::List idArg{alert};
  auto found = co_await query("SELECT 1 FROM protected.alerts WHERE id = $1", std::move(idArg));
  if (!found) co_return found.error().wrap("table manager ack open alert");
  if (found->empty())
    co_return errors::make("table manager ack open alert: no alert with id " + alert.str());
  co_return false;
}

task::Task<errors::Result<AlertStore::Acknowledgement>> AlertStore::GetAcknowledgement(uuid::UUID alert) {
  loose::List idArg{alert};
  auto rows = co_await query("SELECT ack IS TRUE, ack_user FROM protected.alerts WHERE id = $1",
                             std::move(idArg));
  co_return acknowledgementOf(rows, "table manager ack state", alert);
}

// Acknowledged with a default user is a valid result, because ackAlertStatement leaves ack_user
// alone when it is given a nil user. The prefix names the calling operation in the error text.
errors::Result<AlertStore::Acknowledgement> AlertStore::acknowledgementOf(
    const errors::Result<db::Rows>& rows, std::string_view prefix, uuid::UUID alert) {
  if (!rows) return rows.error().wrap(prefix);
  if (rows->empty() || rows->front().empty())
    return errors::make(std::string(prefix) + ": no alert with id " + alert.str());
  const auto& row = rows->front();
  Acknowledgement out;
  if (const auto* acked = row[0].get_if<bool>()) out.acknowledged = *acked;
  if (row.size() > 1) {
    if (auto user = detail::uuidOf(row[1])) out.user = *user;
  }
  return out;
}

// The zero rows from the topics make quiet levels appear as well: with topics "critical" and
// "info" and three open critical alerts, the result is critical 3, info 0. An open alert whose
// level is no topic is counted too. The cast is there because PostgreSQL sums bigint values as
// numeric.
task::Task<errors::Result<std::vector<std::pair<std::string, std::int64_t>>>>
AlertStore::CountOpenAlerts() {
  loose::List noArgs;
  auto rows = co_await query(
      "SELECT level, sum(n)::bigint FROM ("
      "SELECT name AS level, 0::bigint AS n FROM protected.topics UNION ALL "
      "SELECT alert_level, count(*) FROM protected.alerts WHERE ack IS NOT TRUE GROUP BY alert_level"
      ") c GROUP BY level ORDER BY level",
      std::move(noArgs));
  if (!rows) co_return rows.error().wrap("table manager open alerts");
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& row : *rows) {
    const auto* level = row.size() == 2 ? row[0].get_if<std::string>() : nullptr;
    if (level != nullptr) out.emplace_back(*level, row[1].as_int64());
  }
  co_return out;
}

task::Task<std::vector<uuid::UUID>> AlertStore::GetUnackedSMS() {
  std::vector<uuid::UUID> out;
  loose::List noArgs;
  // A paging whose state is kept is resumed, not left over.
  std::string text = "SELECT id FROM protected.alerts WHERE sms_code IS NOT NULL AND ack IS NULL";
  // The table is named only when it is in use, since a query that mentions a missing table fails
  // as a whole.
  if (pagings_table_) {
    text += " AND NOT EXISTS (SELECT 1 FROM protected.alert_pagings s WHERE s.alert_id = protected.alerts.id)";
  }
  auto rows = co_await query(text, std::move(noArgs));
  if (!rows) {
    log_.error(kLogMsg, {{"GetUnackedSMS query", rows.error()}});
    co_return out;
  }
  for (const auto& row : *rows) {
    if (row.empty()) continue;
    const auto& v = row.front();
    if (v.is<loose::Bytes>() && !detail::is16Bytes(v)) {
      log_.error(kLogMsg, {{"GetUnackedSMS unable to convert uuid from bytes",
                            "invalid UUID (got " + std::to_string(v.get_if<loose::Bytes>()->data.size()) +
                                " bytes)"}});
      // A bad id is logged and skipped, so the remaining alerts are still returned.
      continue;
    }
    if (auto id = detail::uuidOf(v)) {
      out.push_back(*id);
    } else {
      log_.error(kLogMsg, {{"GetUnackedSMS query return type (" + std::string(loose::type_name(v)) + ")",
                            "value is not 16 bytes"}});
    }
  }
  co_return out;
}

}  // namespace store
