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
#include "tests/support/postgres/postgres_env.hpp"
#include "tests/support/process/process.hpp"

namespace {

const auto* const kPostgres =
    ::testing::AddGlobalTestEnvironment(new testsupport::PostgresEnvironment);

using namespace std::chrono_literals;
using testsupport::siteDocument;

// One datagram as the manager receives it: its text, the process that sent it (the kernel's
// credentials, which NotifyAccess=main checks) and when it came.
struct Notice {
  std::string text;
  pid_t sender = 0;
  std::chrono::steady_clock::time_point at;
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
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{text, sizeof text};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) return std::nullopt;
    Notice notice{std::string(text, static_cast<std::size_t>(n)), 0,
                  std::chrono::steady_clock::now()};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        notice.sender = cred.pid;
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

}  // namespace
