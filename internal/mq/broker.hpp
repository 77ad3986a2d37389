// One configured broker: its admin client, further clients, publishing, the REST administration
// of its user database and its closing task.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/logging/logging.hpp"
#include "internal/mq/client.hpp"
#include "internal/mq/config.hpp"
#include "internal/mq/settings.hpp"
#include "internal/task/task.hpp"

namespace mq {

// Credentials of the broker's REST administration.
struct brokerKey {
  std::string Endpoint;  // base URL, used as a plain text prefix
  std::string Secret;
  std::string ID;
};

struct BrokerConfig {
  std::string Name, Protocol, Address, Port, Cert, User, PW;
  brokerKey APIKey;

  static BrokerConfig from(const ClientConfig& c);
};

// An unwanted REST response: Type is "Content", "Client", "Server" or "Other".
struct RespError {
  std::string Type;
  std::string Err;
};

// What getContent looks at in a REST response.
struct HttpResponse {
  long status = 0;
  std::string statusText;                  // the status line after the version: "404 Not Found"
  std::optional<std::string> contentType;  // none when the header is absent
  std::string body;
};

// Classifies a response: none when it is a 2xx answer in JSON.
std::optional<RespError> getContent(const HttpResponse& r);
// The text as one URL path segment.
std::string escapePathSegment(const std::string& s);
// The media type of a Content-Type value, lower-cased, or an error when it does not parse.
errors::Result<std::string> parseMediaType(const std::string& contentType);

class Registry;
class PahoClient;

// A client whose session the broker keeps, and the queues of its subscriptions.
struct SessionClient {
  std::shared_ptr<Client> client;
  // One per subscription given, in the same order; nullptr for one that was not made.
  std::vector<MessageQueuePtr> queues;
};

class Broker : public std::enable_shared_from_this<Broker> {
 public:
  Broker(std::shared_ptr<Registry> mgr, task::Scope ctx, std::shared_ptr<logging::Logger> logger,
         BrokerConfig cfg, Settings settings);
  ~Broker();

  // Connects a further client under the user name (or does nothing when it exists). Completes
  // when connected, failed, or after connectWait with the connection still pending.
  task::Task<errors::Status> AddClient(const std::string& user, const std::string& pw);
  [[nodiscard]] std::shared_ptr<Client> GetClient(const std::string& user) const;
  task::Task<MessageQueuePtr> AddSub(SubscriberPtr sub);
  task::Task<> RemoveSub(std::vector<SubscriberPtr> subs);
  [[nodiscard]] std::string GetUser() const;
  [[nodiscard]] std::string GetPW() const;
  [[nodiscard]] std::string GetID() const;
  // Publishes through the admin client, not retained; completes with the outcome (with QoS 1 or
  // 2, once the broker has acknowledged it).
  task::Task<errors::Status> Publish(const std::string& topic, const std::string& payload,
                                     int qos = 0);
  // Connects a client of its own under the admin's user name and password with the fixed id
  // `id`, asking the broker to keep its session (clean_session false): while it is away the broker
  // keeps its subscriptions and queues what is published on them with QoS >= 1, and hands that
  // over right after the next connection under the same id, from this process or another. The
  // subscriptions are registered before the connection, so that those messages find them, and
  // subscribed after every connection. Its connection state is listed as statusName, and its
  // log records name it shownAs (an id that must not be guessed stays out of the log).
  //
  // Completes once connected and each subscription's outcome is known (as AddSub's), or after
  // connectWait with the connection still pending (the subscriptions are then made when it
  // completes); fails when the connection fails. Not one of the broker's clients: its owner ends
  // it with Leave (the session stays) or Close (unsubscribes); the broker's closing leaves it.
  task::Task<errors::Result<SessionClient>> OpenSession(std::string id, std::string statusName,
                                                        std::vector<SubscriberPtr> subs);
  task::Task<errors::Result<SessionClient>> OpenSession(std::string id, std::string statusName,
                                                        std::vector<SubscriberPtr> subs,
                                                        std::string shownAs);
  // Cancels the broker, waits for its closing task, leaves the registry (closing the registry
  // when it was the last broker). Safe to call more than once.
  task::Task<> Close();

  [[nodiscard]] std::shared_ptr<Client> admin() const;
  [[nodiscard]] const BrokerConfig& config() const { return cfg; }
  [[nodiscard]] bool closed() const { return closed_.is_set(); }

  // The base name, "_", and 5 random letters or digits; new on every call.
  static std::string getClientID(const std::string& base);

  // REST administration of the broker's built-in user database (needs APIKey). Each request runs
  // on the blocking pool, bounded by restTimeout; cancellation is not observed.
  task::Task<errors::Status> CreateUser(const std::string& user, const std::string& pw);
  task::Task<errors::Result<bool>> UserExists(const std::string& user);
  task::Task<errors::Status> DeleteUser(const std::string& user);

 private:
  friend class Registry;
  friend class PahoClient;
  task::Task<errors::Status> addClient(const std::string& user, const std::string& pw);
  task::Task<> closing();
  void forgetSession(const PahoClient* c);

  std::weak_ptr<Registry> mgr_;
  mutable std::mutex mu;  // guards clients
  task::Scope ctx;
  task::Event closed_;
  std::atomic<bool> closeStarted_{false};
  std::shared_ptr<logging::Logger> logger;
  BrokerConfig cfg;
  Settings settings;
  std::map<std::string, std::shared_ptr<PahoClient>> clients;
  std::shared_ptr<PahoClient> admin_;
  std::vector<std::weak_ptr<PahoClient>> sessions_;  // OpenSession's, until they leave
};

// "%s://%s" plus ":%s" when the port is not empty.
std::string brokerURL(const std::string& protocol, const std::string& address,
                      const std::string& port);
// The certificates of the PEM text that parse, re-encoded as PEM; blocks that do not parse are
// skipped. Empty when none parses.
std::string trustedRootsPEM(const std::string& pem);

}  // namespace mq
