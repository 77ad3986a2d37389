// Test support: private temporary directories and SSH keys made by ssh-keygen at test time.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes a new private key to dir/name (and its public key to dir/name.pub) with
// `ssh-keygen -q -N <passphrase> -C test -f dir/name` plus `args` (for example {"-t", "ed25519"}).
// Throws std::runtime_error when ssh-keygen fails.
std::filesystem::path makeKey(const std::filesystem::path& dir, std::string_view name,
                              const std::vector<std::string>& args, std::string_view passphrase = "");

// Runs argv[0] (found on PATH) with `argv`, standard input from `input` (or /dev/null) and standard
// output to `output` (or /dev/null); returns the exit status, or -1 when it did not exit normally.
int run(const std::vector<std::string>& argv, const std::filesystem::path& input = {},
        const std::filesystem::path& output = {});

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, std::string_view text);

}  // namespace testsupport
