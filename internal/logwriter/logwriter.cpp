#include "internal/logwriter/logwriter.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "internal/task/task.hpp"

namespace logwriter {

namespace {

using std::chrono::system_clock;

// "op path: reason", the form in which file-system failures are reported.
errors::Error fileError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(
      std::generic_category().message(err));
  return errors::make(std::move(text));
}

// A line on standard output, for failures before the structured log exists.
void printLine(std::string_view prefix, std::string_view detail = {}) {
  std::string line(prefix);
  line.append(detail).push_back('\n');
  logging::print(line);
}

// The directory part of a path, cleaned: "./log/alertClient.log" -> "log", "a.log" -> ".".
std::string dirOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().lexically_normal().string();
  if (dir.empty()) return ".";
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Creates dir and its missing parents with the given mode (before the file-creation mask).
errors::Status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fileError("mkdir", dir, ENOTDIR);
  }
  std::string parent = dirOf(dir);
  if (parent != dir && parent != ".") {
    if (auto s = mkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fileError("mkdir", dir, err);
  }
  return {};
}

system_clock::time_point modificationTime(const struct stat& st) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

// The midnight rotation task and the scope that stops it.
struct Writer::Rotation {
  task::Scope scope = task::Scope::root();

  // Sleeps until each local midnight and rotates; ends on cancellation or when the writer is
  // gone. The rotation itself touches the file system and so runs on the blocking pool.
  static task::Task<> run(std::weak_ptr<Writer> weak, task::Scope scope,
                          task::Clock::duration span) {
    while (co_await task::sleep(scope, span) == task::Wake::timed_out) {
      auto self = weak.lock();
      if (!self) co_return;
      span =
          std::chrono::duration_cast<task::Clock::duration>(untilMidnight(self->settings_.now()));
      // A failed rotation shows only as the missing file until the next midnight. `self` keeps
      // the writer alive across the wait; the job holds a plain pointer because g++ 12 may
      // destroy a temporary in a co_await operand twice.
      Writer* writer = self.get();
      co_await task::offload([writer] { (void)writer->Rotate(); });
    }
  }

  // Deletes old files in the log directory, off the event loop and without the writer's lock.
  static task::Task<> removeOld(std::shared_ptr<const Writer> self) {
    const Writer* writer = self.get();
    co_await task::offload([writer] { writer->removeOld(); });
  }
};

Writer::Writer(std::string path, Settings settings)
    : filename_(std::move(path)), settings_(std::move(settings)) {}

Writer::~Writer() {
  if (rotation_) rotation_->scope.cancel();
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<Writer> Writer::open(std::string path, Settings settings) {
  struct stat st {};
  const std::string dir = dirOf(path);
  if (::stat(dir.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT) {
      printLine("filepath stat error: ", fileError("stat", dir, err).message);
      return nullptr;
    }
    if (auto made = mkdirAll(dir, 0777); !made) {
      printLine("log directory create fail: ", made.error().message);
      return nullptr;
    }
  }
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT) {
      printLine("lwr os stat fail: ", fileError("stat", path, err).message);
      return nullptr;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      printLine("lwr os Create fail: ", fileError("open", path, errno).message);
      return nullptr;
    }
    ::close(fd);
  }
  // An existing file is continued at its end, never truncated.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    printLine("openFile failed");
    return nullptr;
  }
  std::shared_ptr<Writer> w(new Writer(std::move(path), std::move(settings)));
  w->fd_ = fd;
  w->startRotate();
  return w;
}

Written Writer::Write(std::string_view record) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {0, fileError("write", filename_, EBADF)};
  // Record and line feed go to the file in one system call; the loop only finishes a short write.
  const std::size_t total = record.size() + 1;
  std::size_t done = 0;
  while (done < total) {
    iovec iov[2];
    int count = 0;
    if (done < record.size()) {
      iov[count++] = {const_cast<char*>(record.data() + done), record.size() - done};
    }
    iov[count++] = {const_cast<char*>("\n"), 1};
    ssize_t n = ::writev(fd_, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, fileError("write", filename_, errno)};
    }
    if (n == 0) return {done, fileError("write", filename_, EIO)};
    done += static_cast<std::size_t>(n);
  }
  return {done, {}};
}

errors::Status Writer::Rotate() {
  std::lock_guard lock(mu_);
  if (closed_) return errors::make("rotate " + filename_ + ": log writer closed");
  if (fd_ >= 0) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fileError("close", filename_, errno);
  }
  struct stat st {};
  if (::stat(filename_.c_str(), &st) == 0) {
    const std::string rotated = filename_ + "." + logging::rfc3339_seconds(settings_.now());
    if (::rename(filename_.c_str(), rotated.c_str()) != 0) {
      int err = errno;
      return errors::make("rename " + filename_ + " " + rotated + ": " +
                          std::generic_category().message(err));
    }
  }
  errors::Status created;
  int fd = ::open(filename_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    created = fileError("open", filename_, errno);
  } else {
    fd_ = fd;
  }
  startRemoveOld();
  return created;
}

void Writer::Close() {
  if (rotation_) rotation_->scope.cancel();
  std::lock_guard lock(mu_);
  closed_ = true;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void Writer::startRotate() {
  rotation_ = std::make_unique<Rotation>();
  // The first span is taken now, so that it counts from the moment the file was opened.
  auto span = std::chrono::duration_cast<task::Clock::duration>(untilMidnight(settings_.now()));
  task::spawn("log rotation", Rotation::run(weak_from_this(), rotation_->scope, span));
}

void Writer::startRemoveOld() { task::spawn("log clean-up", Rotation::removeOld(shared_from_this())); }

void Writer::removeOld() const {
  removeOldFiles(dirOf(filename_), settings_.now(), settings_.retention);
}

std::shared_ptr<Writer> New(const std::string& path) {
  static std::once_flag once;
  // Kept for the life of the process: the log file is released when the process ends, and
  // records written during shutdown still reach it.
  static auto* writer = new std::shared_ptr<Writer>();
  std::call_once(once, [&] { *writer = Writer::open(path); });
  return *writer;
}

system_clock::duration untilMidnight(system_clock::time_point now) {
  std::time_t t = system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm local{};
  localtime_r(&t, &local);
  // mktime normalises the day past the month's end and finds the offset in force at midnight.
  local.tm_mday += 1;
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;
  std::time_t midnight = std::mktime(&local);
  if (midnight == static_cast<std::time_t>(-1)) return std::chrono::hours(24);
  return system_clock::from_time_t(midnight) - now;
}

void removeOldFiles(const std::string& dir, system_clock::time_point now,
                    std::chrono::seconds retention) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    logging::plain("remove old files from path " + dir +
                   " failed: " + fileError("open", dir, errno).message);
    return;
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (int err = errno; err != 0) {
    ::closedir(d);
    logging::plain("remove old files from path " + dir +
                   " failed: " + fileError("readdirent", dir, err).message);
    return;
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = joinPath(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - modificationTime(st) <= retention) continue;
    if (::unlink(path.c_str()) != 0) {
      logging::plain(path + " remove error: " + fileError("remove", path, errno).message);
    }
  }
}

}  // namespace logwriter
