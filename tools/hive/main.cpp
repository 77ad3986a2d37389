// The hive simulator as a program (usage in hive.hpp and `hive --help`). Exits 0 when every alert
// was published, 1 when the broker could not be reached or a publish failed, 2 on a wrong command
// line.
#include <cstdio>
#include <string_view>

#include "tools/hive/hive.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "-h" || flag == "--help") {
      std::fputs(hive::usage().c_str(), stdout);
      return 0;
    }
  }
  auto settings = hive::parseCommandLine(argc, argv);
  if (!settings.ok()) {
    std::fprintf(stderr, "hive: %s\n%s", settings.error().message.c_str(), hive::usage().c_str());
    return 2;
  }
  auto status = hive::run(*settings, [](const hive::Alert& a) {
    std::printf("%s\t%s\t%s\n", a.id.str().c_str(), a.level.c_str(), a.message.c_str());
    std::fflush(stdout);
  });
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.error().message.c_str());
    return 1;
  }
  return 0;
}
