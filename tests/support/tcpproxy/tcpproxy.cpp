/*
 * An acceptor thread takes connections and gives each a serving thread, which polls both sockets
 * and copies what arrives to the other side. The threads share atomic flags for cut, stall and an
 * armed needle, which each serving thread that forwards looks at between short polls. A stop pipe
 * reaches them all: the destructor writes one byte that nobody reads, so the pipe stays readable
 * for every thread.
 */
#include "tests/support/tcpproxy/tcpproxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer into a
// false return instead of a SIGPIPE that would end the test process.
bool writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    auto w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Waits until fd is readable or the stop pipe is; true when fd is, false on stop or after `limit`
// (negative: no limit).
bool readable(int fd, int stopFd, int limitMs = -1) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  int n = ::poll(p, 2, limitMs);
  // Stop wins when both are ready. Any event on fd counts, a hang-up included, so that the
  // caller's next recv sees the end of the connection.
  return n > 0 && (p[1].revents & POLLIN) == 0 && p[0].revents != 0;
}

}  // namespace

TcpProxy::TcpProxy(int upstream, std::chrono::milliseconds holdFirstAnswer)
    : upstream_(upstream), hold_(holdFirstAnswer) {
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("tcp proxy: pipe");
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one it was.
  auto a = loopback(0);
  socklen_t len = sizeof a;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("tcp proxy: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpProxy::~TcpProxy() {
  char stop = 0;
  [[maybe_unused]] const auto woken = ::write(stopPipe_[1], &stop, 1);
  // The acceptor goes first: once it has ended, threads_ can no longer grow while its members are
  // joined.
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
  }
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

void TcpProxy::cutOn(std::string needle) {
  // There is one needle slot, shared with stallOn: a later call to either replaces a needle that
  // has not fired yet.
  std::lock_guard lock(needleMu_);
  needle_ = std::move(needle);
  stallOnNeedle_ = false;
  armed_ = true;
}

void TcpProxy::stallOn(std::string needle) {
  std::lock_guard lock(needleMu_);
  needle_ = std::move(needle);
  stallOnNeedle_ = true;
  armed_ = true;
}

void TcpProxy::acceptLoop() {
  while (readable(listenFd_, stopPipe_[0])) {
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    if (cut_) {
      ::close(c);
      continue;
    }
    // fetch_add returns the count before the addition, so just the first accepted connection gets
    // 0. Connections refused during a cut are not counted.
    const bool first = accepted_.fetch_add(1) == 0;
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, c, first] { serve(c, first); });
  }
}

void TcpProxy::serve(int client, bool first) {
  char buf[16384];
  if (upstream_ == 0) {
    while (readable(client, stopPipe_[0]) && ::recv(client, buf, sizeof buf, 0) > 0) {
    }
    ::close(client);
    return;
  }
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(upstream_);
  if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (up >= 0) ::close(up);
    ::close(client);
    return;
  }
  bool holding = first && hold_.count() > 0;
  const auto start = Clock::now();
  // Woken now and then to notice a cut or a stall.
  constexpr int kCutCheckMs = 10;
  while (!cut_) {
    if (stalled_) {
      // Nothing is read, so nothing moves: the peers' bytes wait in the sockets' buffers.
      pollfd stop{stopPipe_[0], POLLIN, 0};
      // Doubles as the pause between looks at the flags: 0 means that 10 ms passed without a stop.
      if (::poll(&stop, 1, kCutCheckMs) != 0) break;
      continue;
    }
    pollfd p[3] = {{client, POLLIN, 0}, {up, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    const int ready = ::poll(p, 3, kCutCheckMs);
    if (ready < 0 || (p[2].revents & POLLIN) != 0) break;
    if (ready == 0) continue;
    if (p[0].revents != 0) {
      auto n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (armed_) {
        std::lock_guard lock(needleMu_);
        // armed_ is tested again under the lock because another connection may have used up the
        // needle since the first test, which spares the lock while nothing is armed.
        if (armed_ && std::string_view(buf, static_cast<std::size_t>(n)).find(needle_) !=
                          std::string_view::npos) {
          armed_ = false;
          if (!stallOnNeedle_) {
            cut_ = true;
            break;
          }
          // No break here: these bytes still go upstream below, and the next pass of the loop
          // finds the stall before it reads anything more.
          stalled_ = true;
        }
      }
      if (!writeAll(up, buf, static_cast<std::size_t>(n))) break;
    }
    if (p[1].revents != 0) {
      auto n = ::recv(up, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (holding) {
        holding = false;
        // The hold counts from the start of forwarding, not from the answer: with a hold of 500 ms
        // and an answer after 120 ms, 380 ms are left. An answer that comes later than the hold
        // goes out at once.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(start + hold_ - Clock::now());
        pollfd stop{stopPipe_[0], POLLIN, 0};
        if (left.count() > 0 && ::poll(&stop, 1, static_cast<int>(left.count())) > 0) break;
      }
      if (!writeAll(client, buf, static_cast<std::size_t>(n))) break;
    }
  }
  ::close(up);
  ::close(client);
}

}  // namespace testsupport
