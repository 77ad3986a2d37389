/*
 * Runs a table of payloads through topics::claimedHive and compares the key it returns, covering
 * both the spellings that must agree and the payloads that must yield no key.
 */
#include "cmd/client/topics/admission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The key of an alert's payload: the hive id of its top-level object, however it is written;
// anything else shares the empty key.
TEST(ClaimedHive, TheTopLevelHiveIdInItsCanonicalForm) {
  const std::string id = "3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161";
  struct Case {
    const char* name;
    std::string payload;
    std::string key;
  };
  // The first-field payload breaks off inside its message and still gives the id, so the text
  // after the hive id need not be valid JSON. Upper case and missing hyphens both come back as
  // `id`, so one hive cannot end up under several keys.
  const std::vector<Case> cases = {
      {"an alert", R"({"id":"x","level":"E101","message":"m","hive_id":")" + id + R"("})", id},
      {"first field", R"({"hive_id":")" + id + R"(","message":"rest is not read)", id},
      {"upper case", R"({"hive_id":"3F1C2A9E-5B7D-4E21-9C3A-1D2E3F405161"})", id},
      {"without hyphens", R"({"hive_id":"3f1c2a9e5b7d4e219c3a1d2e3f405161"})", id},
      {"nested only", R"({"data":{"hive_id":")" + id + R"("}})", ""},
      {"in a message", R"({"message":"\"hive_id\":\")" + id + R"(\""})", ""},
      {"not a uuid", R"({"hive_id":"fargo"})", ""},
      {"not a text", R"({"hive_id":7})", ""},
      {"an object as its value", R"({"hive_id":{"hive_id":")" + id + R"("}})", ""},
      {"an array", R"([{"hive_id":")" + id + R"("}])", ""},
      {"not json", "not json", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(topics::claimedHive(c.payload), c.key) << c.name;
}

}  // namespace
