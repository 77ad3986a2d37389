// Connections to the MQTT broker and subscriptions turned into queues of received messages.
//
// A process-wide registry (Registry) holds one Broker per configured broker name. A broker has an
// admin client (connected with the configured user name and password) and may hold further
// clients keyed by user name. A subscription (Subscriber), once added to a client, delivers every
// message received on its topic filter, as a Message, into its own hand-over queue.
//
// Threads: the MQTT library calls its handlers on its own threads, one message at a time. A
// message waits there until the subscription's reader takes it; the event loop never waits for
// the library: every connect, subscribe, unsubscribe and disconnect wait runs on the blocking pool.
// Every Task below runs on the event loop (task::executor()).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/logging/logging.hpp"
#include "internal/mq/config.hpp"
#include "internal/task/task.hpp"

namespace mq {

using namespace std::chrono_literals;

using QOS = std::uint8_t;

// One received message; the payload is the record's own copy.
struct Message {
  bool Duplicate = false;
  QOS Qos = 0;
  bool Retained = false;
  std::string Topic;
  std::uint16_t MessageID = 0;
  std::string Payload;
};

using MessageQueue = task::Queue<Message>;
using MessageQueuePtr = std::shared_ptr<MessageQueue>;

// The timing of connections, subscriptions and the REST administration; tests shorten them.
struct Settings {
  std::chrono::milliseconds connectWait = 3s;         // wait for the first connection's outcome
  std::chrono::milliseconds subscribeWait = 5s;       // wait for a subscription's outcome
  std::chrono::milliseconds disconnectQuiesce = 250ms;
  std::chrono::seconds keepAlive = 60s;
  std::chrono::seconds connectTimeout = 30s;          // also the network dial time-out
  std::chrono::seconds minReconnectWait = 1s;         // first wait between reconnection attempts
  std::chrono::seconds maxReconnectWait = 600s;       // the wait doubles up to this
  std::chrono::milliseconds restTimeout = 10s;        // each REST administration request
};

class PahoClient;

// One subscription. Shared between its owner and the client it is added to.
//
// Messages reach the owner in one of two ways:
//   - through the hand-over queue that AddSub returns (the default): the MQTT library's thread
//     waits until the reader takes each message;
//   - through a sink given at construction: the library's thread calls it for each message, one
//     at a time in arrival order, and goes on at once. A sink must not block; it runs under the
//     subscription's lock, so it is never called after removal has finished. The queue that
//     AddSub returns then carries nothing and only tells the end of the subscription (it closes
//     on removal).
class Subscriber {
 public:
  using Sink = std::function<void(Message&&)>;

  Subscriber(std::string topic, int qos, Sink sink = {})
      : Topic(std::move(topic)), Qos(qos), sink_(std::move(sink)) {}
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  const std::string Topic;  // topic filter ("+" and "#" allowed)
  const int Qos;

  [[nodiscard]] bool active() const { return active_.load(); }

 private:
  friend class PahoClient;
  friend class Broker;

  // Run by the MQTT library's thread for each message matching the subscription: hands a copy to
  // the queue and waits until the reader takes it, or until removal of the subscription begins.
  void subCallback(Message m);
  // Wakes a hand-over in progress and makes later ones give up at once. The MQTT library's
  // threads stand still while a hand-over waits, so every removal starts with this.
  void beginRemoval();
  // Makes the queue and marks the subscription active; until added() a hand-over does not wait
  // for the reader (see Wake::adding).
  MessageQueuePtr activate();
  void added();
  // Removal: wakes a hand-over in progress, then under mu marks the subscription inactive and
  // closes its queue. Blocks briefly on mu: called on the blocking pool. Paho calls subCallback
  // holding its own lock, so the unsubscribe goes out before, never under mu.
  void remove();

  // How removal wakes a waiting hand-over. Shared with the hand-over's completion, which can run
  // on the event loop after the subscription is gone.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool removing = false;
    // While AddSub's request is out, nobody can read the queue yet, and the request waits for
    // Paho's lock, which the delivering thread holds: a hand-over leaves its message queued and
    // goes on instead of waiting.
    bool adding = false;
  };

  std::mutex mu;        // held for a whole hand-over; removal takes it
  MessageQueuePtr ret;  // hand-over queue, created by AddSub
  const Sink sink_;     // when set, replaces the hand-over
  std::atomic<bool> active_{false};
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
};

using SubscriberPtr = std::shared_ptr<Subscriber>;

// A connected client.
class Client {
 public:
  virtual ~Client() = default;
  // Subscribes the topic; completes with the subscription's queue, or nullptr when the
  // subscription was not made (empty or duplicate topic, refused, failed within subscribeWait).
  // Refused only because the first connection is still pending, it is kept: its error record is
  // written, the queue is returned, and the subscription is made when the connection completes.
  virtual task::Task<MessageQueuePtr> AddSub(SubscriberPtr sub) = 0;
  // Removes every subscription (their queues close), disconnects, leaves the broker.
  virtual task::Task<> Close() = 0;
  [[nodiscard]] virtual std::string GetID() const = 0;
  [[nodiscard]] virtual std::string GetPW() const = 0;
  [[nodiscard]] virtual std::string GetUser() const = 0;
  // Removes those of the subscriptions that are in force on this client.
  virtual task::Task<> RemoveSubs(std::vector<SubscriberPtr> subs) = 0;
};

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

class Registry;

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
  // Publishes through the admin client with QoS 0, not retained; completes with the outcome.
  task::Task<errors::Status> Publish(const std::string& topic, const std::string& payload);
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
};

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

// Helpers (plain functions).
// "%s://%s" plus ":%s" when the port is not empty.
std::string brokerURL(const std::string& protocol, const std::string& address,
                      const std::string& port);
// True when the topic matches the MQTT topic filter ("+" one level, "#" the rest).
bool topicMatches(const std::string& filter, const std::string& topic);
// The certificates of the PEM text that parse, re-encoded as PEM; blocks that do not parse are
// skipped. Empty when none parses.
std::string trustedRootsPEM(const std::string& pem);
// The text as one URL path segment.
std::string escapePathSegment(const std::string& s);
// The media type of a Content-Type value, lower-cased, or an error when it does not parse.
errors::Result<std::string> parseMediaType(const std::string& contentType);

}  // namespace mq
