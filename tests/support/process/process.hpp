// Child processes for tests: start a program with arguments and environment, send it signals,
// wait for it with a bound, and read what it printed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessOptions {
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
  std::string cwd;                          // empty: the test's working directory
  std::string stdout_path;                  // empty: discarded
  std::string stderr_path;                  // empty: discarded
};

class Process {
 public:
  explicit Process(const ProcessOptions& opts);
  ~Process();  // kills a process still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status once it has ended within the limit; -1000 - signal number when a signal
  // ended it; nothing when it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Runs a program to its end (bounded) and returns its exit status as Process::wait does.
std::optional<int> runToEnd(const ProcessOptions& opts, std::chrono::milliseconds limit);

std::string readFile(const std::string& path);
// A fresh empty directory under the system's temporary folder.
std::string makeTempDir(const std::string& prefix);
void removeTree(const std::string& path);

}  // namespace testsupport
