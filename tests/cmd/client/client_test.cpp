// The program as a whole: started as a process from a folder of its own, as an operator would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <csignal>
#include <regex>
#include <thread>
#include <string>

#include "tests/support/process/process.hpp"
#include "tools/authserver/authserver.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ProcessOptions;

// A folder holding a copy of the program, as it is installed on a site.
class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::makeTempDir("alert-client");
    fs::copy_file(ALERT_CLIENT_BINARY, dir_ + "/alert-client");
  }
  void TearDown() override { testsupport::removeTree(dir_); }

  ProcessOptions options(std::vector<std::string> args = {}) {
    ProcessOptions o;
    o.program = dir_ + "/alert-client";
    o.args = std::move(args);
    o.cwd = work_ = testsupport::makeTempDir("alert-client-cwd");
    o.stdout_path = dir_ + "/stdout.txt";
    o.stderr_path = dir_ + "/stderr.txt";
    // Nothing listens there: a test that gets this far must not reach any real server.
    o.env["ALERT_CLIENT_AUTH_URL"] = "https://127.0.0.1:9/server";
    return o;
  }
  std::string log() { return testsupport::readFile(dir_ + "/log/alertClient.log"); }

  std::string dir_;
  std::string work_;
};

TEST_F(Installed, UnknownOptionExitsTwoAndTouchesNoFile) {
  auto status = testsupport::runToEnd(options({"-x"}), 10s);
  ASSERT_EQ(status, 2);
  EXPECT_FALSE(fs::exists(dir_ + "/log"));
  EXPECT_TRUE(fs::is_empty(work_));
  auto err = testsupport::readFile(dir_ + "/stderr.txt");
  EXPECT_NE(err.find("flag provided but not defined: -x"), std::string::npos) << err;
  testsupport::removeTree(work_);
}

TEST_F(Installed, HelpExitsZero) {
  EXPECT_EQ(testsupport::runToEnd(options({"-h"}), 10s), 0);
  EXPECT_NE(testsupport::readFile(dir_ + "/stderr.txt").find("Enable containerized path"),
            std::string::npos);
  testsupport::removeTree(work_);
}

// Started from another folder, the program works beside its executable: the log folder is
// made there, and the key is looked for there. No key: one "Auth Init" record, status 0.
TEST_F(Installed, MissingKeyEndsWithStatusZeroAfterOneRecord) {
  auto status = testsupport::runToEnd(options(), 30s);
  ASSERT_EQ(status, 0);
  auto text = log();
  std::regex record(
      R"re(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=ERROR msg=main "Auth Init"="auth init private key \([^\n]*\)"\n\n$)re");
  EXPECT_TRUE(std::regex_match(text, record)) << text;
  EXPECT_TRUE(fs::is_empty(work_)) << "nothing is written to the caller's folder";
  testsupport::removeTree(work_);
}

// Through a symbolic link, the working folder is the one of the file the link points to.
TEST_F(Installed, SymbolicLinkResolvesToTheProgramsFolder) {
  auto other = testsupport::makeTempDir("alert-client-link");
  fs::create_symlink(dir_ + "/alert-client", other + "/linked");
  auto o = options();
  o.program = other + "/linked";
  ASSERT_EQ(testsupport::runToEnd(o, 30s), 0);
  EXPECT_TRUE(fs::exists(dir_ + "/log/alertClient.log"));
  EXPECT_FALSE(fs::exists(other + "/log"));
  testsupport::removeTree(other);
  testsupport::removeTree(work_);
}

// Waits until the log holds `text`; false when it does not within the limit.
bool waitForLog(const std::string& path, const std::string& text, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (testsupport::readFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A full run against the authorization stand-in: the handshake, the start-up records, then
// SIGTERM: one "signal caught" record, exactly one disconnect request, status 0. A second signal
// during shutdown is absorbed.
TEST_F(Installed, HandshakeThenSigtermDisconnectsOnceAndExitsZero) {
  authserver::Options so;
  so.ca_out = dir_ + "/ca.pem";
  auto server = authserver::Server::start(so);
  ASSERT_TRUE(server.ok()) << server.error().message;
  (*server)->setDocument("{}");
  fs::create_directories(dir_ + "/keys");
  ProcessOptions keygen;
  keygen.program = "/usr/bin/ssh-keygen";
  keygen.args = {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", dir_ + "/keys/client"};
  ASSERT_EQ(testsupport::runToEnd(keygen, 30s), 0);
  auto pub = testsupport::readFile(dir_ + "/keys/client.pub");
  ASSERT_TRUE((*server)->authorize(pub).ok());

  auto o = options();
  o.env["ALERT_CLIENT_AUTH_URL"] = (*server)->baseURL();
  o.env["ALERT_CLIENT_CA_FILE"] = (*server)->caFile();
  testsupport::Process client(o);
  auto logPath = dir_ + "/log/alertClient.log";
  ASSERT_TRUE(waitForLog(logPath, "msg=main initialization=complete", 30s)) << log();
  EXPECT_TRUE((*server)->disconnects().empty());
  client.signal(SIGTERM);
  // Only once the first signal is taken: pending signals are delivered lowest number first.
  ASSERT_TRUE(waitForLog(logPath, "msg=\"signal caught\"", 30s)) << log();
  client.signal(SIGINT);
  ASSERT_EQ(client.wait(30s), 0);

  auto text = log();
  EXPECT_NE(text.find("level=INFO msg=\"Server Response:\" Success:=\"200 OK\""), std::string::npos) << text;
  EXPECT_NE(text.find("level=INFO msg=\"signal caught\" sig=terminated\n\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("level=ERROR"), std::string::npos) << text;
  auto disconnects = (*server)->disconnects();
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_FALSE(disconnects[0].empty()) << "the disconnect names the session";
  EXPECT_NE(testsupport::readFile(dir_ + "/stdout.txt").find("Sending disconnect to " + (*server)->baseURL() + "/disconnect/"),
            std::string::npos);
  testsupport::removeTree(work_);
}

}  // namespace
