// The authorization server stand-in as a program, for the demo:
//   authserver --ca-out PATH [--listen 127.0.0.1:0] [--port-file PATH]
//              [--authorized-keys PATH] [--config PATH] [--quiet]
// It runs until SIGINT or SIGTERM. Scripted answers go to POST /control/next.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "tools/authserver/authserver.hpp"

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
  options.log_requests = true;
  std::string port_file;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--quiet") {
      options.log_requests = false;
      continue;
    }
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (flag == "--listen") {
      options.listen = value;
    } else if (flag == "--port-file") {
      port_file = value;
    } else if (flag == "--ca-out") {
      options.ca_out = value;
    } else if (flag == "--authorized-keys") {
      options.authorized_keys = value;
    } else if (flag == "--config") {
      options.config = value;
    } else {
      return usage();
    }
  }
  if (options.ca_out.empty()) return usage();

  // The signals are taken by sigwait below; the server's thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = authserver::Server::start(options);
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return 1;
  }
  if (!port_file.empty()) {
    // Written whole under another name first, so that a reader never sees a partial number.
    std::string tmp = port_file + ".tmp";
    std::ofstream(tmp) << (*server)->port() << "\n";
    std::rename(tmp.c_str(), port_file.c_str());
  }
  std::fprintf(stderr, "authserver: listening on %s (CA in %s)\n", (*server)->baseURL().c_str(),
               (*server)->caFile().c_str());
  int sig = 0;
  sigwait(&signals, &sig);
  (*server)->stop();
  return 0;
}
