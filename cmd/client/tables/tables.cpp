/*
 * Connects two databases, runs their init scripts, then keeps the alerts database current from two
 * in-process streams. Start-up finishes the index, the paging table, the configured tables and the
 * topics before it spawns the worker. The worker loops over `next`, which hands it a table
 * payload, an update script or both, and applies them one after another, the script first. SQL and
 * worker share the scope ctx_, so cancelling it in Close reaches both. The worker sets closed_ as
 * its last act, and Close waits for that before it disconnects.
 */
#include "cmd/client/tables/tables.hpp"

#include <boost/asio/experimental/channel_error.hpp>

#include "cmd/client/telemetry/telemetry.hpp"
#include "internal/db/handle.hpp"
#include "internal/tablesync/table.hpp"

namespace tables {

namespace asio = boost::asio;

namespace {

std::shared_ptr<TableManager>& instance() {
  static std::shared_ptr<TableManager> tm;
  return tm;
}

// Set once the first Init has finished, so that a concurrent second call returns a ready object.
task::Event& initDone() {
  static task::Event done;
  return done;
}


// Table and update can both be set, and closed can come with a value from the other stream, so a
// caller handles the values before it acts on closed. Cancelled is set only when nothing else is.
struct Next {
  std::optional<std::string> table;
  std::optional<std::string> update;
  bool closed = false;
  bool cancelled = false;
};

// Waits for the first of: a table payload, an update script, a stream closing, cancellation.
// Payloads of both streams taken in the same turn are both returned; none is lost.
task::Task<Next> next(task::Queue<std::string>& tables, task::Queue<std::string>& updates,
                      const task::Scope& scope) {
  Next n;
  if (scope.cancelled()) {
    n.cancelled = true;
    co_return n;
  }
  // The group ends with the first operation to complete and cancels the others. A cancelled
  // receive reports an error that is neither success nor channel_closed, so its field stays empty
  // below. The results are unpacked in the order in which the operations were passed.
  auto [order, table_ec, table, update_ec, update, scope_ec] =
      co_await asio::experimental::make_parallel_group(
          tables.async_receive(asio::deferred), updates.async_receive(asio::deferred),
          scope.flag().timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)scope_ec;
  const auto closed = asio::experimental::error::channel_closed;
  if (!table_ec) {
    n.table = std::move(table);
  } else if (table_ec == closed) {
    // A closed stream is drained before it counts as closed: with two payloads left over, two
    // calls return one each and the third reports closed.
    n.table = tables.take_leftover();
    n.closed = !n.table;
  }
  if (!update_ec) {
    n.update = std::move(update);
  } else if (update_ec == closed) {
    n.update = updates.take_leftover();
    n.closed = n.closed || !n.update;
  }
  // Derived from the results, not from the timer's error code: a payload that arrives in the same
  // turn as the cancellation is still returned, and the next call reports the cancellation.
  n.cancelled = !n.table && !n.update && !n.closed;
  co_return n;
}

struct Pending {
  std::optional<std::string> value;
  bool closed = false;
};

// A payload already waiting on the stream, taken without waiting.
Pending takePending(task::Queue<std::string>& q) {
  Pending p;
  p.value = q.try_receive();
  // An empty queue alone does not mean the end; the stream must also be closed and have no
  // leftover.
  if (!p.value && !q.is_open()) {
    p.value = q.take_leftover();
    p.closed = !p.value;
  }
  return p;
}

store::StoreSettings storeSettings(const Settings& settings) {
  store::StoreSettings s;
  s.statement_timeout = settings.statement_timeout;
  return s;
}

}  // namespace

// The store keeps working through this object as its runner. logger_ and settings_ are declared
// before store_, so they exist when it is built, and the logger must not be null.
TableManager::TableManager(std::shared_ptr<db::Handle> default_db, std::shared_ptr<db::Handle> db,
                           Streams mq, std::shared_ptr<logging::Logger> logger, Settings settings)
    : ctx_(task::Scope::root()),
      default_db_(std::move(default_db)),
      db_(std::move(db)),
      mq_(mq),
      logger_(std::move(logger)),
      settings_(settings),
      store_(*this, *logger_, storeSettings(settings)) {}

task::Task<errors::Result<std::int64_t>> TableManager::sqlExec(std::string stmt, loose::List args,
                                                               std::chrono::milliseconds timeout) {
  return sqlExec(*db_, timeout, std::move(stmt), std::move(args));
}

task::Task<errors::Result<db::Rows>> TableManager::sqlQuery(std::string query, loose::List args,
                                                                   std::chrono::milliseconds timeout) {
  return sqlQuery(*db_, timeout, std::move(query), std::move(args));
}

task::Task<std::vector<errors::Result<db::Rows>>> TableManager::sqlQueries(
    std::vector<db::QueryText> queries, std::chrono::milliseconds timeout) {
  return store::guardedQueries(*db_, ctx_, timeout, std::move(queries));
}

task::Task<errors::Result<std::shared_ptr<TableManager>>> TableManager::Init(
    std::shared_ptr<db::Handle> default_db, std::shared_ptr<db::Handle> db, Streams mq,
    const configdoc::Document& config, std::shared_ptr<logging::Logger> logger,
    Settings settings) {
  // The arguments of a later call are ignored. The wait also ends after a failed start, whose
  // error goes to the first caller alone.
  if (auto tm = instance()) {
    co_await initDone().wait();
    co_return tm;
  }
  std::shared_ptr<TableManager> tm(
      new TableManager(std::move(default_db), std::move(db), mq, std::move(logger), settings));
  // Published before start can suspend: a second call that arrives meanwhile must find this object
  // and not create another.
  instance() = tm;
  auto st = co_await tm->start(config);
  // Comes before the check of the result, because a failed start must also release the calls
  // waiting above.
  initDone().set();
  if (!st.ok()) co_return st.error();
  co_return tm;
}

task::Task<errors::Result<std::shared_ptr<TableManager>>> TableManager::create(
    std::shared_ptr<db::Handle> default_db, std::shared_ptr<db::Handle> db, Streams mq,
    const configdoc::Document& config, std::shared_ptr<logging::Logger> logger,
    Settings settings) {
  std::shared_ptr<TableManager> tm(
      new TableManager(std::move(default_db), std::move(db), mq, std::move(logger), settings));
  auto st = co_await tm->start(config);
  if (!st.ok()) co_return st.error();
  co_return tm;
}

task::Task<errors::Status> TableManager::start(const configdoc::Document& config) {
  const auto timeout = settings_.statement_timeout;
  if (!default_db_) co_return errors::make("default db connect: database not configured");
  if (!db_) co_return errors::make("alert db connect: database not configured");

  auto connected = co_await default_db_->Connect();
  if (!connected.ok()) {
    logging::print("default db connect error:\n   " + connected.error().message + "\n");
    // With ErrNoConnect start-up goes on without the default database: its script is not run and
    // Close does not disconnect it. Other errors end the start.
    if (!connected.error().is(db::ErrNoConnect)) co_return connected.error().wrap("default db connect");
    logger_->info("TableManager Init", {{"default db", "configured"}});
  } else {
    // Set before the script is looked up, so that Close disconnects this database even when the
    // rest of start fails.
    default_db_connected_ = true;
    auto it = config.DefaultDB.Config.find("init_script");
    if (it == config.DefaultDB.Config.end()) {
      co_return errors::make("tablemanager init: default init script not found in response body");
    }
    if (!it->second.is_string()) co_return errors::make("tablemanager init: default init script not string type");
    auto script = it->second.get<std::string>();
    auto ran = co_await sqlExec(*default_db_, timeout, std::move(script), loose::List());
    if (!ran.ok()) co_return ran.error().wrap("init db script exec");
  }

  connected = co_await db_->Connect();
  if (!connected.ok()) co_return connected.error().wrap("alert db connect");
  auto it = config.AlertsDB.Config.find("init_script");
  if (it == config.AlertsDB.Config.end()) {
    co_return errors::make("tablemanager init: alert init script not found in response body");
  }
  if (!it->second.is_string()) co_return errors::make("tablemanager init: alert init script not string type");
  db_connected_ = true;
  auto script = it->second.get<std::string>();
  auto ran = co_await sqlExec(*db_, timeout, std::move(script), loose::List());
  if (!ran.ok()) co_return ran.error().wrap("alert db script exec");
  co_await store_.EnsureCodeIndex();
  co_await store_.EnsurePagingTable();

  // The configured tables go in before the worker exists, so streamed updates are applied on top
  // of them.
  for (const auto& [key, table] : config.Tables) {
    auto applied = co_await initTable(table);
    if (!applied.ok()) co_return applied.error().wrap("tablemanager init");
  }
  co_await learnTopics();

  // Close waits for closed_ only when this flag is set; without a worker nothing would set that
  // event and Close would hang.
  worker_started_ = true;
  task::spawn("table updates", exec());
  co_return errors::Status{};
}

task::Task<> TableManager::Close() {
  // Cancelling first wakes a worker that waits on quiet streams, which could otherwise block the
  // next line without end. The disconnects follow the worker's end because it uses db_ until then.
  ctx_.cancel();
  if (worker_started_) co_await closed_.wait();
  if (default_db_connected_) (void)default_db_->Disconnect();
  if (db_connected_) (void)db_->Disconnect();
  // The statements still running were cancelled by the Disconnects; wait until they have ended.
  if (default_db_) co_await default_db_->WaitClosed();
  if (db_) co_await db_->WaitClosed();
}

task::Task<errors::Result<std::int64_t>> TableManager::sqlExec(db::Handle& db,
                                                               std::chrono::milliseconds timeout,
                                                               std::string stmt, loose::List args) {
  return store::guardedExec(db, ctx_, timeout, std::move(stmt), std::move(args));
}

task::Task<errors::Result<db::Rows>> TableManager::sqlQuery(db::Handle& db,
                                                                   std::chrono::milliseconds timeout,
                                                                   std::string query, loose::List args) {
  return store::guardedQuery(db, ctx_, timeout, std::move(query), std::move(args));
}

task::Task<> TableManager::exec() {
  auto& tables = mq_.tables ? *mq_.tables : no_tables_;
  auto& updates = mq_.db_update ? *mq_.db_update : no_updates_;
  bool closed = false;
  while (!closed) {
    auto n = co_await next(tables, updates, ctx_);
    if (n.cancelled) break;
    if (n.update) co_await dbUpdate(std::move(*n.update));
    if (n.table) {
      // A script that is already waiting runs before the table is applied.
      auto pending = takePending(updates);
      // Takes at most one more script; further ones wait for the next round of the loop.
      if (pending.value) co_await dbUpdate(std::move(*pending.value));
      if (pending.closed) {
        closed = true;
      } else {
        co_await tableUpdate(std::move(*n.table));
      }
    }
    closed = closed || n.closed;
  }
  if (closed) logger_->info("Table Manger", {{"exec loop break", "MQ broker shutdown"}});
  // Has to stay the last step: once it is set, Close goes on to disconnect the databases this
  // coroutine uses.
  closed_.set();
}

task::Task<> TableManager::dbUpdate(std::string script) {
  if (!db_connected_) co_return;
  auto ran = co_await sqlExec(*db_, settings_.statement_timeout, std::move(script), loose::List());
  // A failed script is logged and the steps below still run, since part of it may have taken
  // effect.
  if (!ran.ok()) logger_->error("Table Manager", {{"Exec db update script error", ran.error()}});
  // A script may have dropped and recreated the alerts table, and with it the code index.
  co_await store_.EnsureCodeIndex();
  co_await store_.EnsurePagingTable();
  co_await learnTopics();
  logger_->info("Table Manager", {{"Exec db update", "processed"}});
}

task::Task<> TableManager::learnTopics() {
  auto rows = co_await sqlQuery(*db_, settings_.statement_timeout,
                                "SELECT name FROM protected.topics", loose::List());
  if (!rows.ok()) co_return;
  std::vector<std::string> names;
  for (const auto& row : *rows) {
    // A row without columns or with a name that is not a string, such as NULL, is skipped.
    if (const auto* name = row.empty() ? nullptr : row.front().get_if<std::string>())
      names.push_back(*name);
  }
  // A successful read without rows still replaces the set, and levels of source sent then count
  // under the overflow label.
  telemetry::setTopics(std::move(names));
}

task::Task<> TableManager::tableUpdate(std::string payload) {
  auto table = tablesync::decodeTable(payload);
  if (!table.ok()) {
    logger_->error("Table Manager", {{"exec get mq table update json unmarshal", table.error()}});
    co_return;
  }
  logger_->info("Table Manager", {{"received update for table", table->Schema + "." + table->Name}});
  auto applied = co_await initTable(std::move(*table));
  if (!applied.ok()) logger_->error("Table Manager", {{"exec init table", applied.error()}});
  // The table just applied may be the topics table itself, so the names are read again.
  co_await learnTopics();
}

}  // namespace tables
