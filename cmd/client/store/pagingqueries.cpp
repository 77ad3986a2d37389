// Paging state of the store: one row per paging under way, so that another process (a restart,
// or a standby taking over) pages on where this one stopped.
#include <nlohmann/json.hpp>

#include "cmd/client/store/detail.hpp"
#include "cmd/client/store/store.hpp"

namespace store {

using detail::kLogMsg;
using detail::textOf;

namespace detail {

// $8: the first batch's wait in milliseconds when it is noted as begun with the code, else NULL.
const char* const kPagingInsert =
    "INSERT INTO protected.alert_pagings (alert_id, code, recipients, hive_name, offset_s, repeated, "
    "attempt, batch_sent, first_sent, next_due) "
    "SELECT id, sms_code, $4::jsonb, $5::text, $6::integer, $7::boolean, "
    "CASE WHEN $8::bigint IS NULL THEN 0 ELSE 1 END, $8::bigint IS NULL, "
    "CASE WHEN $8::bigint IS NULL THEN NULL ELSE now() END, "
    "now() + $8::bigint * interval '1 millisecond' FROM coded "
    "ON CONFLICT (alert_id) DO UPDATE SET code = EXCLUDED.code, phase = 'active', "
    "attempt = EXCLUDED.attempt, batch_sent = EXCLUDED.batch_sent, "
    "first_sent = EXCLUDED.first_sent, next_due = EXCLUDED.next_due, recipients = EXCLUDED.recipients, "
    "hive_name = EXCLUDED.hive_name, offset_s = EXCLUDED.offset_s, repeated = EXCLUDED.repeated";

// Appends five arguments in the order of $4 to $8: recipients, hive name, offset, repeated, first
// wait. The list must hold exactly the assignment's three arguments beforehand, or every
// placeholder here shifts.
void appendPagingStart(loose::List& args, const PagingStart& state) {
  auto recipients = nlohmann::json::array();
  for (const auto& r : state.recipients) {
    nlohmann::json one{{"number", r.number}, {"name", r.name}, {"can_ack", r.canAck}};
    // A recipient who is no known employee gets no "employee" key; pagingOf reads a missing key as
    // empty text and sets the id only when the text parses.
    if (!r.employee.is_nil()) one["employee"] = r.employee.str();
    recipients.push_back(std::move(one));
  }
  args.emplace_back(recipients.dump());
  args.emplace_back(state.hiveName);
  args.emplace_back(static_cast<std::int64_t>(state.offset.count()));
  args.emplace_back(state.repeated);
  // With a wait of 90000 the row starts at attempt 1, batch_sent false, first_sent now and
  // next_due 90 seconds ahead. With none it starts at attempt 0, batch_sent true, and both times
  // NULL, since now() plus a NULL interval is NULL.
  if (state.firstBatch) {
    args.emplace_back(static_cast<std::int64_t>(state.firstBatch->count()));
  } else {
    // The statement names $8 in either case, so an absent wait is passed as NULL and not left out.
    args.emplace_back(loose::Value());
  }
}

}  // namespace detail

namespace {

// Two processes starting at once must not both create the table: CREATE TABLE IF NOT EXISTS is
// not safe against itself, so the creation holds a transaction lock of its own.
constexpr const char* kPagingTable =
    "DO $$ BEGIN "
    "PERFORM pg_advisory_xact_lock(4205672383817245441); "
    "CREATE TABLE IF NOT EXISTS protected.alert_pagings ("
    "alert_id uuid PRIMARY KEY, "
    "code text NOT NULL, "
    "phase text NOT NULL DEFAULT 'active' CHECK (phase IN ('active', 'reply_window')), "
    "attempt integer NOT NULL DEFAULT 0, "
    "first_sent timestamptz, "
    "next_due timestamptz, "
    "recipients jsonb NOT NULL, "
    "hive_name text NOT NULL, "
    "offset_s integer NOT NULL DEFAULT 0, "
    "repeated boolean NOT NULL DEFAULT false); "
    // Since texts have rows: whether the noted batch had gone out (a state kept before then had
    // noted only batches that went out), and the replies left undecided at a hand-over.
    "ALTER TABLE protected.alert_pagings ADD COLUMN IF NOT EXISTS batch_sent boolean NOT NULL "
    "DEFAULT true; "
    "ALTER TABLE protected.alert_pagings ADD COLUMN IF NOT EXISTS replies jsonb NOT NULL "
    "DEFAULT '[]'; "
    "CREATE TABLE IF NOT EXISTS protected.alert_texts ("
    "id bigserial PRIMARY KEY, "
    "alert_id uuid NOT NULL, "
    "attempt integer NOT NULL, "
    "employee_id uuid, "
    "number text NOT NULL, "
    "kind text NOT NULL, "
    "requested timestamptz NOT NULL, "
    "accepted timestamptz, "
    "message_id text); "
    "CREATE INDEX IF NOT EXISTS alert_texts_alert ON protected.alert_texts (alert_id, attempt); "
    // Since every text has a row and its delivery: texts without an alert, and the delivery.
    // Rows kept before then are taken as not sent (no message), as sent when recent enough for
    // the delivery poller to ask about, and as unknown when older than its last poll.
    "ALTER TABLE protected.alert_texts ALTER COLUMN alert_id DROP NOT NULL; "
    "ALTER TABLE protected.alert_texts ADD COLUMN IF NOT EXISTS status text; "
    "UPDATE protected.alert_texts SET status = CASE WHEN message_id IS NULL THEN 'not_sent' "
    "WHEN COALESCE(accepted, requested) < now() - interval '1 hour' THEN 'unknown' "
    "ELSE 'sent' END WHERE status IS NULL; "
    "ALTER TABLE protected.alert_texts ALTER COLUMN status SET DEFAULT 'requested'; "
    "ALTER TABLE protected.alert_texts ALTER COLUMN status SET NOT NULL; "
    "ALTER TABLE protected.alert_texts ADD COLUMN IF NOT EXISTS error_code integer; "
    "ALTER TABLE protected.alert_texts ADD COLUMN IF NOT EXISTS error_message text; "
    "ALTER TABLE protected.alert_texts ADD COLUMN IF NOT EXISTS final_at timestamptz; "
    "CREATE INDEX IF NOT EXISTS alert_texts_message ON protected.alert_texts (message_id) "
    "WHERE message_id IS NOT NULL; "
    "CREATE INDEX IF NOT EXISTS alert_texts_open ON protected.alert_texts (accepted) "
    "WHERE status IN ('requested', 'queued', 'sending', 'sent'); "
    "END $$";

// pagingOf reads these 19 columns by position, so the two must change together. The times are
// differences taken against the database's now(), so a process taking over does not depend on its
// own clock agreeing with the last one's. The LEFT JOIN keeps pagings whose alert has been
// deleted: a.id IS NULL marks them, and NULLS FIRST puts them ahead of the alerts, which follow
// oldest first. Column 17 lists the numbers that have a 'page' text for the current attempt.
constexpr const char* kPagingsQuery =
    "SELECT p.alert_id, p.code, p.phase = 'reply_window', p.attempt, "
    "(EXTRACT(EPOCH FROM (now() - p.first_sent)) * 1000)::bigint, "
    "(EXTRACT(EPOCH FROM (p.next_due - now())) * 1000)::bigint, "
    "p.recipients::text, p.hive_name, p.offset_s, p.repeated, "
    "a.id IS NULL, a.ack IS TRUE, a.hive_id, a.alert_level, a.message, a.received, "
    "p.batch_sent, (SELECT string_agg(t.number, ',') FROM protected.alert_texts t "
    "WHERE t.alert_id = p.alert_id AND t.attempt = p.attempt AND t.kind = 'page'), p.replies::text "
    "FROM protected.alert_pagings p LEFT JOIN protected.alerts a ON a.id = p.alert_id "
    "ORDER BY a.received NULLS FIRST";

// NULL gives nothing, meaning no such time was noted. A negative value is kept: a next_due five
// seconds past comes out as -5000 ms, that is, overdue.
std::optional<std::chrono::milliseconds> millisOf(const loose::Value& v) {
  if (!v.is_integer()) return std::nullopt;
  return std::chrono::milliseconds(v.as_int64());
}

// NULL, or any value that is not a boolean, counts as false.
bool boolOf(const loose::Value& v) {
  const auto* b = v.get_if<bool>();
  return b != nullptr && *b;
}

// Turns one row of kPagingsQuery into a state. A short row, a missing alert id or an unreadable
// recipient list is an error, since paging cannot go on without them; other NULL columns fall back
// to defaults.
errors::Result<PagingState> pagingOf(const db::Row& row) {
  // Guards the fixed indexes used below, the highest of which is 18.
  if (row.size() < 19) return errors::make("a paging row of " + std::to_string(row.size()) + " columns");
  PagingState p;
  auto id = detail::uuidOf(row[0]);
  if (!id) return errors::make("a paging row without its alert id");
  p.alert.Id = *id;
  p.code = textOf(row[1]);
  p.replyWindow = boolOf(row[2]);
  p.attempt = row[3].is_integer() ? static_cast<int>(row[3].as_int64()) : 0;
  p.sinceFirstSent = millisOf(row[4]);
  p.untilDue = millisOf(row[5]);
  // Exceptions are switched off for this parse: malformed text gives a discarded value, which is
  // not an array, so the next check catches it along with valid JSON of another kind.
  auto recipients = nlohmann::json::parse(textOf(row[6]), nullptr, false);
  if (!recipients.is_array()) return errors::make("alert " + p.alert.Id.str() + ": recipients unreadable");
  for (const auto& r : recipients) {
    if (!r.is_object()) continue;
    PagingRecipient out;
    out.number = r.value("number", "");
    out.name = r.value("name", "");
    out.canAck = r.value("can_ack", false);
    if (auto employee = uuid::parse(r.value("employee", ""))) out.employee = *employee;
    // An entry without a number is dropped, as there is nowhere to send its text.
    if (!out.number.empty()) p.start.recipients.push_back(std::move(out));
  }
  p.start.hiveName = textOf(row[7]);
  p.start.offset = std::chrono::seconds(row[8].is_integer() ? row[8].as_int64() : 0);
  p.start.repeated = boolOf(row[9]);
  p.orphaned = boolOf(row[10]);
  p.acknowledged = boolOf(row[11]);
  // With the alert gone, the joined columns from 12 to 15 are NULL, so an orphaned paging goes
  // back with its code, phase, times and recipients but without alert details, numbers reached or
  // kept replies.
  if (p.orphaned) return p;
  if (auto hive = detail::uuidOf(row[12])) p.alert.Hive = *hive;
  p.alert.Level = textOf(row[13]);
  p.alert.Message = textOf(row[14]);
  if (const auto* t = row[15].get_if<loose::Time>()) p.alert.Timestamp = *t;
  // The offset and the repeat flag come from the paging row, because the query does not read them
  // from the alerts table.
  p.alert.Offset = p.start.offset;
  p.alert.IsRepeated = p.start.repeated;
  p.batchSent = row[16].is_null() || boolOf(row[16]);
  const std::string reached = textOf(row[17]);
  // Splits the list at its commas. For "+1555,+1666" the first comma is at 5, so "+1555" is taken
  // and the rest starts at 6; the last piece finds no comma, is taken whole and empties the view.
  // When no text was found string_agg gives NULL, which reads as empty text, and the loop does not
  // run. The view points into `reached`, which must outlive it.
  for (std::string_view rest = reached; !rest.empty();) {
    const auto comma = rest.find(',');
    p.sentOfAttempt.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  auto replies = nlohmann::json::parse(textOf(row[18]), nullptr, false);
  // Unlike the recipients, replies that cannot be read are passed over, so the paging itself can
  // still be resumed.
  if (replies.is_array()) {
    for (const auto& r : replies) {
      if (r.is_object()) p.replies.push_back({r.value("from", ""), r.value("body", "")});
    }
  }
  return p;
}

}  // namespace

// Sets pagings_table_, which the other methods here check before touching the table; while it is
// false they take their fallbacks. The statements can be repeated on a database that already has
// the tables, so this may be called again after a failure. The DO block is a single statement, so
// a failure part way leaves no half-made schema.
task::Task<bool> AlertStore::EnsurePagingTable() {
  auto made = co_await exec(kPagingTable, loose::List());
  if (!made.ok()) {
    // Logs the first failure, and any failure that comes after the table had been usable; further
    // failures in a row stay quiet.
    if (pagings_table_ || !pagings_fallback_logged_) {
      log_.error(kLogMsg, {{"paging state table missing, pagings are not kept", made.error()}});
      pagings_fallback_logged_ = true;
    }
    pagings_table_ = false;
    co_return false;
  }
  pagings_table_ = true;
  pagings_fallback_logged_ = false;
  co_return true;
}

// Notes a batch as sent, where BatchBegins notes it as begun with batch_sent false. Only attempt 1
// sets first_sent, so later batches keep the start of the whole paging: attempt 2 with 300000 ms
// leaves it alone and makes the next batch due in five minutes.
task::Task<errors::Status> AlertStore::PagingBatch(uuid::UUID alert, int attempt,
                                                   std::chrono::milliseconds untilDue) {
  // Keeping no state is no failure for the caller: the paging goes on without it.
  if (!pagings_table_) co_return errors::Status{};
  loose::List args{alert.str(), static_cast<std::int64_t>(attempt),
                   static_cast<std::int64_t>(untilDue.count())};
  auto st = co_await exec(
      "UPDATE protected.alert_pagings SET attempt = $2::integer, batch_sent = true, "
      "first_sent = CASE WHEN $2::integer = 1 THEN now() ELSE first_sent END, "
      "next_due = now() + $3::bigint * interval '1 millisecond' WHERE alert_id = $1::uuid",
      std::move(args));
  if (!st) co_return st.error().wrap("paging batch");
  co_return errors::Status{};
}

// Notes the batch before its texts go out and reads the acknowledgement in the same round trip.
// PostgreSQL runs an UPDATE inside WITH to completion even though the SELECT does not refer to it.
// The UPDATE does not look at the acknowledgement, so the attempt is noted for an acknowledged
// alert too.
task::Task<errors::Result<AlertStore::Acknowledgement>> AlertStore::BatchBegins(
    uuid::UUID alert, int attempt, std::chrono::milliseconds untilDue) {
  // Without the table there is nothing to note, but the caller still needs to know whether the
  // alert is acknowledged.
  if (!pagings_table_) co_return co_await GetAcknowledgement(alert);
  loose::List args{alert.str(), static_cast<std::int64_t>(attempt),
                   static_cast<std::int64_t>(untilDue.count())};
  auto rows = co_await query(
      "WITH noted AS (UPDATE protected.alert_pagings SET attempt = $2::integer, batch_sent = false, "
      "first_sent = CASE WHEN $2::integer = 1 THEN now() ELSE first_sent END, "
      "next_due = now() + $3::bigint * interval '1 millisecond' WHERE alert_id = $1::uuid) "
      "SELECT ack IS TRUE, ack_user FROM protected.alerts WHERE id = $1::uuid",
      std::move(args));
  // The result is handed over unchecked, so a failed query is also turned into this method's
  // answer by acknowledgementOf.
  co_return acknowledgementOf(rows, "batch begins", alert);
}

// Stores a reply for the process that takes over, which gets it from GetPagings. A missing table
// is an error here, unlike in PagingBatch, so that the caller learns the reply was not kept.
task::Task<errors::Status> AlertStore::KeepReply(uuid::UUID alert, KeptReply reply) {
  if (!pagings_table_) co_return errors::make("keep reply: paging states are not kept");
  // Wrapped in an array because || on two jsonb arrays joins them: the reply lands at the end, and
  // replies keep the order in which they were stored.
  nlohmann::json one = nlohmann::json::array();
  one.push_back({{"from", reply.from}, {"body", reply.body}});
  loose::List args{alert.str(), one.dump()};
  auto st = co_await exec(
      "UPDATE protected.alert_pagings SET replies = replies || $2::jsonb WHERE alert_id = $1::uuid",
      std::move(args));
  if (!st) co_return st.error().wrap("keep reply");
  co_return errors::Status{};
}

// Adds the closing comment and moves the paging on in one statement, so that neither can take
// effect without the other. With replyWindow the row stays in phase 'reply_window' with nothing
// due; without it the row is deleted.
task::Task<errors::Status> AlertStore::EndActivePhase(uuid::UUID alert, std::string comment,
                                                      bool replyWindow) {
  // With no paging row to move or delete, only the comment remains to be written.
  if (!pagings_table_) {
    co_await AppendComment(std::move(comment), alert);
    co_return errors::Status{};
  }
  loose::List args{alert.str(), std::move(comment), replyWindow};
  // A comment "b" added to "a" gives "a; b", and added to NULL or empty text just "b". The tests
  // on $3 exclude each other, so the row is either updated or deleted, not both in one statement.
  auto st = co_await exec(
      "WITH noted AS (UPDATE protected.alerts SET comments = CASE WHEN comments IS NULL OR "
      "comments = '' THEN $2::text ELSE comments || '; ' || $2::text END WHERE id = $1::uuid), "
      "moved AS (UPDATE protected.alert_pagings SET phase = 'reply_window', next_due = NULL "
      "WHERE alert_id = $1::uuid AND $3::boolean), "
      "dropped AS (DELETE FROM protected.alert_pagings WHERE alert_id = $1::uuid AND NOT $3::boolean) "
      "SELECT 1",
      std::move(args));
  if (!st) {
    log_.error(kLogMsg, {{"AppendComment for alert id " + alert.str(), st.error()}});
    co_return st.error().wrap("end active phase");
  }
  co_return errors::Status{};
}

// Deleting a row that is already gone is no error in SQL, so this may follow an EndActivePhase
// that has dropped it.
task::Task<errors::Status> AlertStore::PagingEnded(uuid::UUID alert) {
  if (!pagings_table_) co_return errors::Status{};
  loose::List args{alert.str()};
  auto st = co_await exec("DELETE FROM protected.alert_pagings WHERE alert_id = $1::uuid",
                          std::move(args));
  if (!st) co_return st.error().wrap("paging ended");
  co_return errors::Status{};
}

// Meant for the process that takes the pagings over, as it also empties the stored replies: a
// second call returns the pagings again but not the replies handed out by the first.
task::Task<errors::Result<std::vector<PagingState>>> AlertStore::GetPagings() {
  std::vector<PagingState> out;
  if (!pagings_table_) co_return out;
  auto rows = co_await query(kPagingsQuery, loose::List());
  if (!rows) co_return rows.error().wrap("get pagings");
  for (const auto& row : *rows) {
    auto p = pagingOf(row);
    // One unreadable row is logged and skipped, so the other pagings are still resumed.
    if (!p) {
      log_.error(kLogMsg, {{"get pagings", p.error()}});
      continue;
    }
    out.push_back(std::move(*p));
  }
  // The replies kept for the next process are decided by it now.
  auto cleared = co_await exec(
      "UPDATE protected.alert_pagings SET replies = '[]' WHERE replies <> '[]'", loose::List());
  // A failed clear is only logged, because the states read above are still good; the replies then
  // stay stored and the next call returns them again.
  if (!cleared) log_.error(kLogMsg, {{"get pagings: clear kept replies", cleared.error()}});
  co_return out;
}

}  // namespace store
