// The connection state of every broker client of the process, for readiness and metrics. Paho's
// threads update a client's state; anyone reads the list.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mq {

struct ConnectionState {
  explicit ConnectionState(std::string name) : client(std::move(name)) {}
  const std::string client;  // "<broker>/<user>", or the name a session client was given
  std::atomic<bool> connected{false};
  // Connections made after the first (automatic reconnections).
  std::atomic<std::uint64_t> reconnections{0};
};

// A state listed while the returned pointer lives; a client that leaves on purpose lets go of it.
std::shared_ptr<ConnectionState> trackConnection(std::string client);

struct ConnectionStatus {
  std::string client;
  bool connected = false;
  std::uint64_t reconnections = 0;
};
// The clients alive now, in the order they were made.
std::vector<ConnectionStatus> connectionStatuses();

}  // namespace mq
