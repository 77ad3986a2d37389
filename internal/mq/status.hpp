// The connection state of every broker client of the process, for readiness and metrics. Paho's
// threads update a client's state; anyone reads the list.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mq {

struct ConnectionState {
  ConnectionState(std::string name, std::string u) : client(std::move(name)), user(std::move(u)) {}
  const std::string client;  // "<broker>/<user>", or the name a session client was given
  const std::string user;    // the MQTT user name it connects with
  std::atomic<bool> connected{false};
  // Connections made after the first (automatic reconnections).
  std::atomic<std::uint64_t> reconnections{0};
  // Until when (steady clock, since its epoch) readiness tells of the session's last takeover;
  // zero when it was never taken over.
  std::atomic<std::chrono::steady_clock::rep> takenOverUntil{0};
};

// A state listed while the returned pointer lives; a client that leaves on purpose lets go of it.
std::shared_ptr<ConnectionState> trackConnection(std::string client, std::string user = {});

struct ConnectionStatus {
  std::string client;
  std::string user;
  bool connected = false;
  std::uint64_t reconnections = 0;
  bool takenOver = false;  // its session was taken over within the last takeoverShown
};
// The clients alive now, in the order they were made.
std::vector<ConnectionStatus> connectionStatuses();

// Kept sessions taken over since the process started (another connection used the client id).
void countSessionTakeover();
[[nodiscard]] std::uint64_t sessionTakeovers();

}  // namespace mq
