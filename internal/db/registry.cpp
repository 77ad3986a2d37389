/*
 * Keeps one process-wide map from configuration names to shared handles and supplies the fallback
 * forms of two Handle operations. open either finds a handle by name and adds an alias key for it,
 * or builds, configures and registers a new one. The closing and listing functions walk the same
 * map, so a handle with aliases turns up there once per key. ExecOnce and Queries are built on
 * Exec and Query, for handles that don't override them.
 */
#include "internal/db/registry.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include "internal/randcode/randcode.hpp"

namespace db {

task::Task<ExecItem> Handle::ExecOnce(const task::Scope& ctx, std::string stmt, loose::List args) {
  // A child scope lets the statement be cancelled after its first item without ending the caller's
  // scope.
  auto own = ctx.child();
  auto stream = Exec(own, std::move(stmt), std::move(args));
  auto first = co_await stream->receive();
  own.cancel();
  // The stream closes once the statement has ended and its connection is given back.
  while (co_await stream->receive()) {
  }
  if (!first) co_return ExecItem{errors::make("result stream closed without a result"), {}};
  co_return std::move(*first);
}

task::Task<std::vector<errors::Result<Rows>>> Handle::Queries(const task::Scope& ctx,
                                                           std::vector<QueryText> queries) {
  std::vector<errors::Result<Rows>> out;
  out.reserve(queries.size());
  // Runs strictly in order and gives one result per query at the same index; a failed query
  // doesn't stop those after it.
  for (auto& q : queries) {
    if (!q.statement) {
      out.push_back(co_await Query(ctx, std::move(q.text), std::move(q.args)));
      continue;
    }
    auto item = co_await ExecOnce(ctx, std::move(q.text), std::move(q.args));
    if (item.Err) {
      out.emplace_back(std::move(*item.Err));
    } else {
      // A statement that succeeded still fills its place, with an empty row set.
      out.emplace_back(Rows{});
    }
  }
  co_return out;
}

namespace {

std::map<std::string, std::shared_ptr<Handle>>& registered() {
  // Never destroyed: a handle left registered at exit would otherwise be destroyed after the event
  // loop it posts its cancellation to.
  static auto* m = new std::map<std::string, std::shared_ptr<Handle>>;
  return *m;
}

}  // namespace

errors::Result<std::shared_ptr<Handle>> open(const DBConfig& config, const Settings& settings) {
  auto& registry = registered();
  // The name alone decides: for a known one, the record's other fields and the settings are not
  // used.
  if (auto it = registry.find(config.Name); it != registry.end()) {
    auto handle = it->second;
    std::string key;
    // Draws again until the key is free, since emplace would silently keep an existing entry. A
    // second "main" might become "main_a7Kq2".
    do {
      key = config.Name + "_" + randcode::draw(randcode::kLettersAndDigits, 5);
    } while (registry.count(key) != 0);
    registry.emplace(key, handle);
    return handle;
  }
  if (config.Type.empty()) return std::shared_ptr<Handle>();
  std::string type = config.Type;
  // Through unsigned char because std::tolower is undefined for negative values. "Postgres"
  // matches as "postgres", while the error below keeps the record's spelling.
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (type != "postgres") {
    return errors::make("dbi " + config.Name + " init fail: db type " + config.Type + " not configurable");
  }
  auto handle = std::make_shared<PgHandle>(settings);
  if (auto st = handle->Config(config); !st.ok()) {
    return st.error().wrap("postgres dbi " + config.Name + " init config error");
  }
  // Registered only once Config has succeeded, so a rejected record leaves its name free.
  registry.emplace(config.Name, handle);
  return std::shared_ptr<Handle>(handle);
}

void closeAll() {
  auto& registry = registered();
  for (auto& [key, handle] : registry) {
    if (handle) (void)handle->Disconnect();
  }
  registry.clear();
}

task::Task<> closeAllAndWait() {
  // Collected before closeAll empties the map; these references also keep the handles alive across
  // the waits.
  std::vector<std::shared_ptr<Handle>> handles;
  for (const auto& [key, handle] : registered()) {
    if (handle) handles.push_back(handle);
  }
  closeAll();
  for (auto& h : handles) co_await h->WaitClosed();
}

std::vector<std::shared_ptr<PgHandle>> openHandles() {
  std::vector<std::shared_ptr<PgHandle>> out;
  for (const auto& [key, handle] : registered()) {
    auto pg = std::dynamic_pointer_cast<PgHandle>(handle);
    // The cast gives null for other kinds of handle, which are left out; the search by pointer
    // drops aliases.
    if (pg && std::find(out.begin(), out.end(), pg) == out.end()) out.push_back(std::move(pg));
  }
  return out;
}

std::vector<std::string> registryKeys() {
  std::vector<std::string> keys;
  for (const auto& [key, handle] : registered()) keys.push_back(key);
  return keys;
}

}  // namespace db
