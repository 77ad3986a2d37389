// pgbench as the baseline the benchmarks measure against: the same statements, run by PostgreSQL's
// own load generator on the test run's private server.
#pragma once

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/postgres/postgres.hpp"

namespace benchsupport {

inline std::string pgbenchPath() {
  for (const char* v : {"17", "16", "15"}) {
    std::string p = std::string("/usr/lib/postgresql/") + v + "/bin/pgbench";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "pgbench";
}

struct PgbenchRun {
  std::string db;
  std::string script;  // a pgbench script file
  int clients = 1;
  std::chrono::seconds length{2};
  std::vector<std::pair<std::string, std::string>> vars;  // -D name=value
};

// Transactions per second of `run` with prepared statements on one pgbench thread; 0, with
// pgbench's output on standard error, when it gave no figure.
inline double runPgbench(const PgbenchRun& run) {
  auto& pg = testsupport::Postgres::shared();
  std::string cmd = "PGPASSWORD='" + pg.password() + "' " + pgbenchPath() + " -h 127.0.0.1 -p " +
                    std::to_string(pg.port()) + " -U " + pg.user() + " -n -M prepared -c " +
                    std::to_string(run.clients) + " -j 1 -T " + std::to_string(run.length.count());
  for (const auto& [name, value] : run.vars) cmd += " -D " + name + "=" + value;
  cmd += " -f " + run.script + " " + run.db + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) std::abort();
  std::array<char, 512> line{};
  double tps = 0;
  std::string all;
  while (std::fgets(line.data(), static_cast<int>(line.size()), p)) {
    std::string l = line.data();
    all += l;
    if (l.rfind("tps = ", 0) == 0) tps = std::strtod(l.c_str() + 6, nullptr);
  }
  ::pclose(p);
  if (tps == 0) std::fprintf(stderr, "pgbench gave no figure:\n%s", all.c_str());
  return tps;
}

}  // namespace benchsupport
