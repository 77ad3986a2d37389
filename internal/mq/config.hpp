// The MQTT connection and topics as the configuration document names them.
#pragma once

#include <map>
#include <string>

#include "internal/jsonfields/jsonfields.hpp"

namespace mq {

struct ClientConfig {
  std::string Name;      // "name": the key the broker is registered under
  std::string Protocol;  // "protocol": scheme of the broker URL
  std::string Address;   // "address"
  std::string Port;      // "port": text; empty means the URL carries no port
  std::string Cert;      // "cert": PEM roots; when set, TLS trusting exactly these
  std::string User;      // "username"; also the front part of the client id
  std::string PW;        // "password"
  std::map<std::string, std::string> Topics;  // "topics": topic key -> MQTT topic
};

jsonfields::Fields fields(ClientConfig& c);

}  // namespace mq
