// The portal against the real parts: the alert store on a private PostgreSQL loaded with the seed,
// the SMS manager sending through the gateway stand-in over HTTPS, and the employees' SMS answers
// published on a private mosquitto. Requests go over loopback HTTP with libcurl; the time-outs are
// shortened.
#include "cmd/client/portal/portal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "internal/httpclient/httpclient.hpp"
#include "tests/support/site/site.hpp"

namespace {

using namespace std::chrono_literals;
using portal::Server;
using mqtttest::eventually;
using testsupport::kChidiPhone;
using testsupport::kMajaPhone;

const uuid::UUID kMaja = *uuid::parse("0e5f2c1a-8b3d-4f6e-9a7b-1c2d3e4f5a6b");
constexpr const char* kMajaQuery = "phone=(701)%20555-0101";
constexpr const char* kChidiQuery = "phone=7015550102&country=US";
constexpr const char* kMajaToken = "MAJA0TOKEN000001";
constexpr const char* kChidiToken = "CHIDITOKEN000002";

std::string text(std::string_view message) { return std::string(message) + "\n"; }

// One test's site (database and store, topic streams, gateway stand-in, SMS manager) with the
// portal serving on it.
class Portal : public testsupport::Site {
 protected:
  void SetUp() override {
    Site::SetUp();
    smsSettings.handover_limit = 2s;
    settings.read_timeout = 500ms;
    settings.idle_timeout = 2s;
    settings.login_wait = 3s;
  }
  void TearDown() override {
    // Login tokens never reach the log.
    for (const auto& sink : {sink, storeSink}) {
      const auto records = sink->all();
      for (const auto& token : tokens) EXPECT_EQ(records.find(token), std::string::npos) << records;
    }
    Site::TearDown();
  }

  // Runs body with the portal serving; closes it (unless the body did) before the SMS manager.
  template <class F>
  void run(F body) {
    runSite("", [&]() -> task::Task<> {
      api = Server::create("127.0.0.1:0", *store, sms, logger, settings);
      CO_ASSERT_TRUE(api->port() != 0);
      co_await body();
      co_await api->Close();
      api.reset();
    });
  }

  // The employee's stored login: token and age of the last login in whole minutes ago.
  void login(const std::string& phone, const std::string& token, int minutesAgo) {
    tokens.push_back(token);
    sql("UPDATE public.employees SET auth_token = '" + token +
        "', last_auth_time = now() - interval '" + std::to_string(minutesAgo) +
        " minutes' WHERE country_code || phone = '" + phone + "'");
  }
  // An open alert of Fargo North 1 received now.
  void openAlert(const std::string& id, const std::string& level) {
    sql("INSERT INTO protected.alerts (id, hive_id, alert_level, message, received) VALUES ('" +
        id + "', '3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161', '" + level + "', 'brood too hot', now())");
  }

  struct Call {
    std::string method = "GET";
    std::string target;
    std::vector<httpclient::Header> headers;
    std::string body;
  };
  task::Task<httpclient::Response> call(Call c) {
    httpclient::Request req;
    req.method = c.method;
    req.url = "http://127.0.0.1:" + std::to_string(api->port()) + c.target;
    req.headers = std::move(c.headers);
    req.body = std::move(c.body);
    httpclient::Settings s;
    s.timeout = 60s;
    s.max_redirects = 0;
    auto res = co_await httpclient::performAsync(std::move(req), s);
    EXPECT_TRUE(res.ok()) << c.target << ": " << (res.ok() ? "" : res.error().message);
    co_return res.ok() ? std::move(*res) : httpclient::Response{};
  }
  static httpclient::Header bearer(const std::string& token) {
    return {"Authorization", "Bearer " + token};
  }
  static httpclient::Header json() { return {"Content-Type", "application/json"}; }

  // A login started in a task of its own; its answer arrives on the queue.
  void startLogin(const std::string& query, task::Queue<httpclient::Response>& answers) {
    auto go = [](Portal& self, std::string q,
                 task::Queue<httpclient::Response>& out) -> task::Task<> {
      Call c;
      c.target = "/api/auth?" + q;
      auto res = co_await self.call(std::move(c));
      (void)co_await out.send(std::move(res));
    };
    task::spawn("test", go(*this, query, answers));
  }
  task::Task<httpclient::Response> answer(task::Queue<httpclient::Response>& answers) {
    auto got = co_await task::receive(answers, task::Scope::root(), 30s);
    EXPECT_EQ(got.wake, task::Wake::done);
    co_return got.value ? std::move(*got.value) : httpclient::Response{};
  }

  // Waits until `count` texts have gone to the phone.
  task::Task<bool> texted(const std::string& to, std::size_t count) {
    co_return co_await eventually([&] { return sentTo(to).size() >= count; }, 15s);
  }
  static void expectError(const httpclient::Response& r, int status, std::string_view message,
                          const std::string& what) {
    EXPECT_EQ(r.status, status) << what << "\n" << r.body;
    EXPECT_EQ(r.body, text(message)) << what;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << what;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
  }

  portal::Settings settings;
  std::vector<std::string> tokens;
  std::shared_ptr<Server> api;
};

// The alert routes check the phone, then the login token, then the login window; only a request
// passing all three reaches the alert store.
TEST_F(Portal, AlertRoutesCheckPhoneThenTokenThenWindow) {
  run([&]() -> task::Task<> {
    openAlert("a0000000-0000-4000-8000-000000000001", "critical");
    login(kMajaPhone, kMajaToken, 1);
    login(kChidiPhone, kChidiToken, 11);
    struct Case {
      std::string name;
      std::string query;
      std::vector<httpclient::Header> headers;
      int status;
      std::string message;
    };
    const std::vector<Case> cases = {
        {"no phone", "", {bearer(kMajaToken)}, 400, "No client phone supplied."},
        {"empty phone",
         "?phone=&country=US",
         {bearer(kMajaToken)},
         400,
         "No client phone supplied."},
        {"nobody's phone", "?phone=5559990000", {bearer(kMajaToken)}, 400, "no employee exists"},
        {"no token", std::string("?") + kMajaQuery, {}, 401, "Unauthorized."},
        {"another scheme",
         std::string("?") + kMajaQuery,
         {{"Authorization", std::string("Basic ") + kMajaToken}},
         401,
         "Unauthorized."},
        {"another employee's token",
         std::string("?") + kMajaQuery,
         {bearer(kChidiToken)},
         401,
         "Unauthorized."},
        {"unknown token",
         std::string("?") + kMajaQuery,
         {bearer("NOTATOKEN0000000")},
         401,
         "Unauthorized."},
        {"expired login, no token", std::string("?") + kChidiQuery, {}, 401, "Unauthorized."},
        {"expired login",
         std::string("?") + kChidiQuery,
         {bearer(kChidiToken)},
         412,
         "auth timeout"},
    };
    for (const auto& method : {"GET", "POST"}) {
      for (const auto& c : cases) {
        Call call;
        call.method = method;
        call.target = "/api/alerts" + c.query;
        call.headers = c.headers;
        call.headers.push_back(json());
        call.body = "{}";
        auto r = co_await this->call(call);
        expectError(r, c.status, c.message, std::string(method) + " " + c.name);
      }
    }
    EXPECT_GE(sink->count(
                  {"level=ERROR msg=\"Client Portal\" \"Get Alerts url phone\"=\"not present\"\n"}),
              4u);

    // Through all three: the alert store's document, unchanged.
    Call get;
    get.target = std::string("/api/alerts?") + kMajaQuery;
    get.headers = {bearer(kMajaToken)};
    auto r = co_await call(get);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    auto doc = co_await store->GetUnackedAlertsJSON(kMaja);
    CO_ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(r.body, *doc);
    EXPECT_NE(r.body.find("a0000000-0000-4000-8000-000000000001"), std::string::npos) << r.body;

    // An acknowledgement: the store's result passes through; a body it cannot decode gets its
    // plain-text answer without a line feed added; a parameter on the media type is refused
    // before anything else.
    Call post;
    post.method = "POST";
    post.target = get.target;
    post.headers = {bearer(kMajaToken), json()};
    post.body = R"({"a0000000-0000-4000-8000-000000000001": {"ack": true, "comments": "on it"}})";
    r = co_await call(post);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "{\n  \"a0000000-0000-4000-8000-000000000001\": true\n}");
    EXPECT_EQ(scalar("SELECT ack_user::text FROM protected.alerts"), kMaja.str());
    post.body = "not json";
    r = co_await call(post);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Failed to parse JSON body.");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    post.headers = {bearer(kMajaToken), {"Content-Type", "application/json; charset=utf-8"}};
    r = co_await call(post);
    expectError(r, 400, "Content-Type header not application/json.", "media type parameter");
    EXPECT_EQ(
        sink->count(
            {"level=ERROR msg=\"Client API\" PostAlerts=\"Content-Type not application/json\"\n"}),
        1u);

    // An employee without any hive's topics gets an empty document.
    sql("DELETE FROM protected.employee_map WHERE employee_id = '" + kMaja.str() + "'");
    r = co_await call(get);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "{}");
  });
}

// The handler checks the login window again: a window that closes after the guard's check gets
// 408 from the handler rather than 412 from the guard.
TEST_F(Portal, WindowClosingAfterTheGuardGives408) {
  // Once stepping, each reading of the store's clock is five minutes later than the one before.
  auto stepping = std::make_shared<bool>(false);
  auto reads = std::make_shared<int>(0);
  storeSettings.now = [stepping, reads] {
    const auto step = *stepping ? std::chrono::minutes(5 * (*reads)++) : std::chrono::minutes(0);
    return loose::Time(std::chrono::system_clock::now() + step);
  };
  run([&]() -> task::Task<> {
    login(kMajaPhone, kMajaToken, 6);
    *stepping = true;
    for (const auto& method : {"GET", "POST"}) {
      *reads = 0;
      Call c;
      c.method = method;
      c.target = std::string("/api/alerts?") + kMajaQuery;
      c.headers = {bearer(kMajaToken), json()};
      c.body = "{}";
      {
        auto answered = co_await call(c);
        expectError(answered, 408, "Auth timeout.", method);
      }
      EXPECT_EQ(*reads, 2) << method << ": the guard's reading and the handler's";
    }
  });
}

// A login waits for the employee's answer: YES in any letter case logs in, NO does not, anything
// else is UNKNOWN; no answer at all times out with a text to the phone.
TEST_F(Portal, LoginAnswers) {
  struct Case {
    std::string reply;  // empty: none
    std::string response;
  };
  const std::vector<Case> cases = {
      {"YES", "YES"},      {"Yes", "YES"},      {"NO", "NO"},
      {" YES", "UNKNOWN"}, {"YES.", "UNKNOWN"}, {"", ""},
  };
  settings.login_wait = 2s;
  // One phone logs in here more often than it may within the default window.
  smsSettings.login_questions = static_cast<int>(cases.size());
  run([&]() -> task::Task<> {
    std::size_t sent = 0;
    for (const auto& c : cases) {
      sql("UPDATE public.employees SET auth_token = NULL, last_auth_time = NULL");
      task::Queue<httpclient::Response> answers(1);
      startLogin(kMajaQuery, answers);
      CO_ASSERT_TRUE(co_await texted(kMajaPhone, ++sent)) << c.reply;
      EXPECT_EQ(sentTo(kMajaPhone).back(), portal::kLoginQuestion);
      if (!c.reply.empty()) co_await reply(kMajaPhone, c.reply);
      auto r = co_await answer(answers);
      if (c.reply.empty()) {
        expectError(r, 408, portal::kLoginTimeout, "no answer");
        CO_ASSERT_TRUE(co_await texted(kMajaPhone, ++sent));
        EXPECT_EQ(sentTo(kMajaPhone).back(), portal::kLoginTimeout);
        continue;
      }
      EXPECT_EQ(r.status, 200) << c.reply << "\n" << r.body;
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      const auto stored =
          scalar("SELECT auth_token FROM public.employees WHERE id = '" + kMaja.str() + "'");
      if (c.response != "YES") {
        EXPECT_EQ(r.body, portal::portalAuthBody(kMajaPhone, "", c.response)) << c.reply;
        EXPECT_EQ(stored, std::nullopt) << c.reply;
        continue;
      }
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      const std::string token = body.is_object() ? body.value("token", "") : "";
      tokens.push_back(token);
      EXPECT_EQ(r.body, portal::portalAuthBody(kMajaPhone, token, "YES"));
      EXPECT_EQ(token.size(), 16u);
      EXPECT_EQ(token.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
      EXPECT_EQ(stored, token);
      // The token opens the alert routes.
      Call get;
      get.target = std::string("/api/alerts?") + kMajaQuery;
      get.headers = {bearer(token)};
      auto alerts = co_await call(get);
      EXPECT_EQ(alerts.status, 200) << alerts.body;
    }
    // Every login removed its registration: an answer now is answered from the database.
    co_await reply(kMajaPhone, "YES");
    CO_ASSERT_TRUE(co_await texted(kMajaPhone, sent + 1));
    EXPECT_EQ(sentTo(kMajaPhone).back(), sms::kUnknownCodeText);
  });
}

// A login's question, like every text, has its row: kind "login", the employee, no alert.
TEST_F(Portal, ALoginQuestionHasItsTextRow) {
  run([&]() -> task::Task<> {
    CO_ASSERT_TRUE(co_await store->EnsurePagingTable());
    sql("UPDATE public.employees SET auth_token = NULL, last_auth_time = NULL");
    task::Queue<httpclient::Response> answers(1);
    startLogin(kMajaQuery, answers);
    CO_ASSERT_TRUE(co_await texted(kMajaPhone, 1));
    co_await reply(kMajaPhone, "YES");
    auto r = co_await answer(answers);
    EXPECT_EQ(r.status, 200) << r.body;
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_object()) tokens.push_back(body.value("token", ""));
    EXPECT_EQ(scalar("SELECT string_agg(kind || ' ' || COALESCE(alert_id::text, '-') || ' ' || "
                     "employee_id::text || ' ' || number, ', ') FROM protected.alert_texts"),
              "login - " + kMaja.str() + " " + kMajaPhone);
  });
}

// A second login for a phone (in any spelling) while the first still waits for its answer ends
// both with 409 and sends no second question; so does every further login until the first
// question can no longer be answered. The phone's YES meanwhile reaches no login and issues no
// token; the owner's next login after that gets a question of its own and its token.
TEST_F(Portal, LoginsClashingStayRefusedUntilTheQuestionExpires) {
  settings.login_wait = 8s;  // longer than the clash and the third login take
  run([&]() -> task::Task<> {
    const auto token = [&] {
      return scalar("SELECT auth_token FROM public.employees WHERE country_code || phone = '" +
                    std::string(kChidiPhone) + "'");
    };
    sql("UPDATE public.employees SET auth_token = NULL, last_auth_time = NULL");
    task::Queue<httpclient::Response> owner(1), second(1), third(1), next(1);
    startLogin(kChidiQuery, owner);
    CO_ASSERT_TRUE(co_await texted(kChidiPhone, 1));
    const auto asked = std::chrono::steady_clock::now();
    startLogin("phone=(701)%20555-0102", second);
    expectError(co_await answer(second), 409, "login already pending", "the second login");
    expectError(co_await answer(owner), 409, "login already pending", "the owner's login");
    startLogin(kChidiQuery, third);
    expectError(co_await answer(third), 409, "login already pending", "the third login");
    CO_ASSERT_TRUE(std::chrono::steady_clock::now() - asked < settings.login_wait)
        << "the machine was too slow for the question's life";
    EXPECT_EQ(sentTo(kChidiPhone).size(), 1u) << "a refused login sent a question";

    co_await reply(kChidiPhone, "yes");
    CO_ASSERT_TRUE(co_await texted(kChidiPhone, 2));
    EXPECT_EQ(sentTo(kChidiPhone).back(), sms::kUnknownCodeText) << "a login took the answer";
    EXPECT_EQ(token(), std::nullopt);

    (void)co_await task::sleep(task::Scope::root(),
                               asked + settings.login_wait + 1s - std::chrono::steady_clock::now());
    startLogin(kChidiQuery, next);
    CO_ASSERT_TRUE(co_await texted(kChidiPhone, 3));
    EXPECT_EQ(sentTo(kChidiPhone).back(), portal::kLoginQuestion);
    co_await reply(kChidiPhone, "yes");
    auto r = co_await answer(next);
    EXPECT_EQ(r.status, 200) << r.body;
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    const std::string issued = body.is_object() ? body.value("token", "") : "";
    tokens.push_back(issued);
    EXPECT_EQ(issued.size(), 16u) << r.body;
    EXPECT_EQ(token(), issued);
  });
}

// A phone gets at most five login questions within the window: the sixth login is answered 429
// and texts nothing, while other phones log in as before; once the first question has left the
// window the phone is asked again.
TEST_F(Portal, LoginQuestionsPerPhoneAreLimited) {
  smsSettings.login_question_window = 15s;
  run([&]() -> task::Task<> {
    const auto start = std::chrono::steady_clock::now();
    auto login = [&](const char* query, const std::string& phone, std::size_t asked,
                     std::string what) -> task::Task<> {
      task::Queue<httpclient::Response> answers(1);
      startLogin(query, answers);
      CO_ASSERT_TRUE(co_await texted(phone, asked)) << what;
      co_await reply(phone, "NO");
      auto r = co_await answer(answers);
      EXPECT_EQ(r.status, 200) << what << "\n" << r.body;
    };
    for (std::size_t i = 1; i <= 5; ++i)
      co_await login(kMajaQuery, kMajaPhone, i, "login " + std::to_string(i));

    task::Queue<httpclient::Response> refused(1);
    startLogin(kMajaQuery, refused);
    expectError(co_await answer(refused), 429, "too many logins", "the sixth login");
    CO_ASSERT_TRUE(std::chrono::steady_clock::now() - start < smsSettings.login_question_window)
        << "the machine was too slow for the window";
    EXPECT_EQ(sentTo(kMajaPhone).size(), 5u) << "the refused login texted the phone";
    co_await login(kChidiQuery, kChidiPhone, 1, "another phone");

    const auto windowEnd = start + smsSettings.login_question_window + 200ms;
    (void)co_await task::sleep(task::Scope::root(), windowEnd - std::chrono::steady_clock::now());
    co_await login(kMajaQuery, kMajaPhone, 6, "after the window");
  });
}

// Close ends a waiting login with 501, stops taking connections before it waits for the requests
// in progress, and ends with the server task's record.
TEST_F(Portal, CloseEndsWaitingLoginsAndRefusesNewConnectionsFirst) {
  settings.login_wait = 60s;  // longer than the test may wait for a login
  run([&]() -> task::Task<> {
    task::Queue<httpclient::Response> waiting(1), sending(1);
    startLogin(kMajaQuery, waiting);
    CO_ASSERT_TRUE(co_await texted(kMajaPhone, 1));
    // A second login is still sending its question when the portal closes.
    smsgateway::Faults slow;
    slow.delay = 1500ms;
    gateway->setFaults(slow);
    startLogin(kChidiQuery, sending);
    CO_ASSERT_TRUE(co_await eventually([&] { return api->requestsInProgress() == 2; }));

    task::Event closed;
    auto closing = [](std::shared_ptr<Server> api, task::Event done) -> task::Task<> {
      co_await api->Close();
      done.set();
    };
    task::spawn("test", closing(api, closed));
    auto r = co_await answer(waiting);
    expectError(r, 501, "Server closing.", "the waiting login");

    // While the sending login is still in progress, nobody else gets in.
    EXPECT_FALSE(closed.is_set());
    boost::asio::ip::tcp::socket probe(task::executor());
    boost::system::error_code ec;
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), api->port());
    co_await probe.async_connect(ep, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    EXPECT_TRUE(ec) << "the listener is closed before the wait";
    EXPECT_FALSE(closed.is_set());

    r = co_await answer(sending);
    expectError(r, 501, "Server closing.", "the login that was sending");
    CO_ASSERT_TRUE(co_await eventually([&] { return closed.is_set(); }, 10s));
    EXPECT_EQ(
        sink->count({"level=INFO msg=\"client API exited\" reason=\"http: Server closed\"\n"}), 1u);
    gateway->setFaults({});
  });
}

// Log-out needs the phone and that employee's token, also once the login window has closed; it
// ends the token at once: the alert routes and the keep-alive refuse it from then on.
TEST_F(Portal, LogoutEndsTheTokenAtOnce) {
  run([&]() -> task::Task<> {
    login(kMajaPhone, kMajaToken, 1);
    login(kChidiPhone, kChidiToken, 11);  // the window has closed
    const auto logout = [&](std::string query, std::string token) {
      Call c;
      c.method = "POST";
      c.target = "/api/logout" + query;
      if (!token.empty()) c.headers = {bearer(token)};
      return call(std::move(c));
    };
    const auto alerts = [&](std::string token) {
      Call c;
      c.target = std::string("/api/alerts?") + kMajaQuery;
      c.headers = {bearer(std::move(token))};
      return call(std::move(c));
    };
    const auto stored = [&](const uuid::UUID& id) {
      return scalar("SELECT auth_token FROM public.employees WHERE id = '" + id.str() + "'");
    };
    CO_ASSERT_EQ((co_await alerts(kMajaToken)).status, 200);

    expectError(co_await logout("", kMajaToken), 400, "No client phone supplied.", "no phone");
    expectError(co_await logout(std::string("?") + kMajaQuery, ""), 401, "Unauthorized.",
                "no token");
    expectError(co_await logout(std::string("?") + kMajaQuery, kChidiToken), 401, "Unauthorized.",
                "another employee's token");
    EXPECT_EQ(stored(kMaja), kMajaToken);

    auto r = co_await logout(std::string("?") + kMajaQuery, kMajaToken);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(stored(kMaja), std::nullopt);
    expectError(co_await alerts(kMajaToken), 401, "Unauthorized.", "the alerts after log-out");
    Call keep;
    keep.method = "POST";
    keep.target = "/api/keepalive";
    keep.headers = {json()};
    keep.body = std::string(R"({"token": ")") + kMajaToken + "\"}";
    expectError(co_await call(keep), 400, "No employee exists.", "the keep-alive after log-out");
    expectError(co_await logout(std::string("?") + kMajaQuery, kMajaToken), 401, "Unauthorized.",
                "a second log-out");

    r = co_await logout(std::string("?") + kChidiQuery, kChidiToken);
    EXPECT_EQ(r.status, 200) << "an expired login\n" << r.body;
    EXPECT_EQ(scalar("SELECT count(*) FROM public.employees WHERE auth_token IS NOT NULL"), "0");
  });
}

// Keep-alive: the exact media type, a known token, an open window; success renews the window.
TEST_F(Portal, KeepAlive) {
  run([&]() -> task::Task<> {
    login(kMajaPhone, kMajaToken, 9);
    login(kChidiPhone, kChidiToken, 11);
    struct Case {
      std::string name;
      std::string contentType;
      std::string body;
      int status;
      std::string message;
    };
    const std::string maja = std::string(R"({"token": ")") + kMajaToken + "\"}";
    const std::vector<Case> cases = {
        {"media type parameter", "application/json; charset=utf-8", maja, 400,
         "Content-Type header not application/json."},
        {"no media type", "", maja, 400, "Content-Type header not application/json."},
        {"not JSON", "application/json", "token", 400, "Failed to parse JSON body."},
        {"token of another type", "application/json", R"({"token": 5})", 400,
         "Failed to parse JSON body."},
        {"unknown token", "application/json", R"({"token": "NOTATOKEN0000000"})", 400,
         "No employee exists."},
        {"no token", "application/json", "{}", 400, "No employee exists."},
        {"expired", "application/json", std::string(R"({"TOKEN": ")") + kChidiToken + "\"}", 408,
         "Auth timeout."},
    };
    for (const auto& c : cases) {
      Call call;
      call.method = "POST";
      call.target = "/api/keepalive";
      if (!c.contentType.empty()) call.headers = {{"Content-Type", c.contentType}};
      call.body = c.body;
      auto r = co_await this->call(call);
      expectError(r, c.status, c.message, c.name);
    }
    EXPECT_EQ(sink->count({"level=ERROR msg=\"Client API\" PostKeepAlive=\"Content-Type not "
                           "application/json\"\n"}),
              2u);
    EXPECT_EQ(sink->count({"level=ERROR msg=\"Client API\" \"PostKeepAlive body unmarshal\"="}),
              2u);

    Call ok;
    ok.method = "POST";
    ok.target = "/api/keepalive";
    ok.headers = {json()};
    ok.body = maja;
    auto r = co_await call(ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(
        scalar("SELECT (now() - last_auth_time < interval '1 minute')::text FROM public.employees "
               "WHERE id = '" +
               kMaja.str() + "'"),
        "true");
  });
}

// What the server itself answers: unknown paths, other methods, bodies over the limit, and a
// client too slow to send its request.
TEST_F(Portal, ServerAnswersAndLimits) {
  settings.body_limit = 64 * 1024;
  run([&]() -> task::Task<> {
    Call c;
    c.target = "/api/alerts/";
    {
      auto answered = co_await call(c);
      expectError(answered, 404, "404 page not found", "trailing slash");
    }
    c.target = "/nothing";
    {
      auto answered = co_await call(c);
      expectError(answered, 404, "404 page not found", "unknown path");
    }
    c.method = "PUT";
    c.target = "/api/alerts";
    auto r = co_await call(c);
    expectError(r, 405, "Method Not Allowed", "PUT");
    EXPECT_EQ(r.header("Allow"), "GET, HEAD, POST");
    c.method = "GET";
    c.target = "/api/keepalive";
    r = co_await call(c);
    expectError(r, 405, "Method Not Allowed", "GET of a POST route");
    EXPECT_EQ(r.header("Allow"), "POST");

    // A body at the limit reaches the handler; one byte more does not.
    Call post;
    post.method = "POST";
    post.target = "/api/keepalive";
    post.headers = {json()};
    post.body = std::string(settings.body_limit, ' ');
    {
      auto answered = co_await call(post);
      expectError(answered, 400, "Failed to parse JSON body.", "at the limit");
    }
    post.body.push_back(' ');
    {
      auto answered = co_await call(post);
      expectError(answered, 413, "Request Entity Too Large", "over the limit");
    }

    // A client that stops in the middle of its request is cut off at the read time-out.
    using boost::asio::ip::tcp;
    tcp::socket slow(task::executor());
    boost::system::error_code ec;
    tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), api->port());
    co_await slow.async_connect(ep, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    CO_ASSERT_TRUE(!ec) << ec.message();
    const std::string partial = "GET /api/entries HTTP/1.1\r\nHost: portal\r\n";
    co_await boost::asio::async_write(slow, boost::asio::buffer(partial),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    char buf[256];
    const auto n = co_await boost::asio::async_read(
        slow, boost::asio::buffer(buf),
        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();
    EXPECT_EQ(n, 0u) << "nothing is answered";
    EXPECT_TRUE(co_await eventually(
        [&] {
          return sink->count(
                     {"level=ERROR msg=\"http: read request from 127.0.0.1:", "i/o timeout"}) == 1;
        },
        5s))
        << sink->all();
  });
}

// Bodies in memory and answers not yet taken share budgets across the connections: a request
// whose body would pass its budget is answered 503 (Retry-After: 1) without being read, one whose
// answer would is answered 503 in its place; what is given back lets the next one in.
TEST_F(Portal, BodiesAndAnswersBeyondTheirBudgetsGet503) {
  constexpr std::size_t kBody = 64 * 1024;
  constexpr std::size_t kBig = 16 << 20;  // more than the sockets of loopback take in
  settings.body_limit = kBody;
  settings.body_budget = 4 * kBody;
  settings.answer_budget = 2 * kBig + kBig / 2;
  settings.read_timeout = 30s;  // the slow bodies wait longer than the test
  settings.write_timeout = 30s;
  using boost::asio::ip::tcp;
  namespace asio = boost::asio;
  run([&]() -> task::Task<> {
    api->addRoute("GET", "/test/big", [&](portal::Request&) -> task::Task<portal::Answer> {
      portal::Answer a;
      a.body = std::string(kBig, 'b');
      co_return a;
    });
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), api->port());
    // A connection that sends `data` and then waits.
    const auto open = [&](std::string data) -> task::Task<std::unique_ptr<tcp::socket>> {
      auto s = std::make_unique<tcp::socket>(task::executor());
      s->open(tcp::v4());
      s->set_option(asio::socket_base::receive_buffer_size(4096));
      boost::system::error_code ec;
      co_await s->async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        co_await asio::async_write(*s, asio::buffer(data),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      EXPECT_FALSE(ec) << ec.message();
      co_return s;
    };
    // What the connection receives until the server closes it.
    const auto rest = [](tcp::socket& s) -> task::Task<std::string> {
      std::string got;
      boost::system::error_code ec;
      co_await asio::async_read(s, asio::dynamic_buffer(got),
                                asio::redirect_error(asio::use_awaitable, ec));
      co_return got;
    };
    const auto expectOverBudget = [](const std::string& answer, const std::string& what) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << what << ": " << answer.substr(0, 200);
      EXPECT_NE(answer.find("\r\nRetry-After: 1\r\n"), std::string::npos) << what << ": " << answer;
    };
    const std::string head =
        "POST /api/keepalive HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    const std::string sized = head + "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";

    std::vector<std::unique_ptr<tcp::socket>> slow;
    for (int i = 0; i < 4; ++i) slow.push_back(co_await open(sized + std::string(1000, ' ')));
    CO_ASSERT_TRUE(co_await eventually([&] { return api->bodyBytesHeld() == 4 * kBody; }));
    {
      auto beyond = co_await open(sized);
      expectOverBudget(co_await rest(*beyond), "a body beyond the budget");
      auto chunked = co_await open(head + "Transfer-Encoding: chunked\r\n\r\n400\r\n" +
                                   std::string(1024, ' ') + "\r\n");
      expectOverBudget(co_await rest(*chunked), "a chunked body beyond the budget");
    }
    EXPECT_EQ(api->bodyBytesHeld(), 4 * kBody);
    slow.front()->close();
    CO_ASSERT_TRUE(co_await eventually([&] { return api->bodyBytesHeld() == 3 * kBody; }));
    Call within;
    within.method = "POST";
    within.target = "/api/keepalive";
    within.headers = {json()};
    within.body = std::string(kBody, ' ');
    expectError(co_await call(within), 400, "Failed to parse JSON body.", "a body within it again");
    slow.clear();
    CO_ASSERT_TRUE(co_await eventually([&] { return api->bodyBytesHeld() == 0; }));

    // Two clients that take only the first bytes of their answers hold them.
    const std::string get = "GET /test/big HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<std::unique_ptr<tcp::socket>> unread;
    for (int i = 0; i < 2; ++i) {
      unread.push_back(co_await open(get));
      char first[12];
      boost::system::error_code ec;
      co_await asio::async_read(*unread.back(), asio::buffer(first),
                                asio::redirect_error(asio::use_awaitable, ec));
      EXPECT_EQ(std::string_view(first, sizeof first), "HTTP/1.1 200") << ec.message();
    }
    EXPECT_EQ(api->answerBytesHeld(), 2 * kBig);
    Call big;
    big.target = "/test/big";
    auto refused = co_await call(big);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("Retry-After"), "1");
    unread.front()->close();
    CO_ASSERT_TRUE(co_await eventually([&] { return api->answerBytesHeld() == kBig; }));
    auto served = co_await call(big);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body.size(), kBig);
    unread.clear();
    CO_ASSERT_TRUE(co_await eventually([&] { return api->answerBytesHeld() == 0; }));
  });
}

// A request whose handler throws is answered 500 and its connection closed; the failure is
// logged once, and the portal goes on serving.
TEST_F(Portal, AFailingRequestIsAnswered500AndThePortalGoesOn) {
  run([&]() -> task::Task<> {
    api->addRoute("GET", "/test/throws", [](portal::Request&) -> task::Task<portal::Answer> {
      throw std::runtime_error("handler broke");
      co_return portal::Answer{};
    });
    Call c;
    c.target = "/test/throws";
    auto failed = co_await call(c);
    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_EQ(failed.header("Connection"), "close");
    EXPECT_EQ(sink->count({"level=ERROR msg=\"http: panic serving 127.0.0.1:", "handler broke"}), 1u)
        << sink->all();
    c.target = "/nothing";
    auto next = co_await call(c);
    expectError(next, 404, "404 page not found", "after the failure");
  });
}

// A portal that cannot listen says so and is absent; its Close returns.
TEST_F(Portal, ListenFailureIsLoggedAndCloseReturns) {
  run([&]() -> task::Task<> {
    const std::string taken = "127.0.0.1:" + std::to_string(api->port());
    auto second = Server::create(taken, *store, sms, logger, settings);
    EXPECT_EQ(second->port(), 0);
    co_await second->Close();
    EXPECT_EQ(sink->count({"level=INFO msg=\"Starting Client API\" addr=" + taken + "\n"}), 1u);
    EXPECT_EQ(sink->count({"level=INFO msg=\"client API exited\" reason=\"listen tcp " + taken +
                           ": bind: Address already in use\"\n"}),
              1u)
        << sink->all();
  });
}

}  // namespace
