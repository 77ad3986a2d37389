// A connected client, as its users see it.
#pragma once

#include <string>
#include <vector>

#include "internal/mq/message.hpp"
#include "internal/mq/subscriber.hpp"
#include "internal/task/task.hpp"

namespace mq {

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
  // Disconnects without unsubscribing: the subscriptions end here (their queues close, their
  // sinks are not called again), while a broker that keeps this client's session (see
  // Broker::OpenSession) keeps them and queues what is published meanwhile (QoS >= 1) for the
  // next connection under the same id. The client makes no further calls into the library.
  virtual task::Task<> Leave() = 0;
  [[nodiscard]] virtual std::string GetID() const = 0;
  [[nodiscard]] virtual std::string GetPW() const = 0;
  [[nodiscard]] virtual std::string GetUser() const = 0;
  // Removes those of the subscriptions that are in force on this client.
  virtual task::Task<> RemoveSubs(std::vector<SubscriberPtr> subs) = 0;
};

}  // namespace mq
