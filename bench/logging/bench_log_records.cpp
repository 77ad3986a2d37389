// Cost of one log record: formatting (a plain ASCII record, and one whose value must be quoted
// and holds text beyond ASCII) and appending it to the log file. Prints the thread's CPU time
// (user and system) per record, which a busy machine disturbs less than the wall clock.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "internal/logging/logging.hpp"
#include "internal/logwriter/logwriter.hpp"

namespace {

double cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

template <class F>
double ns_per_call(int n, F f) {
  double start = cpu_ns();
  for (int i = 0; i < n; ++i) f(i);
  return (cpu_ns() - start) / n;
}

}  // namespace

int main() {
  const auto when = std::chrono::system_clock::now();
  std::size_t sink = 0;
  constexpr int kRecords = 200000;

  double ascii = ns_per_call(kRecords, [&](int) {
    sink += logging::format_record(
                when, logging::Level::error, "Table Manager",
                {{"sql exec", "ERROR: relation alerts_x does not exist (SQLSTATE 42P01)"}})
                .size();
  });
  double unicode = ns_per_call(kRecords, [&](int) {
    sink += logging::format_record(when, logging::Level::info, "SMS Manager",
                                   {{"reply", "Grüße aus Zürich — Störung behoben ✅ code 123456"}})
                .size();
  });

  char dir[] = "/tmp/bench-logwriter-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  const std::string path = std::string(dir) + "/alertClient.log";
  auto writer = logwriter::Writer::open(path);
  if (!writer) return 1;
  const std::string record =
      logging::format_record(when, logging::Level::info, "main", {{"initialization", "complete"}});
  double append = ns_per_call(kRecords, [&](int) { sink += writer->Write(record).count; });
  writer->Close();
  ::unlink(path.c_str());
  ::rmdir(dir);

  std::printf("log_format_ascii_record: %.0f ns\n", ascii);
  std::printf("log_format_quoted_unicode_record: %.0f ns\n", unicode);
  std::printf("log_file_append_record: %.0f ns\n", append);
  return sink == 0 ? 1 : 0;
}
