// The one implementation of Client: a connection made with Paho and its subscriptions.
#pragma once

#include <mqtt/async_client.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/mq/broker.hpp"
#include "internal/mq/client.hpp"
#include "internal/mq/status.hpp"
#include "internal/mq/subscriber.hpp"

namespace mq {

class PahoClient final : public Client, public std::enable_shared_from_this<PahoClient> {
 public:
  // keepSession: the connection asks the broker to keep the session (clean_session false); its
  // state is then listed as statusName, otherwise as "<broker>/<user>". shownID: what log records
  // say for the client id (the id itself when empty), so that an id that must not be guessed
  // never reaches the log.
  PahoClient(std::shared_ptr<Broker> broker, std::string username, std::string pw, std::string id,
             bool keepSession = false, std::string statusName = {}, std::string shownID = {});
  ~PahoClient() override;

  // Creates the Paho client with the connection settings and starts connecting, both on the
  // blocking pool (Paho holds its process-wide lock while it resolves and connects); completes
  // when connected, failed (error), or after connectWait with the connection pending (connected).
  task::Task<errors::Status> connect();

  task::Task<MessageQueuePtr> AddSub(SubscriberPtr sub) override;
  // Registers a subscription before connect(), so that the first connection subscribes it and
  // the messages a kept session delivers right after the connection find it; confirm() then
  // makes the request and waits for its outcome. Refuses (nullptr) as AddSub does. Event loop.
  MessageQueuePtr hold(SubscriberPtr sub);
  task::Task<MessageQueuePtr> confirm(SubscriberPtr sub, MessageQueuePtr q);
  task::Task<> Close() override;
  task::Task<> Leave() override;
  [[nodiscard]] std::string GetID() const override { return id; }
  [[nodiscard]] std::string GetPW() const override { return pw; }
  [[nodiscard]] std::string GetUser() const override { return username; }
  task::Task<> RemoveSubs(std::vector<SubscriberPtr> subs) override;

  task::Task<errors::Status> publish(const std::string& topic, const std::string& payload,
                                     int qos = 0);
  // Wakes every waiting hand-over of this client's subscriptions (see Subscriber::beginRemoval).
  void beginRemovalOfAll();
  // Unsubscribes and closes every subscription, as removeSub does.
  task::Task<> removeAll();
  // Disconnects, letting pending work finish for at most disconnectQuiesce, and releases the
  // library's connection object; the client makes no further calls into the library.
  task::Task<> disconnect();

 private:
  task::Task<> removeSub(SubscriberPtr sub);
  // Makes the request of a subscription registered in subs and waits for its outcome; on a
  // refusal that is not kept for the first connection, removes it and completes with nullptr.
  task::Task<MessageQueuePtr> subscribeRegistered(SubscriberPtr sub, MessageQueuePtr q,
                                                  bool wasConnected);
  // Refuses an empty or duplicate topic with its record; otherwise registers and activates it.
  // Called with subsMu held.
  MessageQueuePtr registerLocked(const SubscriberPtr& sub);
  // Destroys the library's connection object on the blocking pool (its destructor can wait for
  // the library's threads), after disconnecting it when disconnect is set.
  task::Task<> release(bool disconnect);
  // True when a subscription refused with this error is kept for the first connection: the
  // client was not connected when the request went out, and its first connection has not failed.
  [[nodiscard]] bool keptForFirstConnection(int pahoCode, bool wasConnected) const;
  // Paho's threads.
  void onMessage(mqtt::const_message_ptr msg);
  void onConnected();
  void onConnectionLost(const std::string& cause);
  // A kept session's connection lost while connected: after takeoverSettle, when the broker's
  // admin client was connected at the loss and still is, without a reconnection meanwhile, the
  // broker dropped this connection alone, which mosquitto does when another connection comes
  // with the same client id (MQTT 3.1.1 tells no reason). Event loop.
  static task::Task<> judgeLoss(std::shared_ptr<PahoClient> self,
                                std::shared_ptr<ConnectionState> admin,
                                std::uint64_t adminReconnections);

  std::weak_ptr<Broker> broker;
  std::string brokerName;
  std::string username, pw, id;
  const std::string shownID_;
  const bool keepSession_;
  // Who the connection records name: the user, or for a kept session its fixed id.
  const std::string who_;
  std::shared_ptr<logging::Logger> logger;
  Settings settings;
  std::string cert;
  int caFd = -1;  // the trusted roots, as an anonymous in-memory file
  // The library's connection object: used and released on the event loop only; null once
  // released. The library's threads reach it through paho_, cleared before the release.
  std::unique_ptr<mqtt::async_client> conn;
  std::atomic<mqtt::async_client*> paho_{nullptr};
  mqtt::token_ptr connectTok_;              // the first connection's; set before connect() ends
  std::atomic<bool> everConnected_{false};  // set by the first onConnected
  // Connected or not, for readiness and metrics. A client that left lets go of it (Leave), so it
  // is no longer listed; only the event loop does that, once the library's threads are gone.
  std::shared_ptr<ConnectionState> state_;

  // Lock order: subsMu, then a subscription's mu. Paho calls onMessage and onConnected while it
  // holds its own lock, and those take both: no call into Paho is made while either is held.

  mutable std::mutex subsMu;  // guards subs: Paho's threads read it
  std::map<std::string, SubscriberPtr> subs;

  struct ResubscribeListener final : mqtt::iaction_listener {
    PahoClient* self = nullptr;
    void on_failure(const mqtt::token& tok) override;
    void on_success(const mqtt::token&) override {}
  } resubscribeListener;
};

// TLS settings for a connection: the server's certificate and host name are verified. When cert
// holds PEM roots, exactly those are trusted: Paho reads roots only from a file, so they go to an
// anonymous in-memory file whose descriptor is stored in caFd (the caller closes it).
errors::Result<mqtt::ssl_options> loadTLSConfig(const std::string& cert, int& caFd);
// True when the URL's scheme makes Paho speak TLS.
bool usesTLS(const std::string& url);

}  // namespace mq
