// The portal's steps without I/O: phone numbers from the query, query and path decoding, the
// route table's answers, the login's answer body, and the console's list of regions generated
// from the portal's table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "cmd/client/portal/forms/webfiles.hpp"
#include "cmd/client/portal/regions.hpp"
#include "cmd/client/portal/routing.hpp"

namespace {

using portal::Route;

TEST(Phone, QueryToNumber) {
  struct Case {
    std::string query;
    std::string number;  // empty: no phone supplied
  };
  const std::vector<Case> cases = {
      {"phone=(555)%20123-4567", "+15551234567"},
      {"phone=(555)+123-4567", "+15551234567"},
      {"phone=7700%20900123&country=GB", "+447700900123"},
      {"phone=7700%20900123&country=gb", "+17700900123"},  // region codes are upper case
      {"phone=7700%20900123&country=ZZ", "+17700900123"},
      {"phone=7700900123&country=", "+17700900123"},
      {"phone=1715550104&country=DE", "+491715550104"},
      {"phone=+447700900123", "+1447700900123"},     // "+" decodes to a blank, removed
      {"phone=%2B447700900123", "+1+447700900123"},  // an encoded "+" stays
      {"phone=555.123.4567", "+1555.123.4567"},      // only blanks, brackets and hyphens go
      {"country=US&phone=5551234567&phone=999", "+15551234567"},  // the first value counts
      {"phone=%zz&phone=5551234567", "+15551234567"},             // a pair that fails to decode
      {"phone=1;x=2&phone=5551234567", "+15551234567"},           // semicolons spoil a pair
      {"phone=", ""},
      {"country=US", ""},
  };
  for (const auto& c : cases) {
    auto phone = portal::queryValue(c.query, "phone");
    if (c.number.empty()) {
      EXPECT_TRUE(!phone || phone->empty()) << c.query;
      continue;
    }
    ASSERT_TRUE(phone) << c.query;
    EXPECT_EQ(
        portal::normalisePhone(*phone, portal::queryValue(c.query, "country").value_or("")),
        c.number)
        << c.query;
  }
  EXPECT_EQ(portal::countryCallingCode("US"), 1);
  EXPECT_EQ(portal::countryCallingCode("AC"), 247);
  EXPECT_EQ(portal::countryCallingCode("ZW"), 263);
  EXPECT_EQ(portal::countryCallingCode(""), 0);
  EXPECT_EQ(portal::countryCallingCode("USA"), 0);
}

TEST(Paths, DecodingAndCleaning) {
  EXPECT_EQ(portal::unescapePath("/forms/register%2Ehtml"), "/forms/register.html");
  EXPECT_EQ(portal::unescapePath("/a+b"), "/a+b");
  EXPECT_EQ(portal::unescapePath("/bad%2"), std::nullopt);
  EXPECT_EQ(portal::unescapePath("/bad%g1"), std::nullopt);
  EXPECT_EQ(portal::cleanPath("/api//alerts"), "/api/alerts");
  EXPECT_EQ(portal::cleanPath("/static/../api/./auth"), "/api/auth");
  EXPECT_EQ(portal::cleanPath("/../.."), "/");
  EXPECT_EQ(portal::cleanPath("/api/alerts/"), "/api/alerts/");
  EXPECT_EQ(portal::cleanPath("/static/x/.."), "/static");
}

// The route table as the server builds it; what a standard router answers for the rest.
TEST(Routes, ExactPathsNamedSegmentStaticTailAndTheRest) {
  const std::map<std::string, std::vector<std::string>> table = {
      {"/api/entries", {"GET"}},    {"/api/submit", {"POST"}},        {"/api/auth", {"GET"}},
      {"/api/keepalive", {"POST"}}, {"/api/alerts", {"GET", "POST"}},
  };
  struct Case {
    std::string method;
    std::string path;
    Route::Kind kind;
    std::string param;  // or the Allow header for 405
  };
  using K = Route::Kind;
  const std::vector<Case> cases = {
      {"GET", "/api/alerts", K::exact, ""},
      {"POST", "/api/alerts", K::exact, ""},
      {"HEAD", "/api/entries", K::exact, ""},
      {"PUT", "/api/alerts", K::method_not_allowed, "GET, HEAD, POST"},
      {"GET", "/api/submit", K::method_not_allowed, "POST"},
      {"POST", "/api/entries", K::method_not_allowed, "GET, HEAD"},
      {"GET", "/api/alerts/", K::not_found, ""},
      {"GET", "/api", K::not_found, ""},
      {"GET", "/", K::not_found, ""},
      {"GET", "/API/alerts", K::not_found, ""},
      {"GET", "/forms/register", K::form, "register"},
      {"GET", "/forms/register.html", K::form, "register.html"},
      {"GET", "/forms/", K::not_found, ""},
      {"GET", "/forms", K::not_found, ""},
      {"GET", "/forms/a/b", K::not_found, ""},
      {"POST", "/forms/register", K::method_not_allowed, "GET, HEAD"},
      {"GET", "/static/forms/register.js", K::static_files, "forms/register.js"},
      {"GET", "/static/", K::static_files, ""},
      {"DELETE", "/static/forms/", K::method_not_allowed, "GET, HEAD"},
      {"GET", "/static", K::redirect, "/static/"},
      {"POST", "/static", K::not_found, ""},
      {"GET", "/api//alerts", K::redirect, "/api/alerts"},
      {"GET", "/static/../api/auth", K::redirect, "/api/auth"},
  };
  for (const auto& c : cases) {
    auto r = portal::matchRoute(c.method, c.path, table);
    EXPECT_EQ(r.kind, c.kind) << c.method << " " << c.path;
    EXPECT_EQ(c.kind == K::method_not_allowed ? r.allow : r.param, c.param)
        << c.method << " " << c.path;
  }
}

TEST(LoginBody, CompactInFixedOrderAndSafeInAPage) {
  EXPECT_EQ(portal::portalAuthBody("+15551234567", "0A1B2C3D4E5F6G7H", "YES"),
            R"({"phone":"+15551234567","token":"0A1B2C3D4E5F6G7H","response":"YES"})");
  EXPECT_EQ(portal::portalAuthBody("+1<a>&\"\xE2\x80\xA8\xff", "", "UNKNOWN"),
            R"({"phone":"+1\u003ca\u003e\u0026\"\u2028)"
            "\xEF\xBF\xBD"
            R"(","token":"","response":"UNKNOWN"})");
}

// The console's country selector offers exactly the regions whose numbers the portal puts
// together, each with the calling code the portal gives it: the build writes the file from the
// same table.
TEST(ConsoleRegions, GeneratedFromThePortalsTable) {
  const auto* file = portal::webfiles::staticFiles().find("console/regions.json");
  ASSERT_NE(file, nullptr);
  const auto doc = nlohmann::json::parse(file->content, nullptr, false);
  ASSERT_TRUE(doc.is_object() && doc.contains("regions") && doc["regions"].is_array())
      << file->content;
  const auto& regions = doc["regions"];
  ASSERT_EQ(regions.size(), portal::kRegions.size());
  std::set<std::string> seen;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const std::string region = regions[i].value("region", "");
    const int code = regions[i].value("code", 0);
    EXPECT_EQ(region, portal::kRegions[i].code) << i;
    EXPECT_EQ(code, portal::countryCallingCode(region)) << region;
    EXPECT_NE(code, 0) << region;
    EXPECT_TRUE(seen.insert(region).second) << region << " twice";
  }
  EXPECT_EQ(portal::countryCallingCode("DE"), 49);
  EXPECT_TRUE(seen.count("DE") == 1 && seen.count("US") == 1 && seen.count("GB") == 1);
}

}  // namespace
