// One broker: its admin client, further clients, publishing and its closing task.
#include "internal/mq/paho_client.hpp"
#include "internal/mq/registry.hpp"

namespace mq {

// Holds the registry only weakly, so a broker does not keep it alive, and leaves admin_ empty. The
// methods that forward to admin_ without a check need it to be set first.
Broker::Broker(std::shared_ptr<Registry> mgr, task::Scope c, std::shared_ptr<logging::Logger> l,
               BrokerConfig config, Settings s)
    : mgr_(mgr), ctx(std::move(c)), logger(std::move(l)), cfg(std::move(config)), settings(s) {}

Broker::~Broker() = default;

std::shared_ptr<Client> Broker::admin() const { return admin_; }

// Looks the name up under mu, connects with the lock released, then takes it again to store the
// client. The mutex is thus not held while the coroutine is suspended.
task::Task<errors::Status> Broker::addClient(const std::string& user, const std::string& pw) {
  // Owning itself keeps the broker alive across the suspensions below, even if the caller drops
  // its last reference.
  auto self = shared_from_this();
  bool present = false;
  {
    std::lock_guard lock(mu);
    // The admin client is not in the map, so its user name is compared separately.
    present = clients.contains(user) || (admin_ && admin_->GetUser() == user);
  }
  if (present) {
    logger->info("MQTT Manager",
                 {{"Add Client", "Broker " + cfg.Name + " already contains client " + user}});
    // An existing name counts as success; the password given is not compared with the one in use.
    co_return errors::Status{};
  }
  auto c = std::make_shared<PahoClient>(self, user, pw, getClientID(user));
  // On failure the client is never stored, so a later call with the same name tries again.
  if (auto st = co_await c->connect(); !st) co_return st;
  std::lock_guard lock(mu);
  clients.emplace(user, std::move(c));
  co_return errors::Status{};
}

task::Task<errors::Status> Broker::AddClient(const std::string& user, const std::string& pw) {
  co_return co_await addClient(user, pw);
}

std::shared_ptr<Client> Broker::GetClient(const std::string& user) const {
  std::lock_guard lock(mu);
  if (auto it = clients.find(user); it != clients.end()) return it->second;
  if (admin_ && admin_->GetUser() == user) return admin_;
  return nullptr;
}

task::Task<MessageQueuePtr> Broker::AddSub(SubscriberPtr sub) {
  auto self = shared_from_this();
  co_return co_await admin_->AddSub(std::move(sub));
}

task::Task<> Broker::RemoveSub(std::vector<SubscriberPtr> subs) {
  auto self = shared_from_this();
  co_await admin_->RemoveSubs(std::move(subs));
}

std::string Broker::GetUser() const { return admin_->GetUser(); }
std::string Broker::GetPW() const { return admin_->GetPW(); }
std::string Broker::GetID() const { return admin_->GetID(); }

task::Task<errors::Status> Broker::Publish(const std::string& topic, const std::string& payload,
                                           int qos) {
  auto self = shared_from_this();
  auto st = co_await admin_->publish(topic, payload, qos);
  // A status tests true on success; only failures go on to be logged and wrapped.
  if (st) co_return st;
  logger->error("MQTT Manager",
                {{"publish to broker " + cfg.Name + " topic " + topic + " failed", st.error()}});
  co_return st.error().wrap("publish failed");
}

task::Task<errors::Result<SessionClient>> Broker::OpenSession(std::string id,
                                                              std::string statusName,
                                                              std::vector<SubscriberPtr> subs) {
  co_return co_await OpenSession(std::move(id), std::move(statusName), std::move(subs),
                                 std::string());
}

task::Task<errors::Result<SessionClient>> Broker::OpenSession(std::string id,
                                                              std::string statusName,
                                                              std::vector<SubscriberPtr> subs,
                                                              std::string shownAs) {
  auto self = shared_from_this();
  // Once the scope is cancelled closing() may already have collected its sessions, so no new one
  // is opened.
  if (ctx.cancelled()) co_return errors::make("broker " + cfg.Name + " is closed");
  auto c = std::make_shared<PahoClient>(self, cfg.User, cfg.PW, std::move(id), true,
                                        std::move(statusName), std::move(shownAs));
  SessionClient out{c, {}};
  for (auto& s : subs) out.queues.push_back(c->hold(s));
  {
    // Listed before connecting, so that closing() can also reach a session whose connection is
    // still pending. Only weak pointers are kept, and dead ones are dropped here.
    std::lock_guard lock(mu);
    std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
    sessions_.push_back(c);
  }
  if (auto st = co_await c->connect(); !st) {
    co_await c->Leave();  // ends the registered subscriptions here; nothing reached the broker
    co_return st.error();
  }
  for (std::size_t i = 0; i < subs.size(); ++i) {
    // The outcome replaces the held queue at the same index: with three subscriptions and the
    // second not made, queues[1] is nullptr while 0 and 2 keep their places.
    out.queues[i] = co_await c->confirm(subs[i], out.queues[i]);
  }
  co_return out;
}

// Compares by address only and also drops entries that have expired. It takes mu, so it must not
// be called with mu held.
void Broker::forgetSession(const PahoClient* c) {
  std::lock_guard lock(mu);
  std::erase_if(sessions_, [c](const auto& w) {
    auto p = w.lock();
    return !p || p.get() == c;
  });
}

// Sleeps until the scope is cancelled, then takes down sessions, further clients and the admin
// client in that order.
task::Task<> Broker::closing() {
  auto self = shared_from_this();
  co_await ctx.wait();
  std::vector<std::shared_ptr<PahoClient>> others;
  std::vector<std::shared_ptr<PahoClient>> sessions;
  {
    // Copies strong pointers so that the clients stay alive and the awaits below run without mu.
    std::lock_guard lock(mu);
    for (auto& [user, c] : clients) others.push_back(c);
    for (auto& w : sessions_) {
      if (auto c = w.lock()) sessions.push_back(c);
    }
  }
  // Release every waiting hand-over first: one waiting hand-over stops every client's calls.
  for (auto& c : sessions) c->beginRemovalOfAll();
  for (auto& c : others) c->beginRemovalOfAll();
  if (admin_) admin_->beginRemovalOfAll();
  // A kept session outlives the process: its clients leave without unsubscribing.
  for (auto& c : sessions) co_await c->Leave();
  for (auto& c : others) {
    // Unsubscribing comes first because it needs the connection.
    co_await c->removeAll();
    co_await c->disconnect();
  }
  if (admin_) co_await admin_->removeAll();
  logger->info("MQTT Manager", {{"Closing Broker", cfg.Name}});
  if (admin_) co_await admin_->disconnect();
  // Set last: it releases the callers of Close(), and closed() turns true only now.
  closed_.set();
}

task::Task<> Broker::Close() {
  auto self = shared_from_this();
  // The first caller gets false and does the closing; later ones get true and only wait for the
  // clients' teardown, not for the registry steps.
  if (closeStarted_.exchange(true)) {
    co_await closed_.wait();
    co_return;
  }
  // Wakes closing(), which must have been started, as the wait below ends only when it sets
  // closed_.
  ctx.cancel();
  co_await closed_.wait();
  auto mgr = mgr_.lock();
  if (!mgr) co_return;
  mgr->forget(cfg.Name, this);
  bool last = false;
  {
    // The lock covers just this look at the map and is released before the registry's Close is
    // awaited.
    std::lock_guard lock(mgr->mu);
    last = mgr->brokers.empty();
  }
  // Inside Registry::Close the registry closes itself after its brokers.
  if (last && !mgr->closeStarted_.load()) co_await mgr->Close();
}

}  // namespace mq
