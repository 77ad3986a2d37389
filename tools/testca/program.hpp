// What the stand-ins' programs share: their command lines ("--name value" options and bare
// switches), the port file they announce their port in, and the wait for SIGINT or SIGTERM.
#pragma once

#include <csignal>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace testca {

struct Option {
  std::string_view name;  // "--listen"
  std::string* value;
};
struct Switch {
  std::string_view name;  // "--quiet"
  bool* value;            // set to true when the switch is given
};

// Fills the options and switches from argv[1..]; false on an unknown name or an option without
// its value. Values are taken as given.
bool parseCommandLine(int argc, char** argv, std::initializer_list<Option> options,
                      std::initializer_list<Switch> switches = {});

// Writes `port` and a line feed to `path`, whole under another name first and then renamed, so
// that a reader polling the file never sees a partial number. An empty path writes nothing.
void writePortFile(const std::string& path, unsigned short port);

// Blocks SIGINT and SIGTERM in the calling thread, so that the threads it starts later inherit the
// mask and the signals wait for waitForStop. Call before starting any thread.
sigset_t blockStopSignals();
// Waits until one of `signals` is pending and returns its number.
int waitForStop(const sigset_t& signals);

}  // namespace testca
