// Portal queries of the store: login state, the alert document, acknowledgements from the portal,
// and the lists of the registration form.
#include <date/tz.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "cmd/client/store/detail.hpp"
#include "cmd/client/store/hivetime.hpp"
#include "cmd/client/store/store.hpp"
#include "internal/jsonfields/jsonfields.hpp"
#include "internal/logging/logging.hpp"

namespace store {

using detail::kLogMsg;
using Json = nlohmann::json;

namespace {

// Output is indented by two spaces with keys in order, since nlohmann's default object is a
// std::map. The replace handler turns invalid UTF-8 from a message or comment into U+FFFD; the
// default handler would throw and lose the whole document.
std::string dumpSorted(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

// Null, text, booleans and integers keep their JSON type, and a time becomes RFC 3339 text.
// Whatever is left goes out as the text plainText gives it.
Json jsonOf(const loose::Value& v) {
  if (v.is_null()) return nullptr;
  if (const auto* s = v.get_if<std::string>()) return *s;
  if (const auto* b = v.get_if<bool>()) return *b;
  if (v.is_integer()) return v.as_int64();
  if (const auto* t = v.get_if<loose::Time>()) return rfc3339Nano(*t);
  return plainText(v);
}

// One entry of an acknowledgement request.
struct uaAlertsRaw {
  bool Ack = false;
  std::string Comments;
};

// Decodes the whole body before the caller writes anything, so one malformed entry rejects the
// request with no alert changed. The error texts follow the wording of Go's encoding/json.
errors::Result<std::map<std::string, uaAlertsRaw>> decodeAckRequest(std::string_view body) {
  auto doc = jsonfields::parse(body);
  if (!doc) return doc.error();
  std::map<std::string, uaAlertsRaw> entries;
  // A body of JSON null counts as a request with no entries, not as an error.
  if (doc->is_null()) return entries;
  if (!doc->is_object()) {
    return errors::make("json: cannot unmarshal " + std::string(jsonfields::kind(*doc)) +
                        " into Go value of type map[string]tablemanager.uaAlertsRaw");
  }
  for (const auto& [id, item] : doc->items()) {
    uaAlertsRaw e;
    // The bindings refer to the fields of this turn's e, so both are made anew for each entry and
    // no value carries over from the one before.
    jsonfields::Fields f;
    f.boolean("ack", e.Ack).text("comments", e.Comments);
    if (auto st = f.decode(item, "tablemanager.uaAlertsRaw"); !st) return st.error();
    entries[id] = std::move(e);
  }
  return entries;
}

}  // namespace

// Builds "[signature] text" for a column where entries are joined by "; ". A "; [" inside the text
// would read as the start of another entry, so it gets a backslash: signature "Last, First" and
// text "done; [x] no" give "[Last, First] done; \[x] no".
std::string signedComment(std::string_view signature, std::string_view text) {
  std::string out;
  out.reserve(signature.size() + text.size() + 4);
  out.append("[").append(signature).append("] ");
  for (std::size_t at = 0;;) {
    const auto next = text.find("; [", at);
    if (next == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, next - at)).append("; \\[");
    // Resumes behind the three matched characters, so the text is walked once and the inserted
    // backslash is never searched.
    at = next + 3;
  }
}

// An employee row holds one token, so a new login replaces the token of the one before.
task::Task<errors::Status> AlertStore::SetAuthToken(std::string token, uuid::UUID employee) {
  return exec("UPDATE public.employees SET auth_token = $1 WHERE id = $2", loose::List{token, employee.str()});
}

// The token is part of the condition: ending an old session after a newer login matches no row and
// leaves the newer token in place.
task::Task<errors::Status> AlertStore::EndAuthToken(std::string token, uuid::UUID employee) {
  return exec("UPDATE public.employees SET auth_token = NULL WHERE id = $1 AND auth_token = $2",
              loose::List{employee.str(), std::move(token)});
}

task::Task<errors::Status> AlertStore::SetAuthTime(uuid::UUID employee) {
  return exec("UPDATE public.employees SET last_auth_time = $1 WHERE id = $2",
              loose::List{settings_.now(), employee});
}

// True while the last recorded authentication is less than window ago. With a window of 15
// minutes, 14:59 passes and exactly 15:00 does not. A failed query, an unknown employee and a NULL
// time all give false.
task::Task<bool> AlertStore::IsAuthValid(std::chrono::nanoseconds window, uuid::UUID employee) {
  loose::List rowsArgs{employee.str()};
  auto rows = co_await query("SELECT last_auth_time FROM public.employees WHERE id = $1", std::move(rowsArgs));
  if (!rows) {
    log_.error(kLogMsg, {{"Portal Auth IsAuthValid query", rows.error()}});
    co_return false;
  }
  if (rows->empty() || rows->front().empty()) co_return false;
  const auto* last = rows->front().front().get_if<loose::Time>();
  co_return last != nullptr && settings_.now() - *last < window;
}

// Returns the first id that converts, or uuid::Nil when the query fails or no row yields one;
// callers must test for Nil, as no error is passed on.
task::Task<uuid::UUID> AlertStore::GetIDFromAuthToken(std::string token) {
  loose::List rowsArgs{token};
  auto rows = co_await query("SELECT id from public.employees where auth_token = $1", std::move(rowsArgs));
  if (!rows) {
    log_.error(kLogMsg, {{"Portal GetIDFromAuthToken query", rows.error()}});
    co_return uuid::Nil;
  }
  for (const auto& row : *rows) {
    if (row.empty()) continue;
    // A byte value counts as an id only if it is exactly 16 bytes long; other lengths are passed
    // over before the conversion.
    if (row.front().is<loose::Bytes>() && !detail::is16Bytes(row.front())) continue;
    if (auto id = detail::uuidOf(row.front())) co_return *id;
  }
  log_.error(kLogMsg, {{"Portal GetIDFromAuthToken; token not found", "no employee holds the token"}});
  co_return uuid::Nil;
}

// Maps each hive name to the alert levels the employee may see, as the union of roles held
// everywhere, by location and by hive. If "high" is granted everywhere and "low" for hive A only,
// hives A and B give A {high, low} and B {high}. Both the alert list and the acknowledgement use
// it, which keeps their scopes the same.
task::Task<AlertStore::TopicMap> AlertStore::topicMap(uuid::UUID employee,
                                                      std::vector<std::string> hiveNames) {
  TopicMap topics;
  const std::string id = employee.str();
  bool failed = false;
  loose::List everywhereArgs{id};
  auto everywhere = co_await query(
      "select unnest(x.topics) as topics\n\t\tFROM protected.roles x \n"
      "\t\tJOIN public.alert_map_all y on y.role = x.title\n\t\tWHERE y.employee_id = $1", std::move(everywhereArgs));
  if (!everywhere) {
    log_.error(kLogMsg, {{"Client Portal GetUnackedAlertsJSON topics get", everywhere.error()}});
    failed = true;
  } else {
    std::set<std::string> all;
    for (const auto& row : *everywhere) {
      if (const auto* t = row.empty() ? nullptr : row[0].get_if<std::string>()) all.insert(*t);
    }
    // Every hive gets an entry even when the set is empty. An employee without roles thus has a
    // non-empty map of empty sets, which callers can tell from the empty map of a failure.
    for (const auto& name : hiveNames) topics[name] = all;
  }
  // The location and hive queries both return (hive, topic) pairs; a pair with a NULL or non-text
  // half is skipped. Inserting into sets makes overlapping grants harmless.
  auto addPairs = [&topics](const db::Rows& rows) {
    for (const auto& row : rows) {
      if (row.size() < 2) continue;
      const auto* hive = row[0].get_if<std::string>();
      const auto* topic = row[1].get_if<std::string>();
      if (hive != nullptr && topic != nullptr) topics[*hive].insert(*topic);
    }
  };
  if (!failed) {
    loose::List byLocationArgs{id};
    auto byLocation = co_await query(
        "SELECT x.name, unnest(y.topics) as topics\n\t\tFROM protected.roles y\n"
        "\t\tJOIN public.alert_map_locations z on z.role = y.title\n"
        "\t\tjoin protected.hives x on z.location = x.location\n\t\tWHERE z.employee_id = $1", std::move(byLocationArgs));
    if (!byLocation) {
      log_.error(kLogMsg, {{"Client Portal GetUnackedAlertsJSON location table get", byLocation.error()}});
      failed = true;
    } else {
      addPairs(*byLocation);
    }
  }
  if (!failed) {
    loose::List byHiveArgs{id};
    auto byHive = co_await query(
        "SELECT z.hive, unnest(y.topics) as topics\n\t\tFROM protected.roles y \n"
        "\t\tJOIN public.alert_map_hives z on z.role = y.title\n\t\tWHERE z.employee_id = $1", std::move(byHiveArgs));
    if (!byHive) {
      log_.error(kLogMsg, {{"Client Portal GetUnackedAlertsJSON hives table get", byHive.error()}});
      failed = true;
    } else {
      addPairs(*byHive);
    }
  }
  // One failed query voids the whole map, so a partial scope is never taken for the full one.
  if (failed) topics.clear();
  co_return topics;
}

// Gives nullopt when the hives cannot be read or the topic map is empty. An employee with hives
// but no topics gets the document "{}" instead, and a hive whose alert query fails is left out
// while the others are still listed.
task::Task<std::optional<std::string>> AlertStore::GetUnackedAlertsJSON(uuid::UUID employee) {
  loose::List hivesArgs{};
  auto hives = co_await query("select name, timezone from protected.hives", std::move(hivesArgs));
  if (!hives) {
    log_.error(kLogMsg, {{"Client Portal GetUnackedAlertsJSON hives get", hives.error()}});
    co_return std::nullopt;
  }
  std::map<std::string, std::string> zones;
  std::vector<std::string> hiveNames;
  for (const auto& row : *hives) {
    const auto* name = row.empty() ? nullptr : row[0].get_if<std::string>();
    if (name == nullptr) continue;
    hiveNames.push_back(*name);
    const auto* tz = row.size() > 1 ? row[1].get_if<std::string>() : nullptr;
    std::string zone = tz != nullptr ? *tz : "UTC";
    // Each zone is tried once here, so a hive with an unknown zone name is logged and shown in
    // UTC. The map keeps the name, and the zone itself is looked up again for each alert.
    if (auto z = co_await zones_.get(zone); !z) {
      log_.error(kLogMsg, {{"GetUnackedAlertsJSON timezone " + *name + " check", z.error()}});
      zone = "UTC";
    }
    zones[*name] = zone;
  }

  auto topics = co_await topicMap(employee, hiveNames);
  const std::string id = employee.str();

  std::string trace = "Topic Map for " + id + "\n";
  for (const auto& [hive, set] : topics) {
    trace += "  " + hive + ":\n";
    for (const auto& t : set) trace += "    " + t + "\n";
  }
  logging::print_escaped(trace);
  if (topics.empty()) co_return std::nullopt;

  // Names for the SELECT's columns after the id: column i belongs to kKeys[i - 1]. A change to the
  // column order must be made in both places, and in the fixed indexes 1 and 4 used for hive and
  // received below.
  static constexpr const char* kKeys[] = {"hive", "alert_level", "message", "received", "comments"};
  Json doc = Json::object();
  for (const auto& [hive, set] : topics) {
    if (set.empty()) continue;
    loose::List wanted;
    for (const auto& t : set) wanted.emplace_back(t);
    // The levels are wrapped as a single value so that they bind to $2 as one array for ANY; the
    // hive name is $1.
    loose::List rowsArgs{hive, loose::Value(std::move(wanted))};
    auto rows = co_await query(
        "SELECT x.id, y.name, x.alert_level, x.message, x.received, x.comments from protected.alerts x \n"
        "\tJOIN protected.hives y on x.hive_id = y.id\n\tWHERE ack IS DISTINCT FROM TRUE \n"
        "\t\tAND y.name = $1\n\t\tAND alert_level = ANY($2) \n"
        "\t\tAND received > NOW() - INTERVAL '1 month'\n\t\tORDER BY received DESC", std::move(rowsArgs));
    trace = "Alerts for hive " + hive + ":\n";
    if (rows) {
      for (const auto& row : *rows) {
        if (row.empty()) continue;
        trace += "  Alert ID " + plainText(row[0]) + ":\n";
        for (std::size_t i = 1; i < row.size() && i <= std::size(kKeys); ++i) {
          trace += std::string("    ") + kKeys[i - 1] + ":  " + plainText(row[i]) + "\n";
        }
      }
    }
    logging::print_escaped(trace);
    if (!rows) {
      log_.error(kLogMsg, {{"Client Portal GetUnackedAlertsJSON alert table get", rows.error()}});
      continue;
    }
    for (const auto& row : *rows) {
      if (row.empty()) continue;
      auto alertId = detail::uuidOf(row[0]);
      if (!alertId || (row[0].is<loose::Bytes>() && !detail::is16Bytes(row[0]))) {
        log_.error(kLogMsg, {{"Client Portal GetUnackedAlertsJSON convert to uuid",
                              "invalid UUID (" + std::string(loose::type_name(row[0])) + ")"}});
        continue;
      }
      Json obj = Json::object();
      // This also sets "received" in its RFC 3339 form, which stays only if the column is not a
      // time; otherwise the hive's local form replaces it below.
      for (std::size_t i = 1; i < row.size() && i <= std::size(kKeys); ++i) obj[kKeys[i - 1]] = jsonOf(row[i]);
      if (row.size() > 4) {
        if (const auto* when = row[4].get_if<loose::Time>()) {
          const date::time_zone* zone = nullptr;
          const auto* name = row[1].get_if<std::string>();
          auto z = name != nullptr ? zones.find(*name) : zones.end();
          if (z != zones.end()) {
            if (auto loaded = co_await zones_.get(z->second)) {
              zone = *loaded;
            } else {
              log_.error(kLogMsg, {{"GetUnackedAlertsJSON unable to set time to " + z->second, loaded.error()}});
            }
          }
          obj["received"] = fullForm(*when, zone);
        }
      }
      // Keyed by alert id, so the document comes out in id order; the query's newest-first order
      // shows only in the trace.
      doc[alertId->str()] = std::move(obj);
    }
  }
  co_return dumpSorted(doc);
}

// Handles each entry on its own: a failed write leaves that alert false and the loop goes on,
// while earlier writes stand. The answer maps every requested id to true or false, and only an
// undecodable body fails as a whole.
task::Task<AckOutcome> AlertStore::SetAckedAlerts(std::string body, uuid::UUID employee) {
  auto entries = decodeAckRequest(body);
  if (!entries) {
    log_.error(kLogMsg, {{"unable to unmarshal alerts", entries.error()}});
    AckOutcome bad{true, "Failed to parse JSON body.", {}, {}};
    co_return bad;
  }
  const std::string user = employee.str();

  // The alerts the employee's list holds, as a condition on the row being written, with the
  // hive/level pairs of the employee's topic map in $3 and $4: an alert leaves the list (someone
  // acknowledged it) between two writes, or while they race, without a read in between.
  loose::List scopeHives;
  // Runs parallel to scopeHives: equal positions form one pair, so hive A with levels x and y
  // gives {A, A} and {x, y}. If the hives or the topic map cannot be read, both stay empty, unnest
  // yields no pair and no update below matches a row.
  loose::List scopeLevels;
  {
    loose::List hivesArgs{};
    auto hives = co_await query("select name from protected.hives", std::move(hivesArgs));
    if (!hives) {
      log_.error(kLogMsg, {{"SetAckedAlerts hives get", hives.error()}});
    } else {
      std::vector<std::string> names;
      for (const auto& row : *hives) {
        if (const auto* name = row.empty() ? nullptr : row[0].get_if<std::string>())
          names.push_back(*name);
      }
      for (const auto& [hive, levels] : co_await topicMap(employee, std::move(names))) {
        for (const auto& level : levels) {
          scopeHives.emplace_back(hive);
          scopeLevels.emplace_back(level);
        }
      }
    }
  }
  // Appended to both updates, which must therefore keep $1 and $2 for themselves and pass the
  // scope lists third and fourth. The ack and one-month conditions mirror those of
  // GetUnackedAlertsJSON and must change together with them. A NULL ack counts as not
  // acknowledged.
  static constexpr const char* kListed =
      " AND ack IS NOT TRUE AND received > NOW() - INTERVAL '1 month'"
      " AND EXISTS (SELECT 1 FROM protected.hives h"
      " JOIN unnest($3::text[], $4::text[]) AS s(hive, level) ON s.hive = h.name"
      " WHERE h.id = protected.alerts.hive_id AND s.level = protected.alerts.alert_level)";

  // Empty until the first entry that asks for an acknowledgement; the right is then looked up once
  // and reused for the rest of the request.
  std::optional<bool> mayAck;
  std::map<std::string, bool> results;
  std::vector<uuid::UUID> acknowledged;
  std::vector<AckOutcome::Received> received;
  for (const auto& [alert, entry] : *entries) {
    // Set first, so that every continue below leaves the alert answered as false.
    results[alert] = false;
    // A comment's write tells whether the alert is in the list; a comment-only request for one
    // that is not is answered as an id that matches no alert.
    bool listed = true;
    // The comment must be written before the acknowledgement: kListed requires an unacknowledged
    // row, so in the reverse order the comment of a request carrying both would match nothing.
    if (!entry.Comments.empty()) {
      loose::List namesArgs{user};
      auto names = co_await query("SELECT last_name, first_name FROM public.employees \n\t\t\tWHERE id = $1 LIMIT 1", std::move(namesArgs));
      if (!names) {
        log_.error(kLogMsg, {{"unable to get name from user " + user, names.error()}});
        continue;
      }
      std::string signature;
      if (names->empty()) {
        // The employee vanished after the portal's guard let the request in: sign with the id.
        signature = user;
      } else {
        const auto& row = names->front();
        if (const auto* last = row.empty() ? nullptr : row[0].get_if<std::string>()) signature += *last;
        if (const auto* first = row.size() > 1 ? row[1].get_if<std::string>() : nullptr) {
          signature += ", " + *first;
        }
      }
      // Appended by the database: concurrent comments all land.
      loose::List stArgs{signedComment(signature, entry.Comments), alert, loose::Value(scopeHives),
                         loose::Value(scopeLevels)};
      // Run as a query rather than a plain statement because RETURNING yields a row only if the
      // alert was in the employee's list.
      auto st = co_await query(
          std::string("UPDATE protected.alerts SET comments = CASE WHEN comments IS NULL "
                      "THEN $1::text ELSE comments || '; ' || $1::text END WHERE id = $2") +
              kListed + " RETURNING id",
          std::move(stArgs));
      if (!st) {
        log_.error(kLogMsg, {{"unable to set updated comment for alert " + alert, st.error()}});
        continue;
      }
      listed = !st->empty();
    }
    // An entry with neither acknowledgement nor comment is answered true without touching the
    // database, as listed keeps its initial value.
    if (!entry.Ack) {
      results[alert] = listed;
      continue;
    }
    if (!mayAck) {
      // An unknown right is no right: the alert is answered as not acknowledged (logged).
      auto can = co_await EmployeeCanAck(employee);
      mayAck = can.ok() && *can;
    }
    // A comment sent along has already been stored at this point, though the alert is answered
    // false.
    if (!*mayAck) continue;
    loose::List stArgs{user, alert, loose::Value(scopeHives), loose::Value(scopeLevels)};
    auto rows = co_await query(
        std::string("UPDATE protected.alerts SET ack = true, ack_user = $1 WHERE id = $2") +
            kListed + " RETURNING alert_level, received",
        std::move(stArgs));
    if (!rows) {
      log_.error(kLogMsg, {{"unable to ack alert " + alert + " with user " + user, rows.error()}});
      continue;
    }
    // Only the write that turns ack to true gets a row back. When two requests race for one alert,
    // the later one rechecks the condition, matches nothing and adds no entry here, so the alert
    // is reported in one outcome only.
    if (!rows->empty()) {
      if (auto id = uuid::parse(alert)) {
        acknowledged.push_back(*id);
        const auto& row = rows->front();
        // Added in step with acknowledged, so equal positions in the two vectors describe the same
        // alert. A missing level or time leaves the field at its default.
        AckOutcome::Received& r = received.emplace_back();
        if (const auto* level = row.empty() ? nullptr : row[0].get_if<std::string>()) r.level = *level;
        if (const auto* at = row.size() < 2 ? nullptr : row[1].get_if<loose::Time>()) r.at = *at;
      }
    }
    // Reached whenever the update ran without error, even if it matched no row; acknowledged is
    // what tells which alerts this call changed.
    results[alert] = true;
  }
  Json doc = Json::object();
  for (const auto& [alert, ok] : results) doc[alert] = ok;
  AckOutcome answer{false, dumpSorted(doc), std::move(acknowledged), std::move(received)};
  co_return answer;
}

// Flattens the text values of all rows into one list, dropping NULLs and other types. A failed
// query is logged under key and looks like an empty result to the caller. The callers hand back
// the task without awaiting it, so key must outlive them, as a string literal does.
task::Task<std::vector<std::string>> AlertStore::textList(std::string q, loose::List args, const char* key) {
  std::vector<std::string> out;
  auto rows = co_await query(q, std::move(args));
  if (!rows) {
    log_.error(kLogMsg, {{key, rows.error()}});
    co_return out;
  }
  for (const auto& row : *rows) {
    for (const auto& v : row) {
      if (const auto* s = v.get_if<std::string>()) out.push_back(*s);
    }
  }
  co_return out;
}

task::Task<std::vector<std::string>> AlertStore::GetAvailableRoles() {
  return textList("select title from protected.roles WHERE active = true", loose::List{},
                  "get available roles query");
}

// ILIKE ignores case, and the topics of all matching roles run together in one list, repeats
// included.
task::Task<std::vector<std::string>> AlertStore::GetRoleTopics(std::string title) {
  return textList("select UNNEST(topics) from protected.roles where title ILIKE $1", loose::List{title},
                  "GetRoleTopics query");
}

task::Task<std::vector<std::string>> AlertStore::GetAvailableHives() {
  return textList("select name from protected.hives", loose::List{}, "get available hives query");
}

// DISTINCT keeps one row for hives without a location, and textList then drops that NULL.
task::Task<std::vector<std::string>> AlertStore::GetAvailableLocations() {
  return textList("select DISTINCT(location) from protected.hives", loose::List{}, "get available locations query");
}

// Takes the first boolean found and skips NULLs; a failed query, an unknown title or an unset
// can_ack all mean no right.
task::Task<bool> AlertStore::GetCanAck(std::string title) {
  loose::List args{title};
  auto rows = co_await query("select can_ack from protected.roles where title ILIKE $1", std::move(args));
  if (!rows) {
    log_.error(kLogMsg, {{"GetRoleTopics query", rows.error()}});
    co_return false;
  }
  for (const auto& row : *rows) {
    for (const auto& v : row) {
      if (const auto* b = v.get_if<bool>()) co_return *b;
    }
  }
  co_return false;
}

}  // namespace store
