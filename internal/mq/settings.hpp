// The timing of connections, subscriptions and the REST administration.
#pragma once

#include <chrono>

namespace mq {

using namespace std::chrono_literals;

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
  // A kept session's connection lost while the admin client stays connected for this long after
  // it is taken to be a session taken over (see PahoClient::onConnectionLost); readiness then
  // says so for takeoverShown after the last one.
  std::chrono::milliseconds takeoverSettle = 1s;
  std::chrono::seconds takeoverShown = 60s;
};

}  // namespace mq
