// Raw TCP for tests that talk to the installed program's portal byte by byte: what an attacker
// sends is not always HTTP an ordinary client would write.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace testsupport {

// A TCP connection to 127.0.0.1:port, or -1.
int connectTo(int port);
// Sends all of `data`; false when the connection failed first.
bool sendAll(int fd, const std::string& data);
// What the peer sends until it closes the connection or the limit passes.
std::string readAnswer(int fd, std::chrono::milliseconds limit);
// One request to the portal, as given, on a connection of its own; the whole answer.
std::string portalExchange(int port, const std::string& request);
// One plain GET to the portal on a connection of its own, with further header `fields` (each
// ending in CRLF); the whole answer.
std::string portalRequest(int port, const std::string& target, const std::string& fields = "");
// The resident set of a running process, in KiB; 0 when it cannot be read.
long residentKiB(pid_t pid);

}  // namespace testsupport
