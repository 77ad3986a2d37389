// One message received on a subscription, and the queue that hands messages over.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/task/task.hpp"

namespace mq {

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

}  // namespace mq
