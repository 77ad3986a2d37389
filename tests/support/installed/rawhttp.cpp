/*
 * Talks to a loopback port over plain sockets and leaves the bytes of the request to the caller.
 * portalRequest frames a GET and hands it to portalExchange, which connects, sends, reads and
 * closes. Tests may also take these steps one by one, and then must close the descriptor
 * themselves.
 */
#include "tests/support/installed/rawhttp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "tests/support/process/process.hpp"

namespace testsupport {

using namespace std::chrono_literals;

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part: with 4 of 10 bytes taken, the next turn offers 6 from offset 4.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
    // executable.
    const auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string readAnswer(int fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 100 ms lets the deadline be checked again while the peer is silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string portalExchange(int port, const std::string& request) {
  const int fd = connectTo(port);
  if (fd < 0) return "";
  // The result is not needed: a peer may answer before taking the whole request, and that answer
  // is still read.
  sendAll(fd, request);
  auto answer = readAnswer(fd, 30s);
  ::close(fd);
  return answer;
}

// "Connection: close" asks the server to end the connection, which ends readAnswer before its 30 s
// limit.
std::string portalRequest(int port, const std::string& target, const std::string& fields) {
  return portalExchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields +
                                  "Connection: close\r\n\r\n");
}

long residentKiB(pid_t pid) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // The label is 6 characters long; stol skips the blanks after it and stops at the unit, so
    // "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace testsupport
