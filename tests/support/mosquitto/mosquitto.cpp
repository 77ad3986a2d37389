/*
 * Runs a broker child process out of a throwaway directory that also holds its certificates,
 * configuration and logs. The constructor makes the certificates once, then picks two ports,
 * writes the configuration and calls start(), trying again on other ports when the log shows a
 * clash. Later stop() and start() calls reuse the same files and ports. pid_ records whether a
 * child exists: start() sets it, and the paths that reap the broker put it back to -1.
 */
#include "tests/support/mosquitto/mosquitto.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, not an error, so log() works before the
// broker has written anything.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("mosquitto fixture: cannot write " + path);
}

// Starts argv[0] (found on PATH) with stdout and stderr appended to `log`; returns its pid.
pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  // The pointers borrow the strings of args, which outlive the call; posix_spawnp does not modify
  // them.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // File actions run in the child in the order added, so stdout must be on the log before the dup2
  // below copies it to stderr. O_APPEND keeps the output of earlier starts.
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("mosquitto fixture: cannot start " + args[0]);
  return pid;
}

// Any end but exit status 0, death by a signal included, throws with the whole log. Needs at least
// two arguments, since the message names args[1].
void run(const std::vector<std::string>& args, const std::string& log) {
  pid_t pid = spawn(args, log);
  int status = 0;
  // A signal can interrupt the wait; without the retry, status would still be 0 and pass for
  // success.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("mosquitto fixture: " + args[0] + " " + args[1] + " failed: " +
                             read_file(log));
  }
}

// Shows only that something accepts TCP on the port; no MQTT or TLS is spoken.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A CA (key and self-signed certificate) in `dir` under the name `name`.
void make_ca(const std::string& dir, const std::string& name, const std::string& log) {
  // -nodes leaves the key unencrypted, so openssl asks for no passphrase; standard input is
  // /dev/null.
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".crt", "-subj",
       "/CN=" + name, "-days", "2"},
      log);
}

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning, so the port is not reserved and callers must cope with losing it.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("mosquitto fixture: socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("mosquitto fixture: no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

Mosquitto::Mosquitto() {
  std::string tmpl = (fs::temp_directory_path() / "mosquitto-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mosquitto fixture: mkdtemp");
  dir_ = tmpl;
  // The broker drops root privileges to its own user: it must be able to read this directory.
  ::chmod(dir_.c_str(), 0755);
  const std::string setup_log = dir_ + "/setup.log";
  make_ca(dir_, "ca", setup_log);
  make_ca(dir_, "foreign-ca", setup_log);
  // The names go in an extension file because `openssl x509 -req` does not by default copy
  // extensions from the request.
  write_file(dir_ + "/server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", dir_ + "/server.key", "-out", dir_ + "/server.csr", "-subj", "/CN=127.0.0.1"},
      setup_log);
  run({"openssl", "x509", "-req", "-in", dir_ + "/server.csr", "-CA", dir_ + "/ca.crt", "-CAkey",
       dir_ + "/ca.key", "-CAcreateserial", "-out", dir_ + "/server.crt", "-days", "2",
       "-extfile", dir_ + "/server.ext"},
      setup_log);
  // openssl keeps new private keys readable by their owner alone, which would shut out a broker
  // that has dropped root. The CA keys are left as they are, since the broker does not use them.
  for (const char* f : {"/ca.crt", "/server.crt", "/server.key"}) {
    ::chmod((dir_ + f).c_str(), 0644);
  }
  ca_pem_ = read_file(dir_ + "/ca.crt");
  foreign_ca_pem_ = read_file(dir_ + "/foreign-ca.crt");

  // Ports found free can be taken by another test's server before the broker binds them: the
  // broker then exits at once, and it is started again on others.
  for (int attempt = 1;; ++attempt) {
    port_ = free_loopback_port();
    // The first probe socket is closed by now, so the kernel may hand out the same number again.
    tls_port_ = free_loopback_port();
    while (tls_port_ == port_) tls_port_ = free_loopback_port();
    std::ostringstream conf;
    // Order matters: the certificate lines apply to the listener named last, so only the second
    // one speaks TLS. With per_listener_settings false, allow_anonymous covers both.
    conf << "per_listener_settings false\n"
         << "allow_anonymous true\n"
         << "persistence false\n"
         << "log_dest stderr\n"
         << "log_type error\nlog_type warning\nlog_type notice\n"
         << "listener " << port_ << " 127.0.0.1\n"
         << "listener " << tls_port_ << " 127.0.0.1\n"
         << "cafile " << dir_ << "/ca.crt\n"
         << "certfile " << dir_ << "/server.crt\n"
         << "keyfile " << dir_ << "/server.key\n";
    write_file(dir_ + "/mosquitto.conf", conf.str());
    ::chmod((dir_ + "/mosquitto.conf").c_str(), 0644);
    try {
      start();
      break;
    } catch (...) {
      // Attempts 1 to 4 may lead to another; the fifth, or any other cause, cleans up and
      // rethrows. The destructor does not run for an object whose constructor throws, hence the
      // removal here.
      if (attempt < 5 && log().find("Address already in use") != std::string::npos) continue;
      std::error_code ec;
      fs::remove_all(dir_, ec);
      throw;
    }
  }
}

Mosquitto::~Mosquitto() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string Mosquitto::log() const { return read_file(dir_ + "/mosquitto.log"); }

void Mosquitto::start() {
  if (running()) return;
  pid_ = spawn({"mosquitto", "-c", dir_ + "/mosquitto.conf"}, dir_ + "/mosquitto.log");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(accepts(port_) && accepts(tls_port_))) {
    int status = 0;
    // With WNOHANG this returns 0 while the broker runs, so an early exit is reported at once
    // instead of after 10 seconds.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is reaped and its number may be reused, so stop() must not signal it.
      pid_ = -1;
      throw std::runtime_error("mosquitto fixture: broker exited: " + log());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("mosquitto fixture: broker did not listen: " + log());
    }
    std::this_thread::sleep_for(20ms);
  }
}

void Mosquitto::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  // Polls about every 10 ms for up to 5 seconds. SIGKILL cannot be caught, so the blocking wait
  // after it needs no bound.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

}  // namespace testsupport
