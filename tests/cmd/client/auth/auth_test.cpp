/*
 * Drives the client's key-based login (AuthInit, AuthConnect, Disconnect) against a local
 * authorization server and checks the returned errors, the log records and the requests that
 * arrived. The Handshake fixture starts a server for each test, points the client's settings at
 * that server's CA file and collects the log in Records. A test authorizes a public key, makes a
 * client, may script a deviating answer, and then connects; a key must be authorized before
 * AuthConnect, and a script set before the step it alters. Coroutines are driven by run, which
 * blocks until they end. The closing tests check the URL setting and the status wording without
 * any server.
 */
#include "cmd/client/auth/auth.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>

#include "internal/base64/base64.hpp"
#include "tests/support/keygen/keygen.hpp"
#include "tools/authserver/authserver.hpp"

namespace {

using auth::AuthClient;
using authserver::Scripted;
using authserver::Step;
using Document = configdoc::Document;

// Collects the log records.
class Records : public logging::Sink {
 public:
  // Stores a copy, since the view need not outlive the call. The lock lets records arrive on one
  // thread while a test reads them on another.
  void write(std::string_view record) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(record);
  }
  // Returns a copy taken under the lock, so callers can walk it while new records arrive.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // How many records hold `text`.
  int count(std::string_view text) const {
    int n = 0;
    // Counts records, not occurrences: a record holding the text twice adds one. It goes through
    // lines() and must not take mu_ itself, because locking a std::mutex twice on one thread is
    // undefined.
    for (const auto& l : lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Runs a coroutine to its end on a private event loop and returns its result.
template <class T>
T run(task::Task<T> t) {
  boost::asio::io_context ctx;
  // Optional, so that T needs no default constructor; the coroutine fills it before the loop runs
  // out of work.
  std::optional<T> out;
  // The lambda captures t and out by reference. Both live in this frame, which is not left before
  // ctx.run() has finished with the coroutine.
  boost::asio::co_spawn(
      ctx, [&]() -> task::Task<> { out.emplace(co_await std::move(t)); },
      [](std::exception_ptr e) {
        // Rethrowing from the completion handler lets the exception leave ctx.run(), so a throwing
        // coroutine never reaches the read of an empty out.
        if (e) std::rethrow_exception(e);
      });
  ctx.run();
  return std::move(*out);
}

// Overload for tasks without a result, such as Disconnect; exceptions reach the caller the same
// way.
void run(task::Task<void> t) {
  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, std::move(t), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
}

// The text of a record's level, message and one attribute, quoted as the log writes them.
std::string record(std::string_view level, std::string_view msg, std::string_view key, std::string_view value) {
  // For example INFO, "Server Response:", "Success:" and "200 OK" give level=INFO msg="Server
  // Response:" Success:="200 OK". There is no time and no line end, so the text is meant to be
  // searched for inside a whole record.
  std::string out = "level=" + std::string(level) + " msg=";
  logging::append_text(out, msg);
  out += ' ';
  logging::append_text(out, key);
  out += '=';
  logging::append_text(out, value);
  return out;
}

// Cuts a public key line after its second field: "ssh-ed25519 AAAA me@host" becomes "ssh-ed25519
// AAAA". The search for the end starts just behind the first space and stops at a space or line
// feed; with neither, the rest of the line is kept.
std::string typeAndKey(const std::string& line) {
  auto second = line.find(' ');
  return line.substr(0, line.find_first_of(" \n", second + 1));
}

// The document handed out after a successful handshake. The password doubles as a marker that the
// log is searched for.
const char* kDocument = R"({"result":"ok","alert_mqtt_client":{"name":"site-broker","port":"8883"},
  "pg_alerts_db":{"name":"alerts","type":"postgres","config":{"password":"secret-pw"}}})";

class Handshake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Runs once per suite, so the tests of a suite share one generated ed25519 key. EveryKeyType
    // is a suite of its own and inherits this, which is why teardown resets the pointer after
    // deleting the folder.
    keys_ = new testsupport::TempDir();
    ed25519_ = testsupport::makeKey(keys_->path(), "ed25519", {"-t", "ed25519"});
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  void SetUp() override { startServer(); }

  // Kept apart from SetUp so that a test can start a fresh server for each of its cases. It
  // returns void because ASSERT_TRUE needs that.
  void startServer() {
    authserver::Options o;
    o.ca_out = (dir_.path() / "ca.pem").string();
    auto s = authserver::Server::start(o);
    ASSERT_TRUE(s.ok()) << s.error().message;
    server_ = std::move(*s);
    server_->setDocument(kDocument);
    // Without this CA file the client rejects the server's certificate, as the end of
    // InitFailuresNameTheirStep shows with default settings.
    settings_.http.ca_file = server_->caFile();
    settings_.http.timeout = std::chrono::seconds(20);  // generous under sanitizers
  }

  // Takes the private key's path and registers the public half stored beside it with ".pub" added.
  // A key left out is answered with 403 when AuthConnect opens the session.
  void authorize(const std::filesystem::path& key) {
    auto st = server_->authorize(testsupport::readFile(key.string() + ".pub"));
    ASSERT_TRUE(st.ok()) << st.error().message;
  }

  errors::Result<AuthClient> init(const std::filesystem::path& key) {
    // The temporaries passed here live until the end of the full expression, and run returns only
    // after the task has ended, so they outlast the coroutine.
    return run(auth::AuthInit(key.string(), server_->baseURL(), logger_, settings_));
  }

  // The paths the server saw, in order.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server_->requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  static inline testsupport::TempDir* keys_ = nullptr;
  static inline std::filesystem::path ed25519_;
  testsupport::TempDir dir_;
  std::unique_ptr<authserver::Server> server_;
  std::shared_ptr<Records> records_ = std::make_shared<Records>();
  // Members are initialized in declaration order, so records_ must stay declared above logger_.
  logging::Logger logger_{records_};
  auth::Settings settings_;
};

struct KeyCase {
  const char* name;
  std::vector<std::string> args;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class EveryKeyType : public Handshake, public ::testing::WithParamInterface<KeyCase> {};

// Follows one client through its whole life for each key type: reach, open, answer the challenge,
// disconnect. The log counts grow with each step, so their expected values depend on this order.
TEST_P(EveryKeyType, CompletesTheHandshakeAndDisconnects) {
  auto key = testsupport::makeKey(dir_.path(), "client", GetParam().args);
  authorize(key);

  auto client = init(key);
  ASSERT_TRUE(client.ok()) << client.error().message;
  // AuthInit logs its reachability answer as "Server Response:", while the later steps use "Server
  // auth Response:"; the two are therefore counted separately.
  EXPECT_EQ(records_->count(record("INFO", "Server Response:", "Success:", "200 OK")), 1);
  auto sent = base64::decode(client->b64PubKey());
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, typeAndKey(testsupport::readFile(key.string() + ".pub")))
      << "the authorized-keys form without comment or line feed";
  // No session exists yet; the open step inside AuthConnect brings it.
  EXPECT_EQ(client->sessionID(), "");

  auto doc = run(client->AuthConnect());
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  EXPECT_EQ(doc->Result, "ok");
  EXPECT_EQ(doc->AlertClient.Name, "site-broker");
  EXPECT_EQ(doc->AlertsDB.Config.at("password"), "secret-pw");
  // One record for the open step and one for the challenge step.
  EXPECT_EQ(records_->count(record("INFO", "Server auth Response:", "Success:", "200 OK")), 2);
  for (const auto& line : records_->lines()) {
    EXPECT_EQ(line.find("secret-pw"), std::string::npos) << "the document never reaches the log";
  }

  // Index 0 is the reachability GET from AuthInit, 1 the open request with the key, 2 the signed
  // challenge.
  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].body, R"({"key":")" + client->b64PubKey() + R"("})");
  EXPECT_EQ(seen[1].content_type, "application/json");
  // rfind with position 0 matches only at the start. The signature itself is not compared, just
  // the text before it and the session id that follows it.
  EXPECT_EQ(seen[2].body.rfind(R"({"signed":")", 0), 0u) << seen[2].body;
  EXPECT_NE(seen[2].body.find(R"(","session-id":")" + client->sessionID() + R"("})"), std::string::npos)
      << seen[2].body;
  EXPECT_EQ(seen[2].content_type, "application/json");

  // Capturing must begin before Disconnect, which prints its line to standard output.
  testing::internal::CaptureStdout();
  run(client->Disconnect());
  std::string out = testing::internal::GetCapturedStdout();
  std::string url = server_->baseURL() + "/disconnect/" + client->sessionID();
  EXPECT_EQ(out, "Sending disconnect to " + url + "\n");
  EXPECT_EQ(server_->disconnects(), std::vector<std::string>{client->sessionID()});
  auto after = server_->requests();
  ASSERT_EQ(after.size(), 4u) << "exactly one disconnect request";
  // The base URL already ends in /server, so the path the server sees begins with it.
  EXPECT_EQ(after[3].method + " " + after[3].target, "POST /server/disconnect/" + client->sessionID());
  EXPECT_EQ(after[3].body, "");
  EXPECT_EQ(after[3].content_type, "application/json");
  // The disconnect answer adds the third record to those of open and challenge.
  EXPECT_EQ(records_->count(record("INFO", "Server auth Response:", "Success:", "200 OK")), 3);
}

// The last argument names each instance after its case, as in
// Keys/EveryKeyType.CompletesTheHandshakeAndDisconnects/p256. The names must be unique and may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Keys, EveryKeyType,
                         ::testing::Values(KeyCase{"ed25519", {"-t", "ed25519"}},
                                           KeyCase{"p256", {"-t", "ecdsa", "-b", "256"}},
                                           KeyCase{"p384", {"-t", "ecdsa", "-b", "384"}},
                                           KeyCase{"p521", {"-t", "ecdsa", "-b", "521"}},
                                           KeyCase{"rsa", {"-t", "rsa", "-b", "2048"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Handshake, InitFailuresNameTheirStep) {
  // An RSA key in the "-m PEM" format is refused, although an RSA key made without that option
  // passes in EveryKeyType.
  auto pem = testsupport::makeKey(dir_.path(), "pem", {"-t", "rsa", "-b", "2048", "-m", "PEM"});
  auto locked = testsupport::makeKey(dir_.path(), "locked", {"-t", "ed25519"}, "pass phrase");
  auto directory = dir_.path() / "a-directory";
  std::filesystem::create_directory(directory);
  struct Case {
    std::string key;
    std::string url;
    std::string error;  // the whole text, or its start when it ends in "*"
  };
  const std::string missing = (dir_.path() / "absent").string();
  // The rows follow AuthInit's own order: stat, read, decode, parse, form the request, connect.
  // The last row leaves the end of its message open, as that part is the connection error's own
  // text.
  const Case cases[] = {
      {missing, server_->baseURL(), "auth init private key (stat " + missing + ": No such file or directory)"},
      {directory.string(), server_->baseURL(),
       "auth init priv key file read: read " + directory.string() + ": Is a directory"},
      {pem.string(), server_->baseURL(), "auth init unable to decode PEM block"},
      {locked.string(), server_->baseURL(),
       "auth init parse private key: ssh: this private key is passphrase protected"},
      {ed25519_.string(), "https://bad host/server", "auth init unable to form test request"},
      {ed25519_.string(), "https://127.0.0.1:1/server", "auth init test connect failed: Get \"https://127.0.0.1:1/server\": *"},
  };
  for (const auto& c : cases) {
    auto client = run(auth::AuthInit(c.key, c.url, logger_, settings_));
    ASSERT_FALSE(client.ok()) << c.key;
    if (c.error.back() == '*') {
      EXPECT_EQ(client.error().message.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << client.error().message;
    } else {
      EXPECT_EQ(client.error().message, c.error);
    }
  }
  // The first four cases stop at the key, and the last two name other addresses, so this server
  // must have seen nothing.
  EXPECT_TRUE(server_->requests().empty()) << "no request before the key is usable";

  // The server's certificate is trusted only through the extra roots.
  auto untrusted = run(auth::AuthInit(ed25519_.string(), server_->baseURL(), logger_));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().message.rfind("auth init test connect failed: ", 0), 0u);
}

// A 404 to the first GET is logged as a client error, yet AuthInit succeeds and the handshake
// still delivers the document. Only a failed connection stops AuthInit at this step.
TEST_F(Handshake, ReachabilityStatusIsLoggedAndDecidesNothing) {
  authorize(ed25519_);
  Scripted notFound;
  notFound.step = Step::reach;
  notFound.status = 404;
  server_->script(notFound);
  auto client = init(ed25519_);
  ASSERT_TRUE(client.ok()) << client.error().message;
  EXPECT_EQ(records_->count(record("INFO", "Server Response:", "Client error:", "404 Not Found")), 1)
      << testing::PrintToString(records_->lines());
  auto doc = run(client->AuthConnect());
  EXPECT_TRUE(doc.ok()) << doc.error().message;
}

// Each case scripts one deviating answer and expects AuthConnect's error and one status record.
TEST_F(Handshake, ConnectFailuresCarryTheirStepAndStatus) {
  struct Case {
    const char* name;
    Scripted answer;
    bool authorized;
    std::string error;   // whole text, or its start when it ends in "*"
    std::string status;  // a record text expected once; empty: none besides the success ones
  };
  auto script = [](Step step, int status) {
    Scripted s;
    s.step = step;
    s.status = status;
    return s;
  };
  // Alters only the Content-Type of one step's answer; omit leaves the header out altogether.
  auto typed = [](Step step, std::optional<std::string> type, bool omit = false) {
    Scripted s;
    s.step = step;
    s.content_type = std::move(type);
    s.omit_content_type = omit;
    return s;
  };
  Scripted badChallenge;
  badChallenge.bad_challenge = true;
  Scripted notJSON;
  notJSON.body = "{not json";
  // In the first row Step::disconnect with status 0 marks that nothing is scripted: the 403 comes
  // from the server itself, because the key is not authorized.
  const Case cases[] = {
      {"unknown key", script(Step::disconnect, 0), false, "auth connect: auth open server response: 403",
       record("INFO", "Server auth Response:", "Client error:", "403 Forbidden")},
      {"302 without Location", script(Step::open, 302), true, "auth connect: auth open server response: 302",
       record("INFO", "Server auth Response:", "Other response:", "302 Found")},
      {"server error", script(Step::open, 500), true, "auth connect: auth open server response: 500",
       record("INFO", "Server auth Response:", "Server error:", "500 Internal Server Error")},
      {"text/plain", typed(Step::open, "text/plain"), true,
       "auth connect: auth open response media type error: expected application/json, received text/plain", ""},
      {"no Content-Type", typed(Step::open, std::nullopt, true), true,
       "auth connect: auth open response: no Content-Type header", ""},
      {"unparsable Content-Type", typed(Step::open, "application/json; charset"), true,
       "auth connect: auth open response parse Content-Type: mime: invalid media parameter", ""},
      {"body not JSON", notJSON, true, "auth connect: auth open body json unmarshal: *", ""},
      {"bad challenge", badChallenge, true,
       "auth connect: authChallenge challenge base64 decode: illegal base64 data at input byte 0", ""},
      {"challenge refused", script(Step::challenge, 503), true, "auth connect: auth challenge server response: 503",
       record("INFO", "Server auth Response:", "Server error:", "503 Service Unavailable")},
      {"challenge text/html", typed(Step::challenge, "text/html; charset=utf-8"), true,
       "auth connect: auth challenge response media type error: expected application/json, received text/html", ""},
      {"challenge without Content-Type", typed(Step::challenge, std::nullopt, true), true,
       "auth connect: auth challenge response: no Content-Type header", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new server and an empty record list, so neither a leftover script nor
    // earlier records can affect its counts.
    server_.reset();
    records_ = std::make_shared<Records>();
    startServer();
    if (c.authorized) authorize(ed25519_);
    Records* records = records_.get();
    // Built from the new records_, so that this case's records land in the list counted below.
    logging::Logger logger(records_);
    auto client = run(auth::AuthInit(ed25519_.string(), server_->baseURL(), logger, settings_));
    ASSERT_TRUE(client.ok()) << client.error().message;
    if (c.answer.step != Step::disconnect) server_->script(c.answer);
    auto doc = run(client->AuthConnect());
    ASSERT_FALSE(doc.ok());
    if (c.error.back() == '*') {
      EXPECT_EQ(doc.error().message.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << doc.error().message;
    } else {
      EXPECT_EQ(doc.error().message, c.error);
    }
    if (!c.status.empty()) {
      EXPECT_EQ(records->count(c.status), 1) << testing::PrintToString(records->lines());
    }
    EXPECT_EQ(records->count("level=ERROR"), 0) << "failures are returned, not logged";
  }
}

// The open answer itself succeeds, so its session id is kept, but the challenge in it cannot be
// decoded and no signed answer is posted.
TEST_F(Handshake, ABadChallengeStopsBeforeASecondRequest) {
  authorize(ed25519_);
  auto client = init(ed25519_);
  ASSERT_TRUE(client.ok()) << client.error().message;
  Scripted bad;
  bad.bad_challenge = true;
  server_->script(bad);
  auto doc = run(client->AuthConnect());
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /server", "POST /server/auth"}));
  EXPECT_FALSE(client->sessionID().empty()) << "the open step stored its session";
}

// Both answers of the handshake carry the altered type, since each step checks the header for
// itself.
TEST_F(Handshake, JSONMediaTypesAreAcceptedWhateverTheirCaseOrParameters) {
  authorize(ed25519_);
  for (const char* type : {"application/json; charset=utf-8", "Application/JSON"}) {
    auto client = init(ed25519_);
    ASSERT_TRUE(client.ok()) << client.error().message;
    Scripted open;
    open.content_type = type;
    server_->script(open);
    Scripted challenge;
    challenge.step = Step::challenge;
    challenge.content_type = type;
    server_->script(challenge);
    auto doc = run(client->AuthConnect());
    EXPECT_TRUE(doc.ok()) << type << ": " << doc.error().message;
  }
}

// Ports are strings in the document, as in kDocument's "8883". A number there fails the whole
// handshake rather than dropping the field, and the error names the challenge response because
// that answer carries the document.
TEST_F(Handshake, AWrongTypeInTheDocumentFailsTheHandshake) {
  authorize(ed25519_);
  server_->setDocument(R"({"pg_default_db":{"port":5432}})");
  auto client = init(ed25519_);
  ASSERT_TRUE(client.ok());
  auto doc = run(client->AuthConnect());
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().message.rfind("auth connect: auth challenge response body json unmarshal: ", 0), 0u)
      << doc.error().message;
}

// Disconnect returns nothing, so a lost server shows up only as one error record; the line on
// standard output is printed all the same.
TEST_F(Handshake, DisconnectAfterTheServerHasGoneLogsOneError) {
  authorize(ed25519_);
  auto client = init(ed25519_);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(run(client->AuthConnect()).ok());
  // Stops the server but keeps the object, whose base URL is still needed for the comparison
  // below.
  server_->stop();

  testing::internal::CaptureStdout();
  run(client->Disconnect());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Sending disconnect to " + server_->baseURL() + "/disconnect/" + client->sessionID() + "\n");
  EXPECT_EQ(records_->count("level=ERROR"), 1);
  // The value "x" is a filler: cutting the last character leaves the record text up to and
  // including "=", which matches whatever error follows.
  std::string start = record("ERROR", "Auth Disconnect", "response", "x");
  EXPECT_EQ(records_->count(start.substr(0, start.size() - 1)), 1)
      << testing::PrintToString(records_->lines());
}

// An empty variable counts as unset. The environment belongs to the whole process, so the variable
// is cleared at the start and again at the end to keep other tests unaffected.
TEST(AuthServerURL, ComesFromTheSettingOrTheDefault) {
  unsetenv(auth::kAuthURLSetting);
  EXPECT_EQ(auth::authServerURL(), "https://auth.corvanta.example/server");
  setenv(auth::kAuthURLSetting, "", 1);
  EXPECT_EQ(auth::authServerURL(), "https://auth.corvanta.example/server");
  setenv(auth::kAuthURLSetting, "https://127.0.0.1:9443/server", 1);
  EXPECT_EQ(auth::authServerURL(), "https://127.0.0.1:9443/server");
  unsetenv(auth::kAuthURLSetting);
}

// Takes values on both sides of the borders: 199 and 200, 399 and 400, 499 and 500. Redirects such
// as 302 fall under "Other response:", just like the 1xx codes.
TEST(StatusKey, ClassifiesEveryRange) {
  const std::pair<int, const char*> cases[] = {
      {100, "Other response:"}, {199, "Other response:"}, {200, "Success:"},       {299, "Success:"},
      {302, "Other response:"}, {399, "Other response:"}, {400, "Client error:"}, {499, "Client error:"},
      {500, "Server error:"},   {599, "Server error:"},
  };
  for (const auto& [code, key] : cases) EXPECT_EQ(auth::statusKey(code), key) << code;
}

}  // namespace
