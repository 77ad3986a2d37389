// Stand-ins for a broker that is slow or silent, on a free loopback port of 127.0.0.1.
//
// A TcpProxy forwards every connection made to its port() to 127.0.0.1:upstream, byte for byte in
// both directions, except that the upstream's first answer on the first connection is held back
// for `holdFirstAnswer` (a broker that completes the connection late). With upstream 0 it is a
// silent peer: it accepts connections and reads what they send, and never answers (a broker that
// never completes the connection).
//
// A proxy can also stand for a peer that goes away: cut() drops every forwarded connection and
// refuses new ones (accepted, then closed at once) until restore(); cutOn(needle) cuts the moment
// a client sends bytes holding the needle (a database that fails during one particular statement),
// stallOn(needle) stalls then (a database that stops answering in the middle of one).
// stall() stands for a peer that stops answering without going away (a server cut off from its
// client by the network): every connection, forwarded or made meanwhile, stays open, but no byte
// moves in either direction until unstall(); what was sent meanwhile waits in the sockets and is
// forwarded then. A cut() while stalled closes the connections, so that the upstream sees its
// client go and ends the session.
//
// Each connection is served by a thread of its own; the destructor closes the listener and every
// connection and joins the threads. Construction throws std::runtime_error when it cannot listen.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TcpProxy {
 public:
  explicit TcpProxy(int upstream, std::chrono::milliseconds holdFirstAnswer = {});
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // Connections accepted so far.
  [[nodiscard]] int accepted() const { return accepted_.load(); }

  // Drops every connection within a few milliseconds, and refuses new ones, until restore().
  void cut() { cut_ = true; }
  void restore() { cut_ = false; }
  [[nodiscard]] bool isCut() const { return cut_.load(); }
  // Cuts, as cut() does, when a client next sends bytes holding `needle` (those bytes are not
  // forwarded); once. The needle must arrive within one read of the client's data.
  void cutOn(std::string needle);
  // Stalls, as stall() does, when a client next sends bytes holding `needle` (those bytes are
  // forwarded, their answer waits); once. The needle must arrive within one read.
  void stallOn(std::string needle);
  // Holds every byte of every connection where it is until unstall(); connections stay open.
  void stall() { stalled_ = true; }
  void unstall() { stalled_ = false; }
  [[nodiscard]] bool isStalled() const { return stalled_.load(); }

 private:
  void acceptLoop();
  void serve(int client, bool first);

  int upstream_;
  std::chrono::milliseconds hold_;
  int listenFd_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};  // readable once the proxy stops
  std::atomic<int> accepted_{0};
  std::atomic<bool> cut_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> armed_{false};
  std::mutex needleMu_;  // guards needle_ and stallOnNeedle_
  std::string needle_;
  bool stallOnNeedle_ = false;  // the needle stalls rather than cuts
  std::mutex mu_;  // guards threads_
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace testsupport
