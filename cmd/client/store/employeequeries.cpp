// Employee queries of the store: the roster, opt-out flags, lookups by phone and id.
#include "cmd/client/store/detail.hpp"
#include "cmd/client/store/hivetime.hpp"
#include "cmd/client/store/store.hpp"
#include "internal/loose/normalize.hpp"
#include "internal/msgpack/msgpack.hpp"

namespace store {

using detail::kLogMsg;

namespace {

// The name and number of one employee.
struct einfo {
  std::string Last;
  std::string First;
  std::string Phone;
  static constexpr std::string_view kRecordName = "tablemanager.einfo";  // as error texts name it
  // The lower-case keys are the ones GetEmployeeInfo puts in its map through kKeys, so a key
  // renamed here must be renamed there too.
  static constexpr auto fields() {
    using loose::field;
    return std::tuple{field("Last", &einfo::Last, "last"), field("First", &einfo::First, "first"),
                      field("Phone", &einfo::Phone, "phone")};
  }
};

}  // namespace

// A failed query gives the same empty list as an empty table; the failure itself shows only in the
// log.
task::Task<std::vector<AlertedEmployees>> AlertStore::GetEmployees() {
  std::vector<AlertedEmployees> out;
  loose::List rowsArgs{};
  auto rows = co_await query(
      "SELECT id, last_name, first_name, country_code, phone, \n"
      "\tactive, can_ack, auth_token, last_auth_time, initialized FROM public.employees", std::move(rowsArgs));
  if (!rows) {
    log_.error(kLogMsg, {{"GetEMployees query", rows.error()}});
    co_return out;
  }
  // The keys go by position: kKeys[i] names column i of the SELECT above, so a column added or
  // moved there needs the same change here. They are also the keys of AlertedEmployees::fields().
  static constexpr const char* kKeys[] = {"id",     "last_name", "first_name", "country_code",
                                          "phone",  "active",    "can_ack",    "auth_token",
                                          "last_auth_time", "initialized"};
  for (auto& row : *rows) {
    loose::Map m;
    for (std::size_t i = 0; i < row.size() && i < std::size(kKeys); ++i) {
      m.emplace(kKeys[i], loose::normalize(std::move(row[i])));
    }
    AlertedEmployees e;
    // A row that does not convert is logged and left out, so one bad record does not cost the
    // caller the rest of the roster.
    if (auto st = loose::fillRecord(loose::Value(std::move(m)), &e); !st) {
      log_.error(kLogMsg, {{"Get Employees ConvertWithJSON", st.error()}});
      continue;
    }
    out.push_back(std::move(e));
  }
  co_return out;
}

// An id that matches no row changes nothing, which SQL does not count as an error.
task::Task<errors::Status> AlertStore::SetEmpInitialized(uuid::UUID employee) {
  return exec("UPDATE employees SET initialized = true WHERE id = $1", loose::List{employee.str()});
}

task::Task<errors::Status> AlertStore::SetEmpActive(bool active, uuid::UUID employee) {
  return exec("UPDATE employees SET active = $1 WHERE id = $2", loose::List{active, employee.str()});
}

// The number must be the country code and phone run together: a row with "+1" and "5550100"
// matches "+15550100" and nothing shorter. Only a failed query is an error; no match, or an id
// that cannot be read, gives uuid::Nil, so callers must test for it as AckFromPhone does.
task::Task<errors::Result<uuid::UUID>> AlertStore::GetEmployeeFromPhone(std::string number) {
  loose::List rowsArgs{number};
  auto rows = co_await query("select id from employees where country_code || phone = $1", std::move(rowsArgs));
  if (!rows) {
    log_.error(kLogMsg, {{"GetEmployeeFromPhone query", rows.error()}});
    co_return rows.error().wrap("get employee from phone");
  }
  if (rows->empty() || rows->front().empty()) {
    log_.error(kLogMsg, {{"GetEmployeeFromPhone query returned nil", "not found"}});
    co_return uuid::Nil;
  }
  const auto& v = rows->front().front();
  if (auto id = detail::uuidOf(v)) co_return *id;
  // The id is already given up at this point; the branches only choose what the log says about the
  // value that came back.
  if (const auto* b = v.get_if<loose::Bytes>()) {
    log_.error(kLogMsg, {{"GetEmployeeFromPhone unable to convert uuid from bytes",
                          "invalid UUID (got " + std::to_string(b->data.size()) + " bytes)"}});
  } else {
    log_.error(kLogMsg, {{"GetEmployeeFromPhone query return type (" + std::string(loose::type_name(v)) + ")",
                          "value is not 16 bytes"}});
  }
  co_return uuid::Nil;
}

// Only a failed query is returned as an error. An unknown employee, or a row that does not decode,
// gives an empty EmployeeInfo as a success.
task::Task<errors::Result<AlertStore::EmployeeInfo>> AlertStore::GetEmployeeInfo(uuid::UUID employee) {
  EmployeeInfo none;
  loose::List rowsArgs{employee.str()};
  auto rows = co_await query("SELECT last_name, first_name, country_code || phone FROM employees where id = $1", std::move(rowsArgs));
  if (!rows) {
    log_.error(kLogMsg, {{"GetEmployeeInfo query failed", rows.error()}});
    co_return rows.error().wrap("get employee info");
  }
  if (rows->empty()) {
    log_.error(kLogMsg, {{"GetEmployeeInfo query results", "nil"}});
    co_return none;
  }
  static constexpr const char* kKeys[] = {"last", "first", "phone"};
  loose::Map m;
  const auto& row = rows->front();
  for (std::size_t i = 0; i < row.size() && i < std::size(kKeys); ++i) {
    // In SQL, country_code || phone is NULL when either part is NULL; such a column gets no key in
    // the map.
    if (!row[i].is_null()) m.emplace(kKeys[i], row[i]);
  }
  auto decoded = msgpack::decode(msgpack::encode(loose::Value(std::move(m))));
  einfo info;
  // Folds a failed decode and a failed fill into one status, so both end in the same log entry
  // below.
  errors::Status st = decoded ? loose::fillRecord(decoded->value, &info) : errors::Status(decoded.error());
  if (!st) {
    log_.error(kLogMsg, {{"GetEmployeeInfo unmarshal msgpack", st.error()}});
    co_return none;
  }
  // "Doe" and "Ann" become "Doe, Ann"; the phone already carries its country code from the query.
  EmployeeInfo out{info.Last + ", " + info.First, info.Phone};
  co_return out;
}

// The query tests both the id and the right, so an unknown employee and one without can_ack both
// come out as false.
task::Task<errors::Result<bool>> AlertStore::EmployeeCanAck(uuid::UUID employee) {
  loose::List rowsArgs{employee.str()};
  auto rows = co_await query("select 1 FROM public.employees WHERE id = $1 AND can_ack = true", std::move(rowsArgs));
  if (!rows) {
    log_.error(kLogMsg, {{"EmployeeCanAck query", rows.error()}});
    co_return rows.error().wrap("employee can ack");
  }
  if (rows->empty()) co_return false;
  for (const auto& v : rows->front()) {
    // Comparing as text accepts the selected 1 whatever type of value the database layer returns
    // it in.
    if (plainText(v) == "1") co_return true;
  }
  co_return false;
}

// The steps go from number to employee to right to record, and each one stops the rest: nothing is
// written to the alert unless the number belongs to an employee who may acknowledge. An error from
// any step is passed on as it came.
task::Task<errors::Result<AlertStore::PhoneAck>> AlertStore::AckFromPhone(
    std::string phone, uuid::UUID alert, std::vector<std::string> comments) {
  auto employee = co_await GetEmployeeFromPhone(std::move(phone));
  if (!employee.ok()) co_return employee.error();
  // Must come before the check of the right: Nil stands for "no employee found" and would
  // otherwise be looked up as if it were an employee's id.
  if (employee->is_nil()) co_return PhoneAck::unknown_phone;
  auto may = co_await EmployeeCanAck(*employee);
  if (!may.ok()) co_return may.error();
  if (!*may) co_return PhoneAck::may_not;
  auto recorded = co_await AckOpenAlert(std::move(comments), *employee, alert);
  if (!recorded.ok()) co_return recorded.error();
  co_return *recorded ? PhoneAck::recorded : PhoneAck::acknowledged_before;
}

}  // namespace store
