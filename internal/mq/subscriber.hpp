// A subscription and the hand-over of its messages from the MQTT library's threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/mq/message.hpp"

namespace mq {

class PahoClient;
class Broker;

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

// True when the topic matches the MQTT topic filter ("+" one level, "#" the rest).
bool topicMatches(const std::string& filter, const std::string& topic);

}  // namespace mq
