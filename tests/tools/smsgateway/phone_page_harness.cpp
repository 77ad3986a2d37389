// Runs the phone page's browser test: starts a private mosquitto and the `smsgateway` program on
// free loopback ports (texts to the test's second phone set to end undelivered), then the test
// script with what it needs to reach both. Exits with the script's status.
//   phone_page_harness PYTHON SCRIPT SMSGATEWAY ACCOUNTS SCREENSHOT
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <thread>

#include "tests/support/mosquitto/mosquitto.hpp"
#include "tests/support/process/process.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: phone_page_harness PYTHON SCRIPT SMSGATEWAY ACCOUNTS SCREENSHOT\n");
    return 2;
  }
  const std::string python = argv[1], script = argv[2], program = argv[3], accounts = argv[4],
                    screenshot = argv[5];
  const std::string topic = "alert/sms_reply";
  try {
    testsupport::Mosquitto broker;
    std::string dir = testsupport::makeTempDir("phone-page");
    testsupport::ProcessOptions gateway;
    gateway.program = program;
    // Texts to the test's second phone end undelivered.
    gateway.args = {"--ca-out",      dir + "/ca.pem",
                    "--accounts",    accounts,
                    "--port-file",   dir + "/port",
                    "--mqtt",        "tcp://127.0.0.1:" + std::to_string(broker.port()),
                    "--reply-topic", topic,
                    "--outcomes",    "+4915798765432=undelivered:30003"};
    gateway.stderr_path = dir + "/smsgateway.log";
    testsupport::Process server(gateway);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(dir + "/port")) {
      if (server.wait(std::chrono::milliseconds(50)) ||
          std::chrono::steady_clock::now() > deadline) {
        std::cerr << "smsgateway did not start:\n" << testsupport::readFile(gateway.stderr_path);
        return 1;
      }
    }
    std::string port = testsupport::readFile(dir + "/port");
    port.erase(port.find_last_not_of("\n") + 1);

    testsupport::ProcessOptions test;
    test.program = python;
    test.args = {script,          "--base-url",    "https://127.0.0.1:" + port,
                 "--ca-file",     dir + "/ca.pem", "--accounts",
                 accounts,        "--mqtt-port",   std::to_string(broker.port()),
                 "--reply-topic", topic,           "--screenshot",
                 screenshot};
    test.stdout_path = dir + "/test.out";
    test.stderr_path = dir + "/test.err";
    auto status = testsupport::runToEnd(test, std::chrono::seconds(150));
    std::cout << testsupport::readFile(test.stdout_path) << testsupport::readFile(test.stderr_path);
    if (!status || *status != 0) {
      std::cout << "--- smsgateway's log:\n" << testsupport::readFile(gateway.stderr_path);
      std::cout << (status ? "the browser test failed\n"
                           : "the browser test did not end in time\n");
    }
    server.signal(SIGTERM);
    server.wait(std::chrono::seconds(5));
    testsupport::removeTree(dir);
    return status && *status == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "phone_page_harness: " << e.what() << "\n";
    return 1;
  }
}
