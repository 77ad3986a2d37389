// The authorization server stand-in as a program, for the demo:
//   authserver --ca-out PATH [--listen 127.0.0.1:0] [--port-file PATH]
//              [--authorized-keys PATH] [--config PATH] [--quiet]
// It runs until SIGINT or SIGTERM. Scripted answers go to POST /control/next.
#include <cstdio>
#include <string>

#include "tools/authserver/authserver.hpp"
#include "tools/testca/program.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: authserver --ca-out PATH [--listen ADDR:PORT] [--port-file PATH]\n"
               "                  [--authorized-keys PATH] [--config PATH] [--quiet]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  authserver::Options options;
  std::string port_file;
  bool quiet = false;
  if (!testca::parseCommandLine(argc, argv,
                                {{"--listen", &options.listen},
                                 {"--port-file", &port_file},
                                 {"--ca-out", &options.ca_out},
                                 {"--authorized-keys", &options.authorized_keys},
                                 {"--config", &options.config}},
                                {{"--quiet", &quiet}})) {
    return usage();
  }
  options.log_requests = !quiet;
  if (options.ca_out.empty()) return usage();

  // The server's thread inherits the mask: the signals wait for waitForStop.
  const sigset_t signals = testca::blockStopSignals();
  auto server = authserver::Server::start(options);
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return 1;
  }
  testca::writePortFile(port_file, (*server)->port());
  std::fprintf(stderr, "authserver: listening on %s (CA in %s)\n", (*server)->baseURL().c_str(),
               (*server)->caFile().c_str());
  testca::waitForStop(signals);
  (*server)->stop();
  return 0;
}
