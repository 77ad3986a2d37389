// The registry of brokers by name, and the admin client look-up used at start-up.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/errors/errors.hpp"
#include "internal/logging/logging.hpp"
#include "internal/mq/broker.hpp"
#include "internal/mq/client.hpp"
#include "internal/mq/config.hpp"
#include "internal/mq/settings.hpp"
#include "internal/task/task.hpp"

namespace mq {

class Registry : public std::enable_shared_from_this<Registry> {
 public:
  // A registry of its own (the process-wide one is mgrInit's). Starts its task.
  static std::shared_ptr<Registry> create(std::shared_ptr<logging::Logger> logger);

  // Creates the broker and connects its admin client; an info entry and no error when a broker
  // of that name exists.
  task::Task<errors::Status> registerBroker(BrokerConfig cfg, Settings settings = {});
  [[nodiscard]] std::shared_ptr<Broker> broker(const std::string& name) const;
  // Closes every broker, then the registry; once only, whichever of this and the last
  // Broker::Close starts it. Completes when the registry's task has ended.
  task::Task<> Close();
  [[nodiscard]] bool closed() const { return closed_.is_set(); }

 private:
  friend class Broker;
  explicit Registry(std::shared_ptr<logging::Logger> logger);
  void forget(const std::string& name, const Broker* b);

  mutable std::mutex mu;  // guards brokers
  task::Scope ctx;
  task::Event closed_;
  std::atomic<bool> closeStarted_{false};
  std::shared_ptr<logging::Logger> logger;
  std::map<std::string, std::shared_ptr<Broker>> brokers;
};

// The process-wide registry, created on the first call.
std::shared_ptr<Registry> mgrInit(std::shared_ptr<logging::Logger> logger);

// The admin client of the broker configured by cfg, registering and connecting the broker on
// first use. Completes after at most settings.connectWait of waiting for the connection.
task::Task<errors::Result<std::shared_ptr<Client>>> ClientInit(
    std::shared_ptr<logging::Logger> logger, const ClientConfig& cfg, Settings settings = {});

}  // namespace mq
