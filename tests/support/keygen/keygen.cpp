/*
 * Gives tests private directories, whole-file reads and writes, and SSH keys. makeKey composes an
 * ssh-keygen command and passes it to run, which starts the process and waits for it. Failures
 * surface as std::runtime_error, except in run, which reports through its return value.
 */
#include "tests/support/keygen/keygen.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place, so it needs a writable string, and creates the
  // directory for its owner alone.
  std::string pattern = (std::filesystem::temp_directory_path() / "alert-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports a failed removal instead of throwing, which would end the process
  // from a destructor.
  std::filesystem::remove_all(path_, ec);
}

int run(const std::vector<std::string>& argv, const std::filesystem::path& input,
        const std::filesystem::path& output) {
  // posix_spawnp takes writable, null-terminated char* arrays. `raw` points into this copy, so
  // `args` must stay unchanged until the spawn.
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  std::string in = input.empty() ? "/dev/null" : input.string();
  std::string out = output.empty() ? "/dev/null" : output.string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These opens happen in the child, on descriptors 0 and 1. Standard error is inherited, so a
  // tool's complaints show in the test output.
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The spawn call returns its error number directly. A child ended by a signal also gives -1,
  // which no exit status (0 to 255) can equal.
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::filesystem::path makeKey(const std::filesystem::path& dir, std::string_view name,
                              const std::vector<std::string>& args, std::string_view passphrase) {
  auto path = dir / name;
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-N", std::string(passphrase), "-C", "test",
                                   "-f", path.string()};
  // The caller's arguments come last, after the fixed ones; the key type is chosen here.
  argv.insert(argv.end(), args.begin(), args.end());
  if (run(argv) != 0) throw std::runtime_error("ssh-keygen failed for " + path.string());
  return path;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace testsupport
