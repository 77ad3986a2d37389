// The SMS gateway stand-in as a program, for the demo and the browser test:
//   smsgateway --ca-out PATH --accounts FILE [--listen 127.0.0.1:0] [--port-file PATH]
//              [--mqtt URI --mqtt-user U --mqtt-password P --reply-topic T] [--quiet]
// It runs until SIGINT or SIGTERM. The phone page is at <base URL>/phone.
#include <cstdio>
#include <string>

#include "tools/smsgateway/smsgateway.hpp"
#include "tools/testca/program.hpp"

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
  std::string port_file;
  bool quiet = false;
  if (!testca::parseCommandLine(argc, argv,
                                {{"--listen", &options.listen},
                                 {"--port-file", &port_file},
                                 {"--ca-out", &options.ca_out},
                                 {"--accounts", &options.accounts},
                                 {"--mqtt", &options.mqtt_uri},
                                 {"--mqtt-user", &options.mqtt_user},
                                 {"--mqtt-password", &options.mqtt_password},
                                 {"--reply-topic", &options.reply_topic}},
                                {{"--quiet", &quiet}})) {
    return usage();
  }
  options.log_requests = !quiet;
  if (options.ca_out.empty() || options.accounts.empty()) return usage();

  // The server's threads inherit the mask: the signals wait for waitForStop.
  const sigset_t signals = testca::blockStopSignals();
  auto server = smsgateway::Server::start(options);
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return 1;
  }
  testca::writePortFile(port_file, (*server)->port());
  std::fprintf(stderr, "smsgateway: listening on %s, phone page %s/phone (CA in %s)%s\n",
               (*server)->baseURL().c_str(), (*server)->baseURL().c_str(),
               (*server)->caFile().c_str(),
               options.mqtt_uri.empty() ? ", replies recorded only"
                                        : (", replies on " + options.reply_topic).c_str());
  testca::waitForStop(signals);
  (*server)->stop();
  return 0;
}
