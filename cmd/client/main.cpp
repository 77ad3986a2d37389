// The alert client: pages employees about the alerts of field units.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/client/flags.hpp"
#include "cmd/client/startup.hpp"
#include "internal/logging/logging.hpp"
#include "internal/logwriter/logwriter.hpp"

namespace {

// mkdir -p with mode 0755; failures are left to the log writer to report.
void makeDirs(const std::string& path) {
  for (std::size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    std::string prefix = path.substr(0, pos);
    if (!prefix.empty() && prefix != ".") ::mkdir(prefix.c_str(), 0755);
    if (pos == std::string::npos) break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = client::parseArgs(args, argc > 0 ? argv[0] : "alert-client");
  if (!parsed.options) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.exit_status;
  }
  if (!client::enterWorkingDirectory(*parsed.options)) return 0;

  auto settings = client::settingsFromEnvironment();
  makeDirs(settings.logDir);
  std::shared_ptr<logging::Sink> sink = logwriter::New(settings.logFile);
  // Without a log file the records go to standard error and the program goes on.
  if (!sink) {
    sink = logging::stderr_sink();
    settings.logOnStderr = true;
  }
  return client::run(std::make_shared<logging::Logger>(sink), settings);
}
