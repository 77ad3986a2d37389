// Certificates and listeners of the HTTPS stand-ins (the authorization server, the SMS gateway).
// Each server makes its own certificate authority at start, writes the CA certificate where its
// clients read it, and serves a certificate for 127.0.0.1 and localhost signed by that CA.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"

namespace testca {

struct Credentials {
  std::string ca_pem;
  std::string cert_pem;  // the server's certificate, for 127.0.0.1 and localhost
  std::string key_pem;   // the server's private key
};

// A fresh CA named `ca_name` (P-256 keys, valid a week) and a server certificate it signed.
errors::Result<Credentials> make(std::string_view ca_name);

// Makes the credentials, writes the CA certificate to `ca_out` as PEM, and loads the server's
// certificate and key into `tls`. Errors start with `prefix`.
errors::Status setUpServer(std::string_view prefix, std::string_view ca_name,
                           const std::string& ca_out, boost::asio::ssl::context& tls);

// Opens, binds and listens `acceptor` on "address:port" (an IPv6 address in brackets; port 0
// takes a free one) and returns the port bound. Errors start with `prefix`.
errors::Result<unsigned short> listen(std::string_view prefix, const std::string& address,
                                      boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace testca
