// The SMS gateway stand-in as a program, for the demo and the browser test:
//   smsgateway --ca-out PATH --accounts FILE [--listen 127.0.0.1:0] [--port-file PATH]
//              [--mqtt URI --mqtt-user U --mqtt-password P --reply-topic T] [--quiet]
// It runs until SIGINT or SIGTERM. The phone page is at <base URL>/phone.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include "tools/smsgateway/smsgateway.hpp"

namespace {

int usage() {
  std::fprintf(
      stderr,
      "usage: smsgateway --ca-out PATH --accounts FILE [--listen ADDR:PORT] [--port-file PATH]\n"
      "                  [--mqtt URI [--mqtt-user U] [--mqtt-password P] --reply-topic T] "
      "[--quiet]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  smsgateway::Options options;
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
    } else if (flag == "--accounts") {
      options.accounts = value;
    } else if (flag == "--mqtt") {
      options.mqtt_uri = value;
    } else if (flag == "--mqtt-user") {
      options.mqtt_user = value;
    } else if (flag == "--mqtt-password") {
      options.mqtt_password = value;
    } else if (flag == "--reply-topic") {
      options.reply_topic = value;
    } else {
      return usage();
    }
  }
  if (options.ca_out.empty() || options.accounts.empty()) return usage();

  // The signals are taken by sigwait below; the server's threads inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = smsgateway::Server::start(options);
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
  std::fprintf(stderr, "smsgateway: listening on %s, phone page %s/phone (CA in %s)%s\n",
               (*server)->baseURL().c_str(), (*server)->baseURL().c_str(),
               (*server)->caFile().c_str(),
               options.mqtt_uri.empty() ? ", replies recorded only"
                                        : (", replies on " + options.reply_topic).c_str());
  int sig = 0;
  sigwait(&signals, &sig);
  (*server)->stop();
  return 0;
}
