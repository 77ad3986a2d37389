// The registry of brokers and the admin client look-up.
#include "internal/mq/registry.hpp"

#include "internal/mq/paho_client.hpp"

namespace mq {

// Holds the process's brokers by name and hands out their admin clients. ClientInit gets the
// registry from mgrInit, has registerBroker add the broker when its name is unknown, then looks it
// up and returns its admin. A broker enters the map only after addClient has succeeded for the
// admin user, so a failed start leaves no entry. mu guards the map and is not held across a
// co_await.
BrokerConfig BrokerConfig::from(const ClientConfig& c) {
  return BrokerConfig{c.Name, c.Protocol, c.Address, c.Port, c.Cert, c.User, c.PW, {}};
}

namespace {
// The registry's task: nothing but the wait for the end of its context.
task::Task<> registryTask(task::Scope ctx, task::Event closed) {
  co_await ctx.wait();
  // Close waits for this event, so it completes only once this task has run to its end.
  closed.set();
}
}  // namespace

Registry::Registry(std::shared_ptr<logging::Logger> l)
    : ctx(task::Scope::root()), logger(std::move(l)) {}

std::shared_ptr<Registry> Registry::create(std::shared_ptr<logging::Logger> logger) {
  // The constructor is private, which std::make_shared cannot reach.
  std::shared_ptr<Registry> m(new Registry(std::move(logger)));
  task::spawn("broker registry", registryTask(m->ctx, m->closed_));
  return m;
}

std::shared_ptr<Registry> mgrInit(std::shared_ptr<logging::Logger> logger) {
  static std::once_flag once;
  // Never destroyed: the MQTT library's threads may still run while the process ends.
  static std::shared_ptr<Registry>* mgr = nullptr;
  // Only the first call's logger is used; later calls get the existing registry and their argument
  // is ignored.
  std::call_once(once, [&] { mgr = new std::shared_ptr<Registry>(Registry::create(logger)); });
  return *mgr;
}

std::shared_ptr<Broker> Registry::broker(const std::string& name) const {
  std::lock_guard lock(mu);
  auto it = brokers.find(name);
  return it == brokers.end() ? nullptr : it->second;
}

task::Task<errors::Status> Registry::registerBroker(BrokerConfig cfg, Settings settings) {
  if (broker(cfg.Name)) {
    logger->info("MQTT Manager", {{"Register Broker", "Broker " + cfg.Name + " already exists"}});
    co_return errors::Status{};
  }
  auto b = std::make_shared<Broker>(shared_from_this(), ctx.child(), logger, cfg, settings);
  if (auto st = co_await b->addClient(cfg.User, cfg.PW); !st) {
    co_return errors::make("Broker " + cfg.Name + " unable to connect with admin client " +
                           cfg.User + ": " + st.error().message);
  }
  {
    // Moves the admin from clients, where it is found under its user name, to admin_, so clients
    // no longer lists it.
    std::lock_guard lock(b->mu);
    auto it = b->clients.find(cfg.User);
    b->admin_ = it->second;
    b->clients.erase(it);
  }
  task::spawn("broker close", b->closing());
  std::lock_guard lock(mu);
  brokers.emplace(cfg.Name, b);
  co_return errors::Status{};
}

// Compares the pointer as well as the name, so a broker cannot remove another one registered under
// its name.
void Registry::forget(const std::string& name, const Broker* b) {
  std::lock_guard lock(mu);
  auto it = brokers.find(name);
  if (it != brokers.end() && it->second.get() == b) brokers.erase(it);
}

task::Task<> Registry::Close() {
  auto self = shared_from_this();
  if (closeStarted_.exchange(true)) {
    co_await closed_.wait();
    co_return;
  }
  // Copied so that mu is free during the closes; forget and broker() need it too.
  std::vector<std::shared_ptr<Broker>> all;
  {
    std::lock_guard lock(mu);
    for (auto& [name, b] : brokers) all.push_back(b);
  }
  for (auto& b : all) co_await b->Close();
  ctx.cancel();
  co_await closed_.wait();
}

task::Task<errors::Result<std::shared_ptr<Client>>> ClientInit(
    std::shared_ptr<logging::Logger> logger, const ClientConfig& cfg, Settings settings) {
  auto mgr = mgrInit(logger);
  if (!mgr->broker(cfg.Name)) {
    auto brokerCfg = BrokerConfig::from(cfg);  // named: no aggregate temporary in a co_await
    if (auto st = co_await mgr->registerBroker(std::move(brokerCfg), settings); !st) {
      co_return st.error().wrap("mqtt client init: unable to create broker");
    }
  }
  auto b = mgr->broker(cfg.Name);
  if (!b) co_return errors::make("mqtt client init: broker " + cfg.Name + " is not registered");
  co_return b->admin();
}

}  // namespace mq
