// A private mosquitto broker for tests and benchmarks.
//
// Each Mosquitto object owns one broker process started on free loopback ports of 127.0.0.1:
//   - a plain MQTT listener on port(),
//   - a TLS listener on tls_port() whose certificate (for 127.0.0.1 and localhost) is signed by a
//     CA made when the object is built (ca_pem()); foreign_ca_pem() is a second CA that signed
//     nothing this broker uses, to test refusals.
// Anonymous clients and any user name/password are accepted. Nothing persists between starts.
// stop() ends the broker; start() starts it again on the same ports with the same certificates.
// The destructor always stops it and removes its private directory.
//
// Works as root (the broker then runs as its packaged user: every file it reads is world-readable)
// and as an ordinary user. Needs the `mosquitto` and `openssl` programs. Construction throws
// std::runtime_error when the broker cannot be started within a few seconds.
#pragma once

#include <string>
#include <sys/types.h>

namespace testsupport {

class Mosquitto {
 public:
  Mosquitto();
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  // Starts the broker when it is stopped and waits until both listeners accept connections.
  void start();
  // Stops the broker (SIGTERM, then SIGKILL after a bound) and waits until it has gone.
  void stop();
  [[nodiscard]] bool running() const { return pid_ > 0; }

  [[nodiscard]] static std::string host() { return "127.0.0.1"; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int tls_port() const { return tls_port_; }
  [[nodiscard]] const std::string& ca_pem() const { return ca_pem_; }
  [[nodiscard]] const std::string& foreign_ca_pem() const { return foreign_ca_pem_; }
  // The broker's own log (for failure messages).
  [[nodiscard]] std::string log() const;

 private:
  std::string dir_;
  int port_ = 0;
  int tls_port_ = 0;
  pid_t pid_ = -1;
  std::string ca_pem_;
  std::string foreign_ca_pem_;
};

// A TCP port on 127.0.0.1 that was free when asked.
int free_loopback_port();

}  // namespace testsupport
