/*
 * Runs the log writer against real files in throwaway directories: opening, writing, rotating on
 * request and at local midnight, and deleting files past a retention. Time reaches the writer
 * through the now callback in its settings, so a test can put it at a chosen moment, while
 * ZoneGuard fixes which zone local time means. Tests that need the task loop keep it running on a
 * second thread through EventLoop. Records are expected to end in two line feeds, their own and
 * the one Write adds.
 */
#include "internal/logwriter/logwriter.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "internal/task/task.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

// Runs the process's event loop on a thread of its own for the test's duration.
class EventLoop {
 public:
  // The task context is shared by the whole process and an earlier test's destructor may have
  // stopped it, so it is restarted before the new thread enters run().
  EventLoop() {
    task::context().restart();
    thread_ = std::thread([] { task::run(); });
  }
  ~EventLoop() {
    task::stop();
    thread_.join();
  }

 private:
  std::thread thread_;
};

// Sets TZ for the test's duration; the previous zone comes back afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    // Unset and empty differ: without TZ the system's default zone applies, while an empty one
    // means UTC. The optional keeps the two apart, so the variable is removed again when there was
    // none.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// A private directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/logwriter-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    // mkdtemp makes the directory with mode 0700. The wider mode lets another user id pass through
    // it, which the child in the failed-deletion test needs after its setuid.
    fs::permissions(path_, fs::perms(0755));
  }
  ~TempDir() {
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(path_, ec)) {
      // Entries cannot be deleted from a directory without write permission, such as the 0555 one
      // in the failed-deletion test, so modes are restored first. is_directory() follows links,
      // hence the second condition: a link must not change the mode of its target.
      if (e.is_directory() && !e.is_symlink()) fs::permissions(e.path(), fs::perms(0755), ec);
    }
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] std::string operator/(std::string_view name) const {
    return path_ + "/" + std::string(name);
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The writer's present: frozen at a set moment, or running with the real clock from it.
class TestClock {
 public:
  void freeze(system_clock::time_point t) {
    std::lock_guard lock(mu_);
    at_ = t;
    running_ = false;
  }
  void runFrom(system_clock::time_point t) {
    std::lock_guard lock(mu_);
    at_ = t;
    real_at_ = steady_clock::now();
    running_ = true;
  }
  system_clock::time_point now() const {
    std::lock_guard lock(mu_);
    if (!running_) return at_;
    // Started from 23:59:58.500, a reading 1.5 real seconds later gives midnight. The steady clock
    // keeps adjustments of the system time out of this.
    return at_ + duration_cast<system_clock::duration>(steady_clock::now() - real_at_);
  }
  logwriter::Settings settings() const {
    // The callback holds a pointer to this clock, so the clock must outlive any writer opened with
    // these settings.
    return logwriter::Settings{.now = [this] { return now(); }};
  }

 private:
  mutable std::mutex mu_;
  system_clock::time_point at_;
  steady_clock::time_point real_at_;
  bool running_ = false;
};

// Local wall-clock time in the current TZ.
system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s,
                                   milliseconds ms = {}) {
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d;
  // With -1 mktime works out itself whether daylight saving applies. It reads the zone at this
  // moment, so a ZoneGuard has to be in place before the call.
  tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s, tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm)) + ms;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

void setModified(const std::string& path, system_clock::time_point t) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Access time first, then modification time. Splitting 1.5 s gives 1 and 500000000; a time
  // before 1970 could give a negative remainder, which utimensat rejects.
  timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                       {ns / 1'000'000'000, ns % 1'000'000'000}};
  // AT_SYMLINK_NOFOLLOW ages a link itself and leaves its target alone.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Waits, within a generous bound that only guards against a hang, until `done` holds.
template <class F>
bool eventually(F done) {
  for (auto until = steady_clock::now() + 20s; steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One more check after the deadline, for a condition that came true during the last sleep.
  return done();
}

TEST(LogwriterOpen, ContinuesExistingFileAndAddsOneLineFeedPerRecord) {
  EventLoop loop;
  TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> existing;
  };
  const std::vector<Case> cases = {
      {"existing file", dir / "alertClient.log", "time=1 level=INFO msg=earlier\n\n"},
      {"missing directories and file", dir / "a/b/log/alertClient.log", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.existing) writeFile(c.path, *c.existing);
    auto w = logwriter::Writer::open(c.path);
    ASSERT_NE(w, nullptr) << c.name;
    const std::string record = "time=2 level=INFO msg=main initialization=complete\n";
    auto written = w->Write(record);
    EXPECT_TRUE(written.status.ok()) << c.name;
    // The count covers the added line feed: this record has 51 bytes, so 52 are reported.
    EXPECT_EQ(written.count, record.size() + 1) << c.name;
    EXPECT_EQ(readFile(c.path), c.existing.value_or("") + record + "\n") << c.name;
    w->Close();
  }
  // umask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(dir / "a/b/log").permissions(), fs::perms(0777 & ~mask))
      << "directories are made with 0777 before the file-creation mask";
}

TEST(LogwriterOpen, EachFailurePrintsItsLineAndYieldsNoWriter) {
  TempDir dir;
  writeFile(dir / "file", "not a directory");
  fs::create_directory(dir / "folder.log");
  const std::string long_name = dir / std::string(300, 'x');
  struct Case {
    std::string path;
    std::string want;
  };
  // Each path fails at a different step: making the directory, checking it, creating the file,
  // checking the file, and opening it. The mkdir text names the first missing ancestor, not the
  // whole directory path.
  const std::vector<Case> cases = {
      {"/proc/alert-client-none/log/alertClient.log",
       "log directory create fail: mkdir /proc/alert-client-none: No such file or directory\n"},
      {dir / "file/log/alertClient.log",
       "filepath stat error: stat " + dir / "file/log" + ": Not a directory\n"},
      {"/proc/alertClient.log",
       "lwr os Create fail: open /proc/alertClient.log: No such file or directory\n"},
      {long_name, "lwr os stat fail: stat " + long_name + ": File name too long\n"},
      {dir / "folder.log", "openFile failed\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    auto w = logwriter::Writer::open(c.path);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want) << c.path;
    EXPECT_EQ(w, nullptr) << c.path;
  }
}

TEST(LogwriterNew, SetsUpOnlyOncePerProcess) {
  TempDir dir;
  auto first = logwriter::New(dir / "one/alertClient.log");
  ASSERT_NE(first, nullptr);
  // The second path is ignored. The setup lasts as long as the process, so another call of New in
  // this test binary would also get this writer, closed below.
  EXPECT_EQ(logwriter::New(dir / "two/alertClient.log"), first);
  EXPECT_FALSE(fs::exists(dir / "two")) << "a later call changes nothing";
  first->Close();
}

TEST(LogwriterRotate, DayBeforeGoesToTheRotatedFileAndTheNewFileStartsEmpty) {
  ZoneGuard zone("America/New_York");
  EventLoop loop;
  TempDir dir;
  TestClock clock;
  clock.freeze(localTime(2025, 3, 14, 23, 0, 0));
  const std::string path = dir / "alertClient.log";
  writeFile(dir / "stale.log.2025-02-27T00:00:00-05:00", "old");
  // A file just written carries the real date, so its age is set by hand: 15 days before the
  // writer's frozen present.
  setModified(dir / "stale.log.2025-02-27T00:00:00-05:00", clock.now() - 15 * 24h);
  auto w = logwriter::Writer::open(path, clock.settings());
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->Write("msg=before\n").status.ok());

  // The rotated name has whole seconds, so the 7 ms drop out and it reads 00:00:00. It takes the
  // moment of the rotation, so records of the 14th end up under the 15th.
  clock.freeze(localTime(2025, 3, 15, 0, 0, 0, 7ms));
  auto rotated = w->Rotate();
  EXPECT_TRUE(rotated.ok()) << rotated.error().message;
  EXPECT_EQ(readFile(path), "") << "the new file starts empty";
  ASSERT_TRUE(w->Write("msg=after\n").status.ok());

  EXPECT_EQ(readFile(dir / "alertClient.log.2025-03-15T00:00:00-04:00"), "msg=before\n\n");
  EXPECT_EQ(readFile(path), "msg=after\n\n");
  EXPECT_TRUE(eventually([&] { return !fs::exists(dir / "stale.log.2025-02-27T00:00:00-05:00"); }))
      << "the rotation starts the clean-up of old files";
  EXPECT_EQ(
      names(dir.path()),
      (std::set<std::string>{"alertClient.log", "alertClient.log.2025-03-15T00:00:00-04:00"}));
  w->Close();
}

TEST(LogwriterRotate, FailedRenameLosesRecordsUntilTheNextRotationOpensAFreshFile) {
  ZoneGuard zone("America/New_York");
  EventLoop loop;
  TempDir dir;
  TestClock clock;
  clock.freeze(localTime(2025, 3, 14, 12, 0, 0));
  const std::string path = dir / "alertClient.log";
  auto w = logwriter::Writer::open(path, clock.settings());
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->Write("msg=kept\n").status.ok());

  // A non-empty folder under the rotated name: the file cannot be renamed onto it.
  const std::string blocked = path + ".2025-03-15T00:00:00-04:00";
  fs::create_directory(blocked);
  writeFile(blocked + "/inside", "x");
  clock.freeze(localTime(2025, 3, 15, 0, 0, 0));
  auto failed = w->Rotate();
  ASSERT_FALSE(failed.ok());
  // rfind with position 0 tests for a prefix; the system's own error text after it is left open.
  EXPECT_EQ(failed.error().message.rfind("rename " + path + " " + blocked + ": ", 0), 0u)
      << failed.error().message;

  auto lost = w->Write("msg=lost\n");
  EXPECT_FALSE(lost.status.ok()) << "no file is open";
  EXPECT_EQ(lost.count, 0u);
  EXPECT_EQ(lost.status.error().message, "write " + path + ": Bad file descriptor");

  clock.freeze(localTime(2025, 3, 16, 0, 0, 0));
  // The file with the kept record still lies at the original path, since the rename on the 15th
  // failed. This rotation moves it to the name of the 16th and opens a new one.
  auto next = w->Rotate();
  EXPECT_TRUE(next.ok()) << next.error().message;
  ASSERT_TRUE(w->Write("msg=fresh\n").status.ok());
  w->Close();

  EXPECT_EQ(readFile(path), "msg=fresh\n\n");
  EXPECT_EQ(readFile(path + ".2025-03-16T00:00:00-04:00"), "msg=kept\n\n");
  EXPECT_EQ(readFile(blocked + "/inside"), "x");
  for (const auto& name : names(dir.path())) {
    if (fs::is_regular_file(dir / name)) {
      EXPECT_EQ(readFile(dir / name).find("lost"), std::string::npos) << name;
    }
  }
}

TEST(LogwriterRotate, ConcurrentWritesLandWholeInExactlyOneFile) {
  EventLoop loop;
  TempDir dir;
  // Every reading of the clock is a second later, so each rotation gets a name of its own.
  auto tick = std::make_shared<std::atomic<int>>(0);
  // The lambda shares ownership of the counter, so it stays valid for as long as the writer may
  // call it, and it is atomic because several threads may ask for the time. Readings run 00:00:00,
  // 00:00:01 and so on, in UTC.
  logwriter::Settings settings{.now = [tick] {
    return system_clock::time_point(sys_days(2025y / March / 14)) + seconds(tick->fetch_add(1));
  }};
  auto w = logwriter::Writer::open(dir / "alertClient.log", settings);
  ASSERT_NE(w, nullptr);
  constexpr int kThreads = 4, kRecords = 300, kRotations = 25;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&w, t] {
      for (int i = 0; i < kRecords; ++i) {
        EXPECT_TRUE(w->Write("msg=worker t=" + std::to_string(t) + " i=" + std::to_string(i) + "\n")
                        .status.ok());
      }
    });
  }
  for (int r = 0; r < kRotations; ++r) EXPECT_TRUE(w->Rotate().ok());
  for (auto& t : writers) t.join();
  w->Close();

  std::map<std::string, int> seen;
  std::size_t files = 0;
  for (const auto& name : names(dir.path())) {
    ++files;
    std::istringstream in(readFile(dir / name));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      ++seen[line];
    }
  }
  EXPECT_EQ(files, std::size_t{kRotations + 1});
  // A record torn apart would raise the number of different lines above 4 x 300 = 1200, and a lost
  // one would lower it. The counts below then rule out duplicates.
  ASSERT_EQ(seen.size(), std::size_t{kThreads * kRecords});
  for (const auto& [line, count] : seen) EXPECT_EQ(count, 1) << line;
}

TEST(LogwriterRotation, FiresAtTheWritersMidnight) {
  ZoneGuard zone("America/New_York");
  EventLoop loop;
  TempDir dir;
  TestClock clock;
  // Midnight comes 1.5 real seconds after this, so the rotation happens without a call of Rotate.
  clock.runFrom(localTime(2025, 3, 14, 23, 59, 58, 500ms));
  const std::string path = dir / "alertClient.log";
  auto w = logwriter::Writer::open(path, clock.settings());
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->Write("msg=before\n").status.ok());

  // Seconds and offset are left out of the prefix, as the timer may fire a little after midnight.
  const std::string prefix = "alertClient.log.2025-03-15T00:00:";
  auto rotatedFiles = [&] {
    std::vector<std::string> out;
    for (const auto& n : names(dir.path())) {
      if (n != "alertClient.log") out.push_back(n);
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !rotatedFiles().empty(); })) << "no rotation at midnight";
  ASSERT_TRUE(w->Write("msg=after\n").status.ok());
  w->Close();

  auto rotated = rotatedFiles();
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(rotated[0].rfind(prefix, 0), 0u) << rotated[0];
  EXPECT_EQ(readFile(dir / rotated[0]), "msg=before\n\n");
  EXPECT_EQ(readFile(path), "msg=after\n\n");
}

TEST(LogwriterUntilMidnight, TrueLengthOfTheLocalDay) {
  ZoneGuard zone("America/New_York");
  struct Case {
    const char* name;
    system_clock::time_point now;  // as UTC
    system_clock::duration want;
  };
  // New York is at -04:00 in summer and -05:00 in winter. 13:26:53.120 UTC is 09:26:53.120 there,
  // which leaves 14:33:06.880. The day of 9 March starts at 05:00 UTC and the next one at 04:00
  // UTC, so it lasts 23 hours; 2 November starts at 04:00 and the next day at 05:00, so 25.
  // 04:59:59.999 UTC on 9 March is still 8 March locally, 1 ms before midnight.
  const std::vector<Case> cases = {
      {"ordinary day", sys_days(2025y / March / 14) + 13h + 26min + 53s + 120ms,
       14h + 33min + 6s + 880ms},
      {"spring forward: 23-hour day", sys_days(2025y / March / 9) + 5h, 23h},
      {"fall back: 25-hour day", sys_days(2025y / November / 2) + 4h, 25h},
      {"afternoon of the short day", sys_days(2025y / March / 9) + 16h, 12h},
      {"last millisecond of the day", sys_days(2025y / March / 9) + 4h + 59min + 59s + 999ms, 1ms},
      {"year end", sys_days(2025y / December / 31) + 17h, 12h},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logwriter::untilMidnight(c.now), c.want) << c.name;
  }
}

TEST(LogwriterRemoveOld, DeletesOnlyRegularFilesPastTheRetention) {
  TempDir base;
  const std::string dir = base / "log";
  fs::create_directory(dir);
  // One reading serves both the files' ages and the clean-up, so the entry aged exactly 14 days
  // sits right on the limit. It is kept, while one second more means deletion.
  const auto now = system_clock::now();
  const auto retention = seconds(1'209'600);
  struct Entry {
    std::string name;
    enum Kind { file, folder, link, fifo } kind;
    system_clock::duration age;
    bool kept;
  };
  const std::vector<Entry> entries = {
      {"alertClient.log.2025-03-01T00:00:00-05:00", Entry::file, 15 * 24h, false},
      {"any-name.txt", Entry::file, 15 * 24h, false},
      {"just-past.log", Entry::file, retention + 1s, false},
      {"exactly-14-days.log", Entry::file, retention, true},
      {"alertClient.log.2025-03-03T00:00:00-05:00", Entry::file, 13 * 24h, true},
      {"old-folder", Entry::folder, 15 * 24h, true},
      {"old-link", Entry::link, 15 * 24h, true},
      {"old-pipe", Entry::fifo, 15 * 24h, true},
  };
  writeFile(base / "target", "outside");
  setModified(base / "target", now - 15 * 24h);
  for (const auto& e : entries) {
    const std::string path = dir + "/" + e.name;
    switch (e.kind) {
      case Entry::file:
        writeFile(path, "x");
        break;
      case Entry::folder:
        fs::create_directory(path);
        break;
      case Entry::link:
        fs::create_symlink(base / "target", path);
        break;
      case Entry::fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        break;
    }
    // Comes last, because creating and writing an entry sets its time to the present.
    setModified(path, now - e.age);
  }

  testing::internal::CaptureStderr();
  logwriter::removeOldFiles(dir + "/", now, retention);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  for (const auto& e : entries) {
    // symlink_status looks at the link itself, where exists() on the plain path would answer for
    // its target.
    EXPECT_EQ(fs::exists(fs::symlink_status(dir + "/" + e.name)), e.kept) << e.name;
  }
  EXPECT_TRUE(fs::exists(base / "target")) << "a link's target is not followed";
}

// The plain logger's line without its "YYYY/MM/DD HH:MM:SS " prefix, which is checked for shape.
std::vector<std::string> plainTexts(const std::string& out) {
  std::vector<std::string> texts;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // The date takes 10 characters, the time 8, and a space follows each, so the text starts at
    // index 20.
    EXPECT_GT(line.size(), 20u);
    EXPECT_TRUE(line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':' &&
                line[16] == ':' && line[19] == ' ')
        << line;
    texts.push_back(line.substr(20));
  }
  return texts;
}

TEST(LogwriterRemoveOld, UnreadableDirectoryIsReported) {
  TempDir base;
  const std::string dir = base / "missing";
  testing::internal::CaptureStderr();
  logwriter::removeOldFiles(dir, system_clock::now(), seconds(1'209'600));
  EXPECT_EQ(plainTexts(testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"remove old files from path " + dir + " failed: open " + dir +
                                     ": No such file or directory"});
}

TEST(LogwriterRemoveOld, FailedDeletionIsReportedAndTheNextEntryStillTried) {
  TempDir base;
  const std::string dir = base / "log";
  fs::create_directory(dir);
  const auto now = system_clock::now();
  for (const char* name : {"a.log", "b.log"}) {
    writeFile(dir + "/" + name, "x");
    setModified(dir + "/" + name, now - 15 * 24h);
  }
  // A directory without write permission refuses deletions; the superuser ignores permissions,
  // so the clean-up runs in a child process that has given up its privileges.
  fs::permissions(dir, fs::perms(0555));
  const std::string out = base / "stderr";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit on each path, so it does not return into the test framework or
  // run the destructor of base, which would delete the parent's files. The alarm ends a child that
  // hangs, and WIFEXITED is then false.
  if (pid == 0) {
    ::alarm(20);
    // Opened before setuid, as the new user may not create files in base.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(4);
    // Only the superuser needs this step; other users are already refused by mode 0555. Exit code
    // 3 tells the parent to skip the test rather than fail it.
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(3);
    logwriter::removeOldFiles(dir, now, seconds(1'209'600));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot give up superuser privileges here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The order counts: a.log is reported first, and the line for b.log shows that the first failure
  // did not end the clean-up.
  EXPECT_EQ(plainTexts(readFile(out)),
            (std::vector<std::string>{
                dir + "/a.log remove error: remove " + dir + "/a.log: Permission denied",
                dir + "/b.log remove error: remove " + dir + "/b.log: Permission denied"}));
  EXPECT_TRUE(fs::exists(dir + "/a.log"));
}

}  // namespace
