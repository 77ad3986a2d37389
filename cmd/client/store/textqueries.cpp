// The texts' rows: one per text the program sent, with its delivery as last learned. Written in
// batches (a statement per round trip), read back by the delivery poller of a process that
// becomes active and by an alert's story, and removed a while after their alert has ended.
#include <nlohmann/json.hpp>

#include "cmd/client/store/detail.hpp"
#include "cmd/client/store/store.hpp"

namespace store {

namespace {

std::int64_t epochMillisOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point timeOfMillis(const loose::Value& v) {
  return std::chrono::system_clock::time_point(
      std::chrono::milliseconds(v.is_integer() ? v.as_int64() : 0));
}

std::int64_t integerOf(const loose::Value& v) { return v.is_integer() ? v.as_int64() : 0; }

// Written as text straight away: a burst's rows are many, and a tree of small values per row
// scatters the heap between the pagings made meanwhile.
std::string jsonString(const std::string& s) { return nlohmann::json(s).dump(); }

// The delivery fields every written row carries, as members of its JSON object.
void appendDelivery(std::string& out, const TextDelivery& d) {
  out += ",\"status\":" + jsonString(d.status);
  if (d.errorCode != 0) out += ",\"code\":" + std::to_string(d.errorCode);
  if (!d.errorMessage.empty()) out += ",\"error\":" + jsonString(d.errorMessage);
  if (d.finalAt) out += ",\"final\":" + std::to_string(epochMillisOf(*d.finalAt));
}

constexpr const char* kTextsInsert =
    "INSERT INTO protected.alert_texts (alert_id, attempt, employee_id, number, kind, "
    "requested, accepted, message_id, status, error_code, error_message, final_at) "
    "SELECT (r->>'alert')::uuid, (r->>'attempt')::integer, "
    "(r->>'employee')::uuid, r->>'number', r->>'kind', "
    "to_timestamp((r->>'requested')::double precision / 1000), "
    "to_timestamp((r->>'accepted')::double precision / 1000), "
    "NULLIF(r->>'message', ''), r->>'status', (r->>'code')::integer, r->>'error', "
    "to_timestamp((r->>'final')::double precision / 1000) "
    "FROM jsonb_array_elements($1::jsonb) r";

// A row already final stays as it is: another process polling the same text meanwhile cannot
// turn a final status back.
constexpr const char* kTextsUpdate =
    "UPDATE protected.alert_texts t SET status = r->>'status', error_code = (r->>'code')::integer, "
    "error_message = r->>'error', "
    "final_at = to_timestamp((r->>'final')::double precision / 1000) "
    "FROM jsonb_array_elements($1::jsonb) r "
    "WHERE t.message_id = r->>'message' "
    "AND t.status IN ('requested', 'queued', 'sending', 'sent')";

constexpr const char* kOpenTexts =
    "SELECT message_id, kind, status, (EXTRACT(EPOCH FROM requested) * 1000)::bigint, "
    "(EXTRACT(EPOCH FROM (now() - COALESCE(accepted, requested))) * 1000)::bigint "
    "FROM protected.alert_texts "
    "WHERE status IN ('requested', 'queued', 'sending', 'sent') AND message_id IS NOT NULL "
    "ORDER BY accepted";

constexpr const char* kTextsOf =
    "SELECT employee_id, kind, attempt, (EXTRACT(EPOCH FROM requested) * 1000)::bigint, status, "
    "error_code, error_message, (EXTRACT(EPOCH FROM final_at) * 1000)::bigint "
    "FROM protected.alert_texts WHERE alert_id = $1::uuid ORDER BY requested, id";

// An alert that has ended counts from its acknowledgement (an alert closed by the system is
// acknowledged by it); a row whose alert is gone counts from its request.
constexpr const char* kRemoveOldTexts =
    "WITH gone AS (DELETE FROM protected.alert_texts t WHERE CASE "
    "WHEN t.alert_id IS NULL THEN t.requested < now() - $1::bigint * interval '1 millisecond' "
    "ELSE COALESCE((SELECT a.ack IS TRUE AND COALESCE(a.ack_time, a.received) < "
    "now() - $1::bigint * interval '1 millisecond' FROM protected.alerts a WHERE a.id = "
    "t.alert_id), "
    "t.requested < now() - $1::bigint * interval '1 millisecond') END RETURNING 1) "
    "SELECT count(*) FROM gone";

}  // namespace

struct AlertStore::TextWrite {
  std::string rows;  // a JSON array's elements, comma-separated
  task::Event written;
  errors::Status status;
};

task::Task<errors::Status> AlertStore::TextSent(TextRow row) {
  if (!pagings_table_) co_return errors::Status{};
  if (!texts_waiting_) texts_waiting_ = std::make_shared<TextWrite>();
  auto write = texts_waiting_;
  auto& out = write->rows;
  if (!out.empty()) out += ',';
  out += "{\"attempt\":" + std::to_string(row.attempt) + ",\"number\":" + jsonString(row.number) +
         ",\"kind\":" + jsonString(row.kind) +
         ",\"requested\":" + std::to_string(epochMillisOf(row.requested)) +
         ",\"message\":" + jsonString(row.messageId);
  if (!row.alert.is_nil()) out += ",\"alert\":\"" + row.alert.str() + "\"";
  if (!row.employee.is_nil()) out += ",\"employee\":\"" + row.employee.str() + "\"";
  if (row.accepted) out += ",\"accepted\":" + std::to_string(epochMillisOf(*row.accepted));
  appendDelivery(out, row.delivery);
  out += '}';
  if (!texts_writing_) {
    texts_writing_ = true;
    task::spawn("text rows", writeTexts());
  }
  co_await write->written.wait();
  co_return write->status;
}

task::Task<> AlertStore::writeTexts() {
  while (texts_waiting_) {
    auto write = std::move(texts_waiting_);
    texts_waiting_.reset();
    loose::List args{"[" + write->rows + "]"};
    auto st = co_await exec(kTextsInsert, std::move(args));
    if (!st) write->status = st.error().wrap("text rows");
    write->written.set();
  }
  texts_writing_ = false;
}

task::Task<errors::Status> AlertStore::TextsUpdated(std::vector<TextUpdate> updates) {
  if (!pagings_table_ || updates.empty()) co_return errors::Status{};
  std::string rows = "[";
  for (const auto& u : updates) {
    if (rows.size() > 1) rows += ',';
    rows += "{\"message\":" + jsonString(u.messageId);
    appendDelivery(rows, u.delivery);
    rows += '}';
  }
  rows += ']';
  loose::List args{std::move(rows)};
  auto st = co_await exec(kTextsUpdate, std::move(args));
  if (!st) co_return st.error().wrap("text updates");
  co_return errors::Status{};
}

task::Task<errors::Result<std::vector<OpenText>>> AlertStore::OpenTexts() {
  std::vector<OpenText> out;
  if (!pagings_table_) co_return out;
  auto rows = co_await query(kOpenTexts, loose::List());
  if (!rows) co_return rows.error().wrap("open texts");
  for (const auto& row : *rows) {
    if (row.size() < 5) continue;
    out.push_back({.messageId = detail::textOf(row[0]),
                   .kind = detail::textOf(row[1]),
                   .status = detail::textOf(row[2]),
                   .requested = timeOfMillis(row[3]),
                   .age = std::chrono::milliseconds(integerOf(row[4]))});
  }
  co_return out;
}

task::Task<errors::Result<std::vector<TextRecord>>> AlertStore::TextsOf(uuid::UUID alert) {
  std::vector<TextRecord> out;
  if (!pagings_table_) co_return out;
  loose::List args{alert.str()};
  auto rows = co_await query(kTextsOf, std::move(args));
  if (!rows) co_return rows.error().wrap("texts of alert");
  for (const auto& row : *rows) {
    if (row.size() < 8) continue;
    TextRecord r;
    if (auto employee = detail::uuidOf(row[0])) r.employee = *employee;
    r.kind = detail::textOf(row[1]);
    r.attempt = static_cast<int>(integerOf(row[2]));
    r.requested = timeOfMillis(row[3]);
    r.delivery.status = detail::textOf(row[4]);
    r.delivery.errorCode = integerOf(row[5]);
    r.delivery.errorMessage = detail::textOf(row[6]);
    if (row[7].is_integer()) r.delivery.finalAt = timeOfMillis(row[7]);
    out.push_back(std::move(r));
  }
  co_return out;
}

task::Task<errors::Result<std::int64_t>> AlertStore::RemoveOldTexts(
    std::chrono::milliseconds keep) {
  if (!pagings_table_) co_return std::int64_t{0};
  loose::List args{static_cast<std::int64_t>(keep.count())};
  auto rows = co_await query(kRemoveOldTexts, std::move(args));
  if (!rows) co_return rows.error().wrap("remove old texts");
  if (rows->empty() || rows->front().empty()) co_return std::int64_t{0};
  co_return integerOf(rows->front()[0]);
}

}  // namespace store
