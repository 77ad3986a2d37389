// The REST administration of broker users against a small stand-in of the broker's interface.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/mq/mq.hpp"
#include "tests/support/mosquitto/mosquitto.hpp"
#include "tests/support/mqtt/testing.hpp"

namespace mq {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// Answers each request with the reply scripted for its method and target (404 otherwise) and
// records what it received.
class RestStandIn {
 public:
  struct Reply {
    unsigned status;
    std::optional<std::string> contentType;
    std::string body;
  };
  struct Seen {
    std::string method, target, authorization, contentType, body;
  };

  RestStandIn() : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~RestStandIn() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket poke(ioc_);
    poke.connect(acceptor_.local_endpoint(), ec);  // wakes the accept
    thread_.join();
  }
  void script(const std::string& method, const std::string& target, Reply r) {
    std::lock_guard lock(mu_);
    replies_[method + " " + target] = std::move(r);
  }
  std::string endpoint() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/api/v5";
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve() {
    while (!stopping_) {
      tcp::socket s(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stopping_) break;
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(s, buf, req, ec);
      if (ec) continue;
      Reply reply{404, "application/json", R"({"code":"NOT_FOUND"})"};
      {
        std::lock_guard lock(mu_);
        seen_.push_back({std::string(req.method_string()), std::string(req.target()),
                         std::string(req[http::field::authorization]),
                         std::string(req[http::field::content_type]), req.body()});
        auto it = replies_.find(std::string(req.method_string()) + " " + std::string(req.target()));
        if (it != replies_.end()) reply = it->second;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      if (reply.contentType) res.set(http::field::content_type, *reply.contentType);
      res.body() = reply.body;
      res.keep_alive(false);
      res.prepare_payload();
      http::write(s, res, ec);
      s.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<Seen> seen_;
};

struct BrokerAPI : ::testing::Test {
  testsupport::Mosquitto mosquitto;
  RestStandIn rest;
  std::shared_ptr<mqtttest::CaptureSink> sink = std::make_shared<mqtttest::CaptureSink>();
  std::shared_ptr<logging::Logger> logger = std::make_shared<logging::Logger>(sink);

  // A broker whose REST credentials point at the stand-in (or at endpoint when given).
  task::Task<std::shared_ptr<Broker>> makeBroker(std::shared_ptr<Registry> mgr,
                                                 const std::string& endpoint) {
    BrokerConfig cfg{"api", "tcp", "127.0.0.1", std::to_string(mosquitto.port()), "", "hive",
                     "secret", {endpoint, "api-secret", "api-key"}};
    EXPECT_TRUE(co_await mgr->registerBroker(cfg));
    co_return mgr->broker("api");
  }
};

const std::string kUsers = "/api/v5/authentication/password_based:built_in_database/users";

TEST_F(BrokerAPI, StatusCases) {
  enum class Op { create, exists, remove };
  struct Case {
    Op op;
    std::string user;
    RestStandIn::Reply reply;
    std::string wantError;  // empty: success
    bool wantExists = false;
    std::string wantLog = {};  // a fragment of an expected record, or empty
  } cases[] = {
      {Op::create, "alice", {201, "application/json", R"({"user_id":"alice"})"}, ""},
      {Op::create, "alice", {409, "application/json", R"({"code":"ALREADY_EXISTS"})"},
       "create user response: 409 Conflict"},
      {Op::create, "alice", {200, "text/html", "<p>hi</p>"},
       "create user response: media type error: expected application/json, received text/html"},
      {Op::exists, "bob", {200, "application/json; charset=utf-8", R"({"user_id":"bob","n":1})"}, "", true},
      {Op::exists, "bob", {404, "application/json", R"({"code":"NOT_FOUND"})"}, "", false},
      {Op::exists, "bob", {500, std::nullopt, ""}, "get user response: 500 Internal Server Error"},
      {Op::exists, "bob", {200, "application/json", R"({"name":"bob"})"},
       "broker api REST client UserExists response d.n.c user_id"},
      {Op::remove, "carol", {204, std::nullopt, ""}, "", false,
       "msg=\"Broker api API\" \"DELETE USER response\"=\"Code: 204   Body: \""},
      {Op::remove, "carol", {404, "application/json", R"({"code":"NOT_FOUND"})"}, ""},
      {Op::remove, "carol", {403, "application/json", "{}"}, "get user response code: 403: 403 Forbidden"},
  };
  mqtttest::runLoop([&]() -> task::Task<> {
    auto b = co_await makeBroker(Registry::create(logger), rest.endpoint());
    if (!b) co_return;
    for (auto& tc : cases) {
      const std::string target = tc.op == Op::create ? kUsers : kUsers + "/" + tc.user;
      const char* method = tc.op == Op::create ? "POST" : tc.op == Op::exists ? "GET" : "DELETE";
      rest.script(method, target, tc.reply);
      std::string err;
      if (tc.op == Op::create) {
        auto st = co_await b->CreateUser(tc.user, "pw\"1");
        if (!st) err = st.error().message;
      } else if (tc.op == Op::exists) {
        auto r = co_await b->UserExists(tc.user);
        if (!r) {
          err = r.error().message;
        } else {
          EXPECT_EQ(*r, tc.wantExists) << method << " " << tc.reply.status;
        }
      } else {
        auto st = co_await b->DeleteUser(tc.user);
        if (!st) err = st.error().message;
      }
      EXPECT_EQ(err, tc.wantError) << method << " " << tc.reply.status;
      if (!tc.wantLog.empty()) {
        EXPECT_EQ(sink->count({tc.wantLog}), 1u) << sink->all();
      }
    }
    auto seen = rest.seen();
    EXPECT_EQ(seen.size(), std::size(cases));
    for (auto& s : seen) {
      EXPECT_EQ(s.authorization, "Basic YXBpLWtleTphcGktc2VjcmV0") << "basic auth, key id and secret";
      if (s.method == "POST") {
        EXPECT_EQ(s.contentType, "application/json");
        EXPECT_EQ(nlohmann::json::parse(s.body),
                  (nlohmann::json{{"user_id", "alice"}, {"password", "pw\"1"}}));
      }
    }
    EXPECT_EQ(sink->count({"msg=\"Broker API\"", "\"DELETE user carol\"=\"in process\""}), 3u);
    co_await b->Close();
  });
}

TEST_F(BrokerAPI, UserNameIsOnePathSegmentAndFailuresAreNamed) {
  mqtttest::runLoop([&]() -> task::Task<> {
    auto mgr = Registry::create(logger);
    auto b = co_await makeBroker(mgr, rest.endpoint());
    if (!b) co_return;
    auto r = co_await b->UserExists("../x y?");
    EXPECT_TRUE(r && !*r);
    EXPECT_EQ(rest.seen().back().target, kUsers + "/..%2Fx%20y%3F");
    co_await b->Close();

    // Nothing listens on the endpoint, or the endpoint is no URL.
    const int closedPort = testsupport::free_loopback_port();
    struct Case {
      std::string endpoint;
      std::string createPrefix, existsPrefix, deletePrefix;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(closedPort), "create User Do error: ",
         "broker api REST client UserExists GET resp error: ",
         "broker api REST client DeleteUser DELETE resp error: "},
        {"no scheme at all\n", "create user unable to form request: ",
         "broker api REST client UserExists GET error: ",
         "broker api REST client DeleteUser DELETE error: "},
    };
    for (auto& tc : cases) {
      auto broken = co_await makeBroker(Registry::create(logger), tc.endpoint);
      if (!broken) co_return;
      auto c = co_await broken->CreateUser("u", "p");
      auto e = co_await broken->UserExists("u");
      auto d = co_await broken->DeleteUser("u");
      EXPECT_TRUE(!c && c.error().message.starts_with(tc.createPrefix)) << (c ? "ok" : c.error().message);
      EXPECT_TRUE(!e && e.error().message.starts_with(tc.existsPrefix)) << (e ? "ok" : e.error().message);
      EXPECT_TRUE(!d && d.error().message.starts_with(tc.deletePrefix)) << (d ? "ok" : d.error().message);
      co_await broken->Close();
    }
  });
}

}  // namespace
}  // namespace mq
