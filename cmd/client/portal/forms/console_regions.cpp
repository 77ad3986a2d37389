// Writes the console's list of regions, /static/console/regions.json, from the portal's own table
// (regions.hpp), so that the country selector offers exactly the regions whose numbers the portal
// can put together. Run by the build:
//   console_regions OUT
// The file: {"regions": [{"region": "AC", "code": 247}, ...]}, one region a line, in the table's
// order; written only when its content changes.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "cmd/client/portal/regions.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: console_regions OUT\n");
    return 2;
  }
  std::string text = "{\"regions\": [\n";
  for (std::size_t i = 0; i < portal::kRegions.size(); ++i) {
    const auto& r = portal::kRegions[i];
    text += "  {\"region\": \"" + std::string(r.code) +
            "\", \"code\": " + std::to_string(r.calling) + "}" +
            (i + 1 < portal::kRegions.size() ? ",\n" : "\n");
  }
  text += "]}\n";

  const std::string out = argv[1];
  std::ifstream old(out, std::ios::binary);
  std::ostringstream had;
  had << old.rdbuf();
  if (old && had.str() == text) return 0;
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) {
    std::fprintf(stderr, "console_regions: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
