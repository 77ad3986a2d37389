/*
 * Startup and shutdown helpers for a command-line server: flags are matched against the caller's
 * tables and written through their pointers, the port is announced by renaming a finished file,
 * and stop signals are blocked first and then collected with sigwait.
 */
#include "tools/testca/program.hpp"

#include <cstdio>
#include <fstream>

namespace testca {

bool parseCommandLine(int argc, char** argv, std::initializer_list<Option> options,
                      std::initializer_list<Switch> switches) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    bool known = false;
    for (const auto& s : switches) {
      if (s.name == flag) {
        *s.value = true;
        known = true;
      }
    }
    if (known) continue;
    for (const auto& o : options) {
      if (o.name != flag) continue;
      // For "prog --listen", i is 1 and argc is 2, so parsing fails; values stored from earlier
      // flags stay written.
      if (i + 1 >= argc) return false;
      *o.value = argv[++i];
      known = true;
      break;
    }
    if (!known) return false;
  }
  return true;
}

void writePortFile(const std::string& path, unsigned short port) {
  if (path.empty()) return;
  const std::string tmp = path + ".tmp";
  std::ofstream(tmp) << port << "\n";
  std::rename(tmp.c_str(), path.c_str());
}

sigset_t blockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

int waitForStop(const sigset_t& signals) {
  int sig = 0;
  // Needs the signals blocked already, or their default action would end the process instead of
  // returning here.
  sigwait(&signals, &sig);
  return sig;
}

}  // namespace testca
