// Publishes the stand-in's SMS replies on the broker from a thread of its own, so that the server's
// event loop never waits on the broker.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/errors/errors.hpp"

namespace smsgateway {

class Publisher {
 public:
  // Connects to `uri` (waiting at most a few seconds) and starts the thread. An empty `uri` makes
  // a publisher without a broker whose publishes succeed at once.
  static errors::Result<std::unique_ptr<Publisher>> start(const std::string& uri,
                                                          const std::string& user,
                                                          const std::string& password,
                                                          std::string topic);
  ~Publisher();  // ends the thread; publishes still queued complete with an error
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Publishes `payload` on the topic at QoS 1; `done` runs on the publisher's thread once the
  // broker has acknowledged it or the attempt failed.
  void publish(std::string payload, std::function<void(errors::Status)> done);

  struct Impl;

 private:
  explicit Publisher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace smsgateway
