#include "tests/support/installed/installed.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/postgres/postgres.hpp"

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The broker is constructed on the first call and lives until the process exits, so an executable
// that never asks for it never creates one.
Mosquitto& broker() {
  static Mosquitto b;
  return b;
}

std::string builtProgram() { return ALERT_CLIENT_BINARY; }

// Rereads the whole file every 50 ms, so text logged before the call counts too. A limit of zero
// gives false without reading the file.
bool waitForLog(const std::string& path, const std::string& text, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (readFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

namespace {

nlohmann::json dbRecord(const db::DBConfig& c) {
  // Starting from an explicit object makes an empty Config come out as {} rather than null.
  nlohmann::json config = nlohmann::json::object();
  for (const auto& [k, v] : c.Config) config[k] = v;
  return {{"name", c.Name}, {"type", c.Type}, {"addr", c.Addr}, {"port", c.Port}, {"config", config}};
}

}  // namespace

nlohmann::json siteDocument(std::string* alertsDb, int brokerPort) {
  auto& pg = Postgres::shared();
  // Each call takes a new alerts database, so two documents don't share alerts; a test that wants
  // to query its own must pass alertsDb to learn the name.
  const auto db = pg.freshAlertsDb();
  if (alertsDb != nullptr) *alertsDb = db;
  return {
      {"result", "ok"},
      {"alert_mqtt_client",
       {{"name", "site"},
        {"protocol", "tcp"},
        {"address", Mosquitto::host()},
        {"port", std::to_string(brokerPort != 0 ? brokerPort : broker().port())},
        {"username", "site"},
        {"password", "pw"},
        {"topics",
         {{"alerts", "site/alerts"},
          {"tables", "site/tables"},
          {"sms_reply", "site/sms/reply"},
          {"sms_update", "site/sms/update"},
          {"db_update", "site/db/update"}}}}},
      {"pg_default_db", dbRecord(pg.config("default", Postgres::kDefaultDb,
                                           {{"init_script", Postgres::script("default_init.sql")}}))},
      {"pg_alerts_db", dbRecord(pg.config("alerts", db,
                                          {{"init_script", Postgres::script("alerts_init.sql")}}))},
      {"sms_client",
       {{"sid", "ACsite"}, {"key", "SKsite"}, {"token", "sms-token-s3cr3t"}, {"from_number", "+15550001000"},
        {"name", "site"}}},
  };
}

void publishOn(const std::string& topic, const std::string& payload) {
  ProcessOptions publish;
  publish.program = "/usr/bin/mosquitto_pub";
  publish.args = {"-h", Mosquitto::host(), "-p", std::to_string(broker().port()), "-q", "1",
                  "-t", topic, "-m", payload};
  // A failed assertion returns from this function alone: the test is marked failed, but its caller
  // carries on.
  ASSERT_EQ(runToEnd(publish, 30s), 0);
}

void publishDbUpdate(const std::string& script) { publishOn("site/db/update", script); }

std::string alertPayload(const std::string& id, const std::string& level, const std::string& message,
                         const std::string& hive) {
  return nlohmann::json{{"id", id},
                        {"level", level},
                        {"message", message},
                        {"time", "2024-03-07T20:30:00Z"},
                        {"hive_id", hive}}
      .dump();
}

bool hearsAlerts(const std::function<std::string()>& log) {
  const std::string dropped = "handleAlert ReconfigureAlert";
  // Records of earlier probes stay in the log, so a new one shows as a higher count, not as mere
  // presence of the text.
  const auto count = [&] {
    const auto text = log();
    std::size_t n = 0;
    for (auto at = text.find(dropped); at != std::string::npos; at = text.find(dropped, at + 1)) ++n;
    return n;
  };
  // A probe sent before the program has subscribed may never reach it, hence a new one each round.
  // A round polls 20 times at 50 ms, about 1 s, so 45 rounds take about 45 s plus the publishing
  // time.
  for (int i = 0; i < 45; ++i) {
    const auto before = count();
    publishOn("site/alerts", alertPayload("e0000000-0000-4000-8000-000000000001", "X999", "probe",
                                          "3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161"));
    for (int j = 0; j < 20; ++j) {
      if (count() > before) return true;
      std::this_thread::sleep_for(50ms);
    }
  }
  return false;
}

std::string ackOf(const std::string& db, const std::string& id) {
  const auto rows = Postgres::shared().query(
      db, "SELECT ack::text, ack_user::text, comments FROM protected.alerts WHERE id = '" + id + "'");
  if (rows.empty()) return "no row";
  std::string out;
  // A null becomes "-", so the fields keep their positions: "true", null, "ok" gives "true/-/ok".
  for (const auto& v : rows[0]) out += (out.empty() ? "" : "/") + v.value_or("-");
  return out;
}

void Installed::SetUp() {
  dir_ = makeTempDir("alert-client");
  fs::copy_file(builtProgram(), dir_ + "/alert-client");
}

void Installed::TearDown() {
  // work_ stays empty in a test that never called options().
  if (!work_.empty()) removeTree(work_);
  removeTree(dir_);
}

ProcessOptions Installed::options(std::vector<std::string> args) {
  ProcessOptions o;
  o.program = dir_ + "/alert-client";
  o.args = std::move(args);
  // The working directory differs from the install folder, while logPath() looks under the latter;
  // a log written relative to the working directory would not be found.
  o.cwd = work_ = makeTempDir("alert-client-cwd");
  o.stdout_path = dir_ + "/stdout.txt";
  o.stderr_path = dir_ + "/stderr.txt";
  // Nothing listens there: a test that gets this far must not reach any real server.
  o.env["ALERT_CLIENT_AUTH_URL"] = "https://127.0.0.1:9/server";
  // The portal on a free loopback port, so that runs side by side never share one.
  o.env["ALERT_CLIENT_PORTAL_ADDR"] = "127.0.0.1:0";
  // No operations listener unless a test asks for one: the portal is then the program's one
  // listening socket, which tests that find its port by the process rely on.
  o.env["ALERT_CLIENT_METRICS_ADDR"] = "";
  return o;
}

std::string Installed::log() const { return readFile(logPath()); }

// Failures are reported without ending the test, so the caller must check for null before passing
// the server to siteOptions.
std::unique_ptr<authserver::Server> Installed::startAuthServer(const nlohmann::json& document) {
  authserver::Options so;
  so.ca_out = dir_ + "/ca.pem";
  auto server = authserver::Server::start(so);
  if (!server.ok()) {
    ADD_FAILURE() << server.error().message;
    return nullptr;
  }
  (*server)->setDocument(document.dump());
  // ssh-keygen does not create missing parent folders, so this must come first.
  fs::create_directories(dir_ + "/keys");
  ProcessOptions keygen;
  keygen.program = "/usr/bin/ssh-keygen";
  keygen.args = {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", dir_ + "/keys/client"};
  // The public key is read only once ssh-keygen has exited with 0.
  if (runToEnd(keygen, 30s) != 0 ||
      !(*server)->authorize(readFile(dir_ + "/keys/client.pub")).ok()) {
    ADD_FAILURE() << "client key";
    return nullptr;
  }
  return std::move(*server);
}
ProcessOptions Installed::siteOptions(const authserver::Server& server) {
  auto o = options();
  o.env["ALERT_CLIENT_AUTH_URL"] = server.baseURL();
  // A later call in the same test reuses the running gateway, so texts already sent stay visible
  // to sentTo. If the start fails, the options come back without the SMS address and CA file, and
  // gateway_ stays null.
  if (!gateway_) {
    smsgateway::Options go;
    go.ca_out = dir_ + "/sms-ca.pem";
    auto g = smsgateway::Server::start(go);
    if (!g.ok()) {
      ADD_FAILURE() << g.error().message;
      return o;
    }
    gateway_ = std::move(*g);
    gateway_->setAccounts({{"ACsite", "SKsite", kSmsToken, {{"PNsite", kSiteNumber, "in-use"}}}});
  }
  o.env["ALERT_CLIENT_SMS_URL"] = gateway_->baseURL();
  const std::string cas = dir_ + "/trusted.pem";
  {
    // The inner block closes the stream, so both authorities are written out before the path is
    // handed on.
    std::ofstream out(cas);
    out << readFile(server.caFile()) << readFile(gateway_->caFile());
  }
  o.env["ALERT_CLIENT_CA_FILE"] = cas;
  return o;
}

// Needs a gateway already started by siteOptions, as gateway_ is dereferenced unchecked.
std::vector<smsgateway::Message> Installed::sentTo(const std::string& phone) const {
  std::vector<smsgateway::Message> out;
  for (auto& m : gateway_->messages()) {
    if (m.direction == "outbound-api" && m.to == phone) out.push_back(std::move(m));
  }
  return out;
}

std::string Installed::codeSentTo(const std::string& phone, const std::string& marker,
                                  std::chrono::seconds limit) const {
  const std::string ask = "Please respond with ";
  // The search starts at the first text, so repeated calls with the same marker return the same
  // code. Requiring both strings in the body guarantees that the find below succeeds.
  const auto page = nextTo(
      phone, 0,
      [&](const std::string& body) {
        return body.find(marker) != std::string::npos && body.find(ask) != std::string::npos;
      },
      limit);
  if (!page) return "";
  // Takes the six characters after the phrase, which is 20 long: found at position 30, the code is
  // read from 50 to 55.
  return page->body.substr(page->body.find(ask) + ask.size(), 6);
}

}  // namespace testsupport
