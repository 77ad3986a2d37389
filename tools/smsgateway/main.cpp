// The SMS gateway stand-in as a program, for the demo and the browser test:
//   smsgateway --ca-out PATH --accounts FILE [--listen 127.0.0.1:0] [--port-file PATH]
//              [--mqtt URI --mqtt-user U --mqtt-password P --reply-topic T] [--quiet]
//              [--concurrency N] [--send-rate R] [--queued-ms MS] [--sending-ms MS]
//              [--sent-ms MS] [--outcomes NUMBER=STATUS:CODE,...] [--help]
// It runs until SIGINT or SIGTERM. The phone page is at <base URL>/phone.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "tools/smsgateway/smsgateway.hpp"
#include "tools/testca/program.hpp"

namespace {

int usage(std::FILE* out = stderr) {
  std::fprintf(
      out,
      "usage: smsgateway --ca-out PATH --accounts FILE [--listen ADDR:PORT] [--port-file PATH]\n"
      "                  [--mqtt URI [--mqtt-user U] [--mqtt-password P] --reply-topic T] "
      "[--quiet]\n"
      "                  [--concurrency N] [--send-rate R] [--queued-ms MS] [--sending-ms MS]\n"
      "                  [--sent-ms MS] [--outcomes NUMBER=STATUS:CODE,...] [--help]\n"
      "\n"
      "The gateway's limits (all may be changed while it runs: POST /control/limits and\n"
      "/control/outcome, GET /control/limits):\n"
      "  --concurrency N   requests of one account in flight at once, from arrival until the\n"
      "                    answer is written; one more is answered 429 (error 20429,\n"
      "                    Retry-After: 1); 0: no limit (default 100)\n"
      "  --send-rate R     texts a second that leave each sending number, in order; the others\n"
      "                    stay \"queued\" (default 0: unlimited)\n"
      "  --queued-ms MS    the least time a text is \"queued\" (default 0)\n"
      "  --sending-ms MS   how long a text is \"sending\" before \"sent\" (default 0)\n"
      "  --sent-ms MS      how long a text is \"sent\" before it ends (default 0)\n"
      "  --outcomes LIST   how texts to these numbers end instead of \"delivered\", e.g.\n"
      "                    +4917611111111=undelivered:30003,+4917622222222=failed:30007\n"
      "                    (30003 unreachable, 30005 unknown number, 30006 landline,\n"
      "                    30007 filtered by the carrier)\n");
  return out == stderr ? 2 : 0;
}

template <class Number>
bool parseNumber(const std::string& text, Number& out) {
  if (text.empty()) return true;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

bool parseMilliseconds(const std::string& text, std::chrono::milliseconds& out) {
  long long ms = out.count();
  if (!parseNumber(text, ms)) return false;
  out = std::chrono::milliseconds(ms);
  return true;
}

// "NUMBER=STATUS:CODE,..." into `outcomes`; false with a message on standard error.
bool parseOutcomes(std::string_view text, std::map<std::string, smsgateway::Outcome>& outcomes) {
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      std::fprintf(stderr, "--outcomes: %.*s: expected NUMBER=STATUS:CODE\n",
                   static_cast<int>(item.size()), item.data());
      return false;
    }
    auto outcome = smsgateway::delivery::parseOutcome(item.substr(eq + 1));
    if (!outcome.ok()) {
      std::fprintf(stderr, "--outcomes: %s\n", outcome.error().message.c_str());
      return false;
    }
    outcomes[std::string(item.substr(0, eq))] = std::move(*outcome);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  smsgateway::Options options;
  std::string port_file, concurrency, send_rate, queued_ms, sending_ms, sent_ms, outcomes;
  bool quiet = false, help = false;
  if (!testca::parseCommandLine(argc, argv,
                                {{"--listen", &options.listen},
                                 {"--port-file", &port_file},
                                 {"--ca-out", &options.ca_out},
                                 {"--accounts", &options.accounts},
                                 {"--mqtt", &options.mqtt_uri},
                                 {"--mqtt-user", &options.mqtt_user},
                                 {"--mqtt-password", &options.mqtt_password},
                                 {"--reply-topic", &options.reply_topic},
                                 {"--concurrency", &concurrency},
                                 {"--send-rate", &send_rate},
                                 {"--queued-ms", &queued_ms},
                                 {"--sending-ms", &sending_ms},
                                 {"--sent-ms", &sent_ms},
                                 {"--outcomes", &outcomes}},
                                {{"--quiet", &quiet}, {"--help", &help}})) {
    return usage();
  }
  if (help) return usage(stdout);
  options.log_requests = !quiet;
  if (options.ca_out.empty() || options.accounts.empty()) return usage();
  smsgateway::Limits& limits = options.limits;
  if (!parseNumber(concurrency, limits.concurrency) || !parseNumber(send_rate, limits.send_rate) ||
      !parseMilliseconds(queued_ms, limits.queued_for) ||
      !parseMilliseconds(sending_ms, limits.sending_for) ||
      !parseMilliseconds(sent_ms, limits.sent_for)) {
    return usage();
  }
  if (!parseOutcomes(outcomes, options.outcomes)) return 2;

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
