#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "internal/mq/mq.hpp"
#include "tests/support/mosquitto/mosquitto.hpp"

namespace mq {
namespace {

TEST(BrokerURL, PortIsAppendedOnlyWhenGiven) {
  EXPECT_EQ(brokerURL("tcp", "127.0.0.1", ""), "tcp://127.0.0.1");
  EXPECT_EQ(brokerURL("ssl", "broker.local", "8883"), "ssl://broker.local:8883");
}

TEST(TopicMatches, FilterCases) {
  struct Case {
    const char* filter;
    const char* topic;
    bool match;
  } cases[] = {
      {"a/b", "a/b", true},       {"a/b", "a/c", false},     {"a/b", "a/b/c", false},
      {"a/b/c", "a/b", false},    {"a/+", "a/b", true},      {"a/+", "a/b/c", false},
      {"a/+", "a", false},        {"+/b", "/b", true},       {"a/#", "a", true},
      {"a/#", "a/b/c", true},     {"#", "a/b", true},        {"a/+/c", "a//c", true},
      {"#", "$SYS/x", false},     {"+/x", "$SYS/x", false},  {"$SYS/#", "$SYS/x", true},
      {"alerts", "alerts", true}, {"alerts", "alertsX", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(topicMatches(c.filter, c.topic), c.match) << c.filter << " vs " << c.topic;
  }
}

TEST(ClientID, UserNameUnderscoreAndFiveRandomCharacters) {
  const std::string base = "hive-user_";
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = Broker::getClientID("hive-user");
    const bool form = id.size() == base.size() + 5 && id.starts_with(base) &&
                      std::all_of(id.begin() + static_cast<long>(base.size()), id.end(),
                                  [](unsigned char c) { return std::isalnum(c) != 0; });
    EXPECT_TRUE(form) << id;
    seen.insert(id);
  }
  EXPECT_GT(seen.size(), 190u) << "a new id on every call";
}

TEST(TrustedRoots, KeepsCertificatesThatParseAndSkipsTheRest) {
  testsupport::Mosquitto m;  // for two real CA certificates
  const std::string junk =
      "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  const std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  EXPECT_EQ(trustedRootsPEM(""), "");
  EXPECT_EQ(trustedRootsPEM(junk + key), "");
  const auto one = trustedRootsPEM(m.ca_pem());
  EXPECT_EQ(one, m.ca_pem());
  const auto both = trustedRootsPEM(junk + m.ca_pem() + key + m.foreign_ca_pem());
  EXPECT_EQ(both, m.ca_pem() + m.foreign_ca_pem());
}

TEST(EscapePathSegment, NameStaysOneSegment) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"alice", "alice"},       {"a b", "a%20b"},         {"a/b", "a%2Fb"},
      {"../admin", "..%2Fadmin"}, {"..", "%2E%2E"},       {"x?y#z", "x%3Fy%23z"},
      {"user@site", "user@site"}, {"100%", "100%25"},      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapePathSegment(c.in), c.out) << c.in;
}

TEST(GetContent, Classification) {
  struct Case {
    long status;
    std::optional<std::string> contentType;
    std::optional<RespError> want;
  } cases[] = {
      {200, "application/json", std::nullopt},
      {201, "Application/JSON; charset=utf-8", std::nullopt},
      {200, std::nullopt, RespError{"Content", "no Content-Type header"}},
      {204, "", RespError{"Content", "response parse Content-Type: mime: no media type"}},
      {200, "json", RespError{"Content", "response parse Content-Type: mime: expected slash after first token"}},
      {200, "application/json; charset", RespError{"Content", "response parse Content-Type: mime: invalid media parameter"}},
      {200, "text/plain; charset=utf-8", RespError{"Content", "media type error: expected application/json, received text/plain"}},
      {404, "application/json", RespError{"Client", "404 Not Found"}},
      {503, std::nullopt, RespError{"Server", "503 Service Unavailable"}},
      {302, std::nullopt, RespError{"Other", "302 Found"}},
  };
  const std::map<long, std::string> reason = {{404, "404 Not Found"},
                                              {503, "503 Service Unavailable"},
                                              {302, "302 Found"}};
  for (const auto& c : cases) {
    HttpResponse r;
    r.status = c.status;
    r.statusText = reason.contains(c.status) ? reason.at(c.status) : std::to_string(c.status);
    r.contentType = c.contentType;
    auto got = getContent(r);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.status << " " << c.contentType.value_or("-");
    if (got) {
      EXPECT_EQ(got->Type, c.want->Type);
      EXPECT_EQ(got->Err, c.want->Err);
    }
  }
}

}  // namespace
}  // namespace mq
