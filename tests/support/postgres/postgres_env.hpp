// GoogleTest glue for the private PostgreSQL server: register the environment once per test
// executable, so that the server (started by the first Postgres::shared() call) is stopped at the
// end of the run, whatever the tests' outcome:
//
//   const auto* const kPostgres =
//       ::testing::AddGlobalTestEnvironment(new testsupport::PostgresEnvironment);
#pragma once

#include <gtest/gtest.h>

#include "tests/support/postgres/postgres.hpp"

namespace testsupport {

class PostgresEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { Postgres::shutdownShared(); }
};

}  // namespace testsupport
