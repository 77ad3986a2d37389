// The configuration document: the body of the authorization server's answer to the challenge.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/config.hpp"
#include "internal/errors/errors.hpp"
#include "internal/mq/config.hpp"
#include "internal/smsgw/account.hpp"
#include "internal/tablesync/table.hpp"

namespace configdoc {

struct Document {
  std::string Result;                              // "result": decoded, not used
  mq::ClientConfig AlertClient;           // "alert_mqtt_client"
  db::DBConfig DefaultDB;                   // "pg_default_db"
  db::DBConfig AlertsDB;                    // "pg_alerts_db"
  std::map<std::string, tablesync::Table> Tables;  // "tables": keys unused, each record named
  smsgw::Account SMS;                         // "sms_client"
  std::vector<std::string> AuthDomains;            // "auth_domains": decoded, not used
};

// Decodes the document from JSON text. Any value of the wrong JSON type anywhere fails the whole
// document; the error is the decoder's, without prefix.
errors::Result<Document> decode(std::string_view body);

}  // namespace configdoc
