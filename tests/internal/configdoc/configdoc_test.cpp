#include "internal/configdoc/configdoc.hpp"

#include <gtest/gtest.h>

namespace {

using configdoc::decode;

const char* kDocument = R"({
  "RESULT": "ok",
  "alert_mqtt_client": {"name": "site", "protocol": "ssl", "address": "127.0.0.1", "port": "8883",
                         "cert": "", "USERNAME": "hive-client", "password": "pw",
                         "topics": {"alerts": "a/alerts", "Tables": "t"}, "extra": 1},
  "PG_DEFAULT_DB": {"name": "def", "type": "postgres", "addr": "127.0.0.1", "port": "5432",
                    "config": {"user": "u", "password": "p", "db": "d", "max_connections": "20",
                               "init_script": "select 1", "n": 3, "nested": [1, {"x": 2}]}},
  "pg_alerts_db": {"name": "alerts", "type": "POSTGRES", "addr": "h", "port": "x",
                   "config": {"max_connections": 20}},
  "tables": {"anything": {"chksum": "AAEC", "name": "hives", "schema": "public",
                          "columns": {"id": 0, "name": 1},
                          "data": [["a", 1, null], [true, "q\"\\n"]]}},
  "sms_client": {"sid": "AC1", "key": "SK1", "token": "t", "from_number": "+15550001111", "name": "main"},
  "auth_domains": ["x.example"],
  "unknown": {"whatever": [1, 2]}
})";

TEST(ConfigDocument, DecodesEveryRecordWithCaseInsensitiveKeys) {
  auto doc = decode(kDocument);
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  EXPECT_EQ(doc->Result, "ok");
  EXPECT_EQ(doc->AlertClient.User, "hive-client");
  EXPECT_EQ(doc->AlertClient.Port, "8883");
  EXPECT_EQ(doc->AlertClient.Topics.at("alerts"), "a/alerts");
  EXPECT_EQ(doc->AlertClient.Topics.count("tables"), 0u) << "topic keys are matched exactly";
  EXPECT_EQ(doc->DefaultDB.Name, "def");
  EXPECT_EQ(doc->DefaultDB.Config.at("max_connections"), "20");
  EXPECT_TRUE(doc->DefaultDB.Config.at("n").is_number_float()) << "free-map numbers are doubles";
  EXPECT_TRUE(doc->DefaultDB.Config.at("nested")[1]["x"].is_number_float());
  EXPECT_TRUE(doc->AlertsDB.Config.at("max_connections").is_number_float());
  EXPECT_EQ(doc->AlertsDB.Port, "x");
  ASSERT_EQ(doc->Tables.size(), 1u);
  const auto& t = doc->Tables.at("anything");
  EXPECT_EQ(t.Name, "hives");
  EXPECT_EQ(t.Chksum, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(t.Columns.at("name"), 1);
  ASSERT_EQ(t.Data.size(), 2u);
  EXPECT_TRUE(t.Data[0][1].is_number_float());
  EXPECT_TRUE(t.Data[0][2].is_null());
  EXPECT_EQ(t.Data[1][1], "q\"\\n");
  EXPECT_EQ(doc->SMS.FromNumber, "+15550001111");
  EXPECT_EQ(doc->AuthDomains, std::vector<std::string>{"x.example"});
}

TEST(ConfigDocument, AWrongTypeAnywhereFailsTheWholeDocument) {
  const char* cases[] = {
      R"({"alert_mqtt_client": {"port": 1883}})",
      R"({"pg_default_db": {"port": 5432}})",
      R"({"pg_default_db": {"config": []}})",
      R"({"alert_mqtt_client": {"topics": {"alerts": 1}}})",
      R"({"result": 1})",
      R"({"auth_domains": "x"})",
      R"({"tables": {"t": {"columns": {"a": "0"}}}})",
      R"({"tables": {"t": {"data": [1]}}})",
      R"({"tables": {"t": {"chksum": "%%%%"}}})",
      R"({"sms_client": {"sid": false}})",
      R"({"tables": []})",
      R"([])",
      R"({"result": )",
  };
  for (const char* c : cases) {
    auto doc = decode(c);
    EXPECT_FALSE(doc.ok()) << c;
  }
}

TEST(ConfigDocument, BrokenDocumentKeepsItsSecretsOutOfTheError) {
  auto doc = decode("{\"pg_alerts_db\": {\"password\": \"hunter2-s3cr3t\x01\"}}");
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().message.find("s3cr3t"), std::string::npos) << doc.error().message;
}

TEST(ConfigDocument, MissingKeysAndNullsLeaveFieldsEmpty) {
  auto doc = decode(R"({"alert_mqtt_client": null, "pg_default_db": {"name": null}})");
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  EXPECT_TRUE(doc->AlertClient.Topics.empty());
  EXPECT_TRUE(doc->DefaultDB.Name.empty());
  EXPECT_TRUE(doc->Tables.empty());
}

TEST(ConfigDocument, ErrorNamesTheField) {
  auto doc = decode(R"({"alert_mqtt_client": {"port": 1883}})");
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().message,
            "json: cannot unmarshal number into field alert_mqtt_client.port of type string");
}

}  // namespace
