// Standard output sent to /dev/null while a QuietStdout lives: the alert store's traces would
// drown the benchmarks' figures.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace benchsupport {

struct QuietStdout {
  QuietStdout() : saved(::dup(1)) {
    std::fflush(stdout);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;
  int saved;
};

}  // namespace benchsupport
