// The log file under the structured logger: each record is appended to one file, which is
// renamed to "<path>.<RFC 3339 local time>" at every local midnight and started anew; regular
// files in its directory older than the retention are then deleted.
//
// Threading: Write and Rotate may be called from any thread; the writer's lock makes each record
// and each rotation exclusive, so a record never straddles two files. The midnight rotation runs
// as a coroutine on the task runtime's event loop; the renaming and the clean-up run on its
// blocking pool.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"
#include "internal/logging/logging.hpp"

namespace logwriter {

struct Settings {
  // The present, as the writer sees it: midnights, rotated names and file ages follow it.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // Regular files in the log directory last modified longer ago than this are deleted.
  std::chrono::seconds retention{1'209'600};  // 14 days
};

// What one Write handed to the file.
struct Written {
  std::size_t count = 0;  // bytes written, the added line feed included
  errors::Status status;  // the write's error, if any
};

class Writer final : public logging::Sink, public std::enable_shared_from_this<Writer> {
 public:
  // Opens (creating when missing) the log file and its directory, continuing an existing file
  // at its end, and spawns the midnight rotation task on the event loop (task::context()); that
  // task ends when Close cancels it or the writer is gone. Each failure prints its line on
  // standard output, starts no task and yields nothing:
  //   "log directory create fail: %v", "filepath stat error: %v", "lwr os Create fail: %v",
  //   "lwr os stat fail: %v", "openFile failed".
  static std::shared_ptr<Writer> open(std::string path, Settings settings = {});

  ~Writer() override;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Appends the record and one line feed in a single write. Without an open file (after a
  // failed rotation) it fails with the platform's bad-file error and the record is lost.
  Written Write(std::string_view record);
  // Closes the file, renames it to "<path>.<local time, RFC 3339 in seconds>", creates it anew
  // (empty) and starts the clean-up of old files on a task of its own. On a failed close or
  // rename no file is open until the next rotation. Returns the first error.
  errors::Status Rotate();
  // Cancels the rotation task and closes the file. For the end of the process: later writes
  // fail and later rotations do nothing.
  void Close();

  // logging::Sink: the logger's records, errors dropped.
  void write(std::string_view record) override { (void)Write(record); }

 private:
  struct Rotation;
  Writer(std::string path, Settings settings);

  void startRotate();
  void startRemoveOld();
  void removeOld() const;

  std::mutex mu_;
  std::string filename_;
  Settings settings_;
  int fd_ = -1;          // guarded by mu_; -1 while no file is open
  bool closed_ = false;  // guarded by mu_
  std::unique_ptr<Rotation> rotation_;
};

// The process's writer, set up on the first call for that path; every later call returns the
// same writer (or the same nothing, when set-up failed), whatever path it names.
std::shared_ptr<Writer> New(const std::string& path);

// The span from `now` to 00:00:00.000 local time of the following calendar day: 23 or 25 hours
// from midnight to midnight when that day changes daylight-saving time.
std::chrono::system_clock::duration untilMidnight(std::chrono::system_clock::time_point now);

// Deletes the regular files directly in `dir` last modified more than `retention` before `now`,
// in name order, leaving folders, links and other kinds alone. Failures are plain-logged on
// standard error: "remove old files from path %s failed: %v" and "%s remove error: %v".
void removeOldFiles(const std::string& dir, std::chrono::system_clock::time_point now,
                    std::chrono::seconds retention);

}  // namespace logwriter
