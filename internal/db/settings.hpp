// The timing and sizing of a database handle.
#pragma once

#include <chrono>
#include <cstddef>

namespace db {

// Timing and sizing of a handle; tests shorten the waits.
struct Settings {
  int connect_attempts = 10;
  std::chrono::milliseconds attempt_timeout{5000};  // bound of one connection test
  std::chrono::milliseconds retry_wait{1000};       // pause after a failed connection test
  std::chrono::milliseconds dial_timeout{10000};    // bound of opening one pooled connection
  // How long a cancelled statement may take to end on the server before its connection is dropped.
  std::chrono::milliseconds cancel_timeout{5000};
  std::size_t result_stream_capacity = 10;
  // Prepared statements kept per connection (texts run with arguments); 0 disables the cache.
  std::size_t statement_cache = 64;
};

}  // namespace db
