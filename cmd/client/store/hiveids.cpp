// The hive ids the alerts database knows, kept between calls so that the intake refuses a payload
// naming no hive without a query of its own.
#include "cmd/client/store/detail.hpp"
#include "cmd/client/store/store.hpp"

namespace store {

namespace {

constexpr const char* kHiveIdsQuery = "SELECT id FROM protected.hives";

}  // namespace

task::Task<errors::Result<bool>> AlertStore::IsHiveKnown(uuid::UUID hive) {
  auto& list = hives_;
  const bool fresh = list.readAt && task::Clock::now() - *list.readAt < settings_.hive_list_period;
  if (fresh && list.ids.contains(hive)) co_return true;
  // A read that begins from now on: one under way may have read the table before the hive came.
  const auto wanted = list.started + 1;
  while (list.finished < wanted) {
    if (!list.reading) {
      co_await readHiveIds();
      continue;
    }
    const auto ended = list.ended;
    co_await ended.wait();
  }
  if (!list.outcome.ok()) co_return list.outcome.error();
  co_return list.ids.contains(hive);
}

task::Task<> AlertStore::readHiveIds() {
  auto& list = hives_;
  list.reading = true;
  ++list.started;
  auto rows = co_await query(kHiveIdsQuery, {});
  if (rows) {
    std::set<uuid::UUID> ids;
    for (const auto& row : *rows) {
      if (row.empty()) continue;
      if (auto id = detail::uuidOf(row.front())) ids.insert(*id);
    }
    list.ids = std::move(ids);
    list.readAt = task::Clock::now();
    list.outcome = {};
  } else {
    list.outcome = rows.error().wrap("get hive ids");
  }
  list.finished = list.started;
  list.reading = false;
  // The next read's waiters wait on a new event.
  const auto ended = std::exchange(list.ended, task::Event());
  ended.set();
}

}  // namespace store
