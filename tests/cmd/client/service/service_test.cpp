// The service manager's notification protocol, with the test as the manager: the installed program
// runs as systemd starts a Type=notify unit with WatchdogSec=, NOTIFY_SOCKET naming a datagram
// socket the test owns and WATCHDOG_USEC set.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/installed/installed.hpp"
#include "tests/support/installed/rawhttp.hpp"
#include "tests/support/postgres/postgres_env.hpp"
#include "tests/support/process/process.hpp"

namespace {

const auto* const kPostgres =
    ::testing::AddGlobalTestEnvironment(new testsupport::PostgresEnvironment);

using namespace std::chrono_literals;
using testsupport::siteDocument;

// One datagram as the manager receives it: its text, the process that sent it (the kernel's
// credentials, which NotifyAccess=main checks), when it came, and the descriptors it carried (a
// barrier's: the sender waits until the manager closes it).
struct Notice {
  std::string text;
  pid_t sender = 0;
  std::chrono::steady_clock::time_point at;
  std::vector<int> fds;  // the receiver's to close

  // Closes the descriptors: a barrier's sender goes on.
  void release() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
};

// The manager's end: a datagram socket bound to a path, taking the senders' credentials.
class ManagerSocket {
 public:
  explicit ManagerSocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    const int on = 1;
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
             ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
  }
  ~ManagerSocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  ManagerSocket(const ManagerSocket&) = delete;
  ManagerSocket& operator=(const ManagerSocket&) = delete;

  [[nodiscard]] bool bound() const { return bound_; }

  // The next datagram; nothing when none comes within the limit.
  std::optional<Notice> next(std::chrono::milliseconds limit) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char text[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(4 * sizeof(int))];
    iovec iov{text, sizeof text};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) return std::nullopt;
    Notice notice;
    notice.text.assign(text, static_cast<std::size_t>(n));
    notice.at = std::chrono::steady_clock::now();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        notice.sender = cred.pid;
      }
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        const auto count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t k = 0; k < count; ++k) {
          int fd = -1;
          std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
          notice.fds.push_back(fd);
        }
      }
    }
    return notice;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

class ServiceManager : public testsupport::Installed {};

// Status lines during start-up, READY=1 only once start-up is complete, the keep-alive within the
// watchdog's limit for as long as the program runs, STOPPING=1 when SIGTERM is caught and no
// keep-alive after it (one would arm the manager's watchdog again during shutdown). Every datagram
// comes from the program's own process.
TEST_F(ServiceManager, ReadyAfterStartUpKeepAliveUntilStopping) {
  auto server = startAuthServer(siteDocument());
  ASSERT_TRUE(server);
  ManagerSocket manager(dir_ + "/notify");
  ASSERT_TRUE(manager.bound()) << std::strerror(errno);
  // A keep-alive every 100 ms: many fall within the shutdown, were it to go on.
  constexpr auto kWatchdog = 200ms;
  auto o = siteOptions(*server);
  o.env["NOTIFY_SOCKET"] = dir_ + "/notify";
  o.env["WATCHDOG_USEC"] = std::to_string(std::chrono::microseconds(kWatchdog).count());
  testsupport::Process client(o);

  std::vector<std::string> statuses;
  std::optional<Notice> ready;
  while (!ready) {
    auto notice = manager.next(60s);
    ASSERT_TRUE(notice) << "no READY=1\n" << log();
    EXPECT_EQ(notice->sender, client.pid());
    if (notice->text.starts_with("READY=1\n")) {
      ready = notice;
    } else {
      ASSERT_TRUE(notice->text.starts_with("STATUS=")) << notice->text;
      statuses.push_back(notice->text.substr(7));
    }
  }
  EXPECT_NE(log().find("msg=main initialization=complete"), std::string::npos)
      << "READY=1 before start-up completed\n"
      << log();
  ASSERT_GE(statuses.size(), 4u);
  EXPECT_EQ(statuses.front(), "authorizing");
  EXPECT_EQ(ready->text, "READY=1\nSTATUS=running");

  // Every half of the limit: 20 in 2 s, never more; a loaded machine may delay some.
  int keptAlive = 0;
  for (const auto end = ready->at + 2s; std::chrono::steady_clock::now() < end;) {
    auto notice = manager.next(std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now()));
    if (!notice) break;
    EXPECT_EQ(notice->text, "WATCHDOG=1");
    EXPECT_EQ(notice->sender, client.pid());
    ++keptAlive;
  }
  EXPECT_GE(keptAlive, 5);
  EXPECT_LE(keptAlive, 20);

  client.signal(SIGTERM);
  std::optional<Notice> stopping;
  while (!stopping) {
    auto notice = manager.next(30s);
    ASSERT_TRUE(notice) << "no STOPPING=1\n" << log();
    if (notice->text.starts_with("STOPPING=1")) {
      stopping = notice;
    } else {
      EXPECT_EQ(notice->text, "WATCHDOG=1");
    }
  }
  EXPECT_EQ(stopping->sender, client.pid());
  EXPECT_NE(log().find("msg=\"signal caught\" sig=terminated"), std::string::npos) << log();
  ASSERT_EQ(client.wait(60s), 0) << log();
  const auto after = manager.next(0ms);
  EXPECT_FALSE(after) << "after STOPPING=1: " << after->text;
  EXPECT_EQ(log().find("level=ERROR"), std::string::npos) << log();
}

// Start-up fails at a step after the operations listener has started (no key to prove the
// site's identity with): the manager's status is the step's ERROR record, as the log and
// standard error have it; the listener is closed, and only then does the process wait at its
// barrier for the manager to read what it was told, and end with status 0.
TEST_F(ServiceManager, AFailedStartTellsItsRecordAndClosesWhatStartedBeforeItEnds) {
  ManagerSocket manager(dir_ + "/notify");
  ASSERT_TRUE(manager.bound()) << std::strerror(errno);
  const int opsPort = testsupport::free_loopback_port();
  auto o = options();
  o.env["NOTIFY_SOCKET"] = dir_ + "/notify";
  o.env["ALERT_CLIENT_METRICS_ADDR"] = "127.0.0.1:" + std::to_string(opsPort);
  testsupport::Process client(o);

  std::vector<std::string> statuses;
  std::optional<Notice> barrier;
  while (!barrier) {
    auto notice = manager.next(60s);
    ASSERT_TRUE(notice) << "no BARRIER=1 after " << ::testing::PrintToString(statuses) << "\n" << log();
    EXPECT_EQ(notice->sender, client.pid());
    if (notice->text == "BARRIER=1") {
      barrier = std::move(notice);
    } else {
      ASSERT_TRUE(notice->text.starts_with("STATUS=")) << notice->text;
      statuses.push_back(notice->text.substr(7));
    }
  }
  ASSERT_EQ(barrier->fds.size(), 1u);
  // Waiting at its barrier, the process has run its closes: nothing listens on its port.
  EXPECT_FALSE(client.wait(0ms).has_value()) << "ended before the manager read its status";
  EXPECT_FALSE(testsupport::portalRequest(opsPort, "/healthz").starts_with("HTTP/1.1 200"))
      << "the operations listener is still open";
  barrier->release();
  ASSERT_EQ(client.wait(30s), 0) << log();

  const auto text = log();
  ASSERT_TRUE(text.starts_with("time=")) << text;
  ASSERT_EQ(text.find("level=ERROR"), text.find("level=ERROR msg=main \"Auth Init\"")) << text;
  const auto record = text.substr(0, text.find('\n'));
  EXPECT_EQ(text, record + "\n\n") << "one record";
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), record);
  EXPECT_EQ(statuses.front(), "authorizing");
  EXPECT_NE(testsupport::readFile(dir_ + "/stderr.txt").find(record + "\n"), std::string::npos);
}

}  // namespace
