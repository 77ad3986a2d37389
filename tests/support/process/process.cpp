/*
 * Starts a child program with fork and execve, then polls for its end. Everything the child needs,
 * from open files to argument and environment arrays, is prepared before the fork. The reaped_
 * flag records that the exit status was collected, after which the process id may belong to
 * another process and is no longer signalled.
 */
#include "tests/support/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

// Opened in the parent before any change of directory, so a relative path refers to the test's own
// working directory.
int open_output(const std::string& path) {
  return ::open(path.empty() ? "/dev/null" : path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

}  // namespace

Process::Process(const ProcessOptions& opts) {
  int out = open_output(opts.stdout_path);
  int err = open_output(opts.stderr_path);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<std::string> argv_s{opts.program};
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_s, which must not change from here on; the same holds for envp
  // and env_s.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    // Leaves out inherited variables that opts.env sets, so no name appears twice: for "PATH=/bin"
    // the name compared is "PATH".
    if (!opts.env.contains(kv.substr(0, kv.find('=')))) env_s.push_back(kv);
  }
  for (const auto& [k, v] : opts.env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Nothing else of the test is handed on: a child holding the stand-ins' listening sockets
    // would keep their ports open after the test stops a stand-in.
    ::close_range(3, ~0U, 0);
    // A fresh process group, so that signals sent to the test's group do not reach it.
    ::setpgid(0, 0);
    // Exit status 127 marks a child that never ran the program. The directory changes first, so a
    // relative program path is resolved against cwd.
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in);
  ::close(out);
  ::close(err);
}

Process::~Process() {
  // SIGKILL cannot be caught, so the blocking wait that follows ends soon and leaves no zombie.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void Process::signal(int sig) const {
  if (!reaped_) ::kill(pid_, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // The child is checked before the deadline, so even a limit of zero gets one look.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // Keeps signals apart from exit codes 0 to 255: SIGKILL, number 9, gives -1009.
      if (WIFSIGNALED(status)) return -1000 - WTERMSIG(status);
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<int> runToEnd(const ProcessOptions& opts, std::chrono::milliseconds limit) {
  // When the limit passes, the destructor of p kills the program on return.
  Process p(opts);
  return p.wait(limit);
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened yields an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string makeTempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void removeTree(const std::string& path) {
  // Taking the error code keeps remove_all() from throwing; failures to delete are ignored.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace testsupport
