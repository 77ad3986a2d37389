/*
 * Runs an HTTPS server on one background thread that answers like an SMS gateway under
 * /2010-04-01, with control routes and a phone page beside it. A gateway request takes a
 * concurrency slot, waits out the configured delay, has its credentials checked and then reaches
 * its route; other paths skip all of that. Accepted texts go into a growing log and into a sending
 * line per account and number. No timer moves them on: their status is worked out from the clock
 * whenever someone reads them. Replies from phones are published first and enter the log only once
 * the broker has them. Handlers, the publisher's callback and the public Server methods share this
 * state under one non-recursive mutex.
 */
#include "tools/smsgateway/smsgateway.hpp"

#include <openssl/rand.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "internal/base64/base64.hpp"
#include "tools/smsgateway/phone_page.hpp"
#include "tools/smsgateway/publisher.hpp"
#include "tools/smsgateway/rest.hpp"
#include "tools/testca/serve.hpp"
#include "tools/testca/testca.hpp"

namespace smsgateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

constexpr std::string_view kVersion = "/2010-04-01";

// Each byte gives two digits, high half first, so 0x3f becomes "3f" and 16 bytes give the 32
// digits that follow "SM" or "PN" in a SID.
std::string random_hex(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  std::string out;
  // Read as unsigned: a negative char would turn into a negative index after the shift.
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

using testca::Request;
using testca::Response;

Response answer(const Request& req, int status, std::string body, std::string_view type) {
  Response res{static_cast<http::status>(status), req.version()};
  res.set(http::field::server, "alert-smsgateway");
  res.set(http::field::content_type, type);
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  // Comes after the body is set, because it derives the Content-Length from it.
  res.prepare_payload();
  return res;
}

Response answer_json(const Request& req, int status, const json& body) {
  return answer(req, status, body.dump(), "application/json; charset=utf-8");
}

Response answer_error(const Request& req, const rest::Failure& f) {
  Response res = answer_json(req, f.status, rest::errorJson(f));
  // The gateway asks for a second before the next try of a request it did not process.
  if (f.status == 429) res.set(http::field::retry_after, "1");
  return res;
}

// For answers that occupy no concurrency slot: the local routes and the refusals beyond the limit.
testca::Answer unheld(Response res) { return {std::move(res), nullptr}; }

// The credentials of an "Authorization: Basic ..." header, or nothing.
std::optional<std::pair<std::string, std::string>> basic_credentials(std::string_view header) {
  constexpr std::string_view kScheme = "basic ";
  // Also covers an absent header, which arrives as an empty view, and keeps the index in the loop
  // below within the header.
  if (header.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) return std::nullopt;
  }
  auto decoded = base64::decode(header.substr(kScheme.size()));
  if (!decoded.ok()) return std::nullopt;
  // The first colon separates, so a token may contain colons but a key may not: "k:a:b" gives the
  // key "k" and the token "a:b".
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

}  // namespace

// All or nothing: at() throws on a missing field and get() on one of the wrong type, and the
// single catch turns either into an error, so no partial list is returned. A number needs only its
// phone_number.
errors::Result<std::vector<Account>> accountsFromJson(std::string_view text) {
  try {
    auto j = json::parse(text);
    if (!j.is_object() || !j.contains("accounts") || !j["accounts"].is_array()) {
      return errors::make("accounts: expected {\"accounts\": [...]}");
    }
    std::vector<Account> out;
    for (const auto& a : j["accounts"]) {
      Account account;
      account.sid = a.at("sid").get<std::string>();
      account.key = a.at("key").get<std::string>();
      account.token = a.at("token").get<std::string>();
      for (const auto& n : a.value("numbers", json::array())) {
        Number number;
        number.phone_number = n.at("phone_number").get<std::string>();
        // A number listed without a SID gets a new one each time the text is parsed, so that SID
        // does not survive a reload.
        number.sid = n.value("sid", "PN" + random_hex(16));
        number.status = n.value("status", std::string("in-use"));
        account.numbers.push_back(std::move(number));
      }
      out.push_back(std::move(account));
    }
    return out;
  } catch (const json::exception& e) {
    return errors::make(std::string("accounts: ") + e.what());
  }
}

// A recorded message and, for one sent through the REST interface, its way to the phone.
struct Entry {
  Message message;
  // Stays default for a reply from a phone; view() returns before reading it when the direction is
  // inbound.
  delivery::Plan plan;
};

// Coroutines run on `thread`, public Server methods on their callers' threads and record() on the
// publisher's thread, hence `mu`. No method keeps `mu` locked across a co_await, and a method that
// locks it must not be called with it held.
struct Server::Impl {
  Options options;

  mutable std::mutex mu;  // guards the state up to `load`
  // setAccounts may replace the whole vector at any moment, so handlers work on a copy of their
  // account and look it up again by SID under the lock.
  std::vector<Account> accounts;
  Faults faults;
  Limits limits;
  std::map<std::string, Outcome> outcomes;  // by destination number
  // Entries are never removed or reordered: `index` and the sending lines refer to them by
  // position.
  std::vector<Entry> log;
  std::unordered_map<std::string, std::size_t> index;  // message SID -> place in `log`
  std::map<std::string, delivery::Line> lines;         // by account and sending number
  std::map<std::string, Load> load;                    // by account SID

  // Declared so that the io_context goes before the TLS context and the state that the
  // connections it still holds refer to, and the acceptor and the thread before the io_context.
  ssl::context tls{ssl::context::tls_server};
  // The hint of 1 holds because only `thread` runs this context; two handlers therefore overlap
  // only where one of them is suspended.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
  std::once_flag stopped;
  std::thread thread;
  // Goes first: its completions are posted to the io_context.
  std::unique_ptr<Publisher> publisher;

  // With options.clock set, creation times, departures and statuses follow that clock, while the
  // delays of the Faults still run on real timers.
  delivery::Clock::time_point now() const {
    return options.clock ? options.clock() : delivery::Clock::now();
  }

  // Lets out of the sending lines what may have left by `at`; with `mu` held.
  void advance_lines(delivery::Clock::time_point at) {
    const auto interval = delivery::intervalOf(limits.send_rate);
    for (auto& [key, line] : lines) {
      // The id is the log position that accept() pushed, so the departure time lands in that
      // entry's plan, where view() finds it. Every reader calls this first; otherwise a text that
      // could have left would still be shown as waiting.
      line.advance(at, interval, [this](std::size_t id, delivery::Clock::time_point left) {
        log[id].plan.sending = left;
      });
    }
  }

  // The message as it stands at `at`; with `mu` held and the lines advanced to `at`.
  static Message view(const Entry& e, delivery::Clock::time_point at) {
    Message m = e.message;
    // A reply has no plan. It is complete on arrival, so all its dates are the time it was
    // prepared.
    if (m.direction == "inbound") {
      m.status = "received";
      m.sent = m.at;
      m.updated = m.at;
      return m;
    }
    // Computed on the copy: the log entry itself never stores a status, and reading it twice at
    // the same time gives the same result.
    auto state = delivery::stateAt(e.plan, at);
    m.status = std::move(state.status);
    m.sent = state.date_sent;
    m.updated = state.date_updated;
    m.error_code = state.error_code;
    m.error_message = std::move(state.error_message);
    return m;
  }

  // `since` is a position in the log, not a time; at or beyond the end the list is empty. All
  // entries are viewed at one and the same time, so they are consistent with each other.
  std::vector<Message> snapshot(std::size_t since) {
    std::lock_guard lock(mu);
    const auto at = now();
    advance_lines(at);
    std::vector<Message> out;
    for (std::size_t i = since; i < log.size(); ++i) out.push_back(view(log[i], at));
    return out;
  }

  // Counts a request of `account_sid` in flight until the returned hold is released, or nothing
  // when the account already has as many as the limit allows. An unknown account is not counted.
  std::optional<std::shared_ptr<void>> take_slot(const std::string& account_sid) {
    std::lock_guard lock(mu);
    bool known = false;
    for (const auto& a : accounts) known = known || a.sid == account_sid;
    // A null hold differs from nullopt: the request goes on, uncounted, to the credential check.
    // Counting it would let made-up SIDs add entries to `load`.
    if (!known) return std::shared_ptr<void>();
    Load& l = load[account_sid];
    // A limit of 0 means none. With a limit of 2, a third request arriving while two are in flight
    // is refused and only raises `refused`.
    if (limits.concurrency > 0 && l.in_flight >= limits.concurrency) {
      ++l.refused;
      return std::nullopt;
    }
    // The increment happens first, so the peak includes this request: with one in flight and a
    // peak of 1, both become 2.
    l.peak = std::max(l.peak, ++l.in_flight);
    // A shared_ptr to null still runs its deleter when the last copy goes, which is what gives the
    // slot back. The deleter locks `mu`, so the hold must not be dropped while `mu` is held.
    return std::shared_ptr<void>(nullptr, [this, account_sid](void*) {
      std::lock_guard lock(mu);
      --load[account_sid].in_flight;
    });
  }

  // The account whose key and token these are, if its SID is `sid`.
  std::optional<Account> authenticate(const Request& req, std::string_view sid) {
    auto creds = basic_credentials(req[http::field::authorization]);
    if (!creds) return std::nullopt;
    std::lock_guard lock(mu);
    for (const auto& a : accounts) {
      // All three must match on the same account, so valid credentials of one account do not open
      // another's paths. The account is returned as a copy because the lock ends here.
      if (a.key == creds->first && a.token == creds->second && a.sid == sid) return a;
    }
    return std::nullopt;
  }

  // Records a reply from a phone.
  void record(Message m) {
    std::lock_guard lock(mu);
    // Taken before the push, when the size is the position the new entry will get.
    index[m.sid] = log.size();
    log.push_back({std::move(m), {}});
  }

  // Records a text accepted for sending and puts it in its number's line; the resource as the
  // create answers it ("queued").
  Message accept(Message m) {
    std::lock_guard lock(mu);
    m.at = now();
    delivery::Plan plan;
    plan.created = m.at;
    plan.sending_for = limits.sending_for;
    plan.sent_for = limits.sent_for;
    // The outcome is copied into the plan now; a later set_outcome for this number affects only
    // texts accepted after it.
    if (auto it = outcomes.find(m.to); it != outcomes.end()) plan.outcome = it->second;
    // Viewed before the line is advanced, so the answer shows the text as just created even if it
    // may leave at once.
    Message created = view({m, plan}, m.at);
    const std::size_t id = log.size();
    // The line is keyed by account and sender, so two numbers of an account do not slow each other
    // down. The second argument is the earliest departure: a text accepted at 10 s with queued_for
    // of 500 ms waits at least until 10.5 s.
    lines[m.account + " " + m.from].push(id, m.at + limits.queued_for);
    index[m.sid] = id;
    log.push_back({std::move(m), std::move(plan)});
    // Only after the entry is in the log, since advancing writes to log[id]; with queued_for of 0
    // the new text may already leave here.
    advance_lines(created.at);
    return created;
  }

  Response list_numbers(const Request& req, const Account& account, const rest::Target& target) {
    std::string filter = target.query("PhoneNumber");
    json list = json::array();
    {
      std::lock_guard lock(mu);  // the account copy may be older than a status change
      for (const auto& a : accounts) {
        if (a.sid != account.sid) continue;
        for (const auto& n : a.numbers) {
          if (filter.empty() || rest::samePhoneNumber(filter, n.phone_number)) {
            list.push_back(rest::numberJson(a.sid, n));
          }
        }
      }
    }
    return answer_json(
        req, 200, rest::numberPageJson(std::string(target.path), std::string(req.target()), list));
  }

  Response create_message(const Request& req, const Account& account, int fault_status) {
    // A forced failure comes before the form is read, so nothing is recorded and no SID is used
    // up.
    if (fault_status != 0) return answer_error(req, rest::faultFailure(fault_status));
    // A body of any other content type counts as an empty form.
    auto form = rest::parseForm(
        req[http::field::content_type].starts_with("application/x-www-form-urlencoded")
            ? std::string_view(req.body())
            : std::string_view());
    Message m;
    m.account = account.sid;
    // operator[] adds a missing name with an empty value, so checkCreate finds "To", "From" and
    // "Body" present in the map, possibly empty.
    m.to = form["To"];
    m.from = form["From"];
    m.body = form["Body"];
    m.direction = "outbound-api";
    {
      // Checked against the current numbers, so a status changed since the credential check
      // counts. The block ends the lock before accept() takes it again.
      std::lock_guard lock(mu);
      for (const auto& a : accounts) {
        if (a.sid == account.sid) {
          auto failure = rest::checkCreate(form, a.numbers);
          if (failure) return answer_error(req, *failure);
        }
      }
    }
    m.sid = "SM" + random_hex(16);
    return answer_json(req, 201, rest::messageJson(accept(std::move(m))));
  }

  Response fetch_message(const Request& req, const Account& account, std::string_view sid,
                         int fault_status, std::string_view path) {
    if (fault_status != 0) return answer_error(req, rest::faultFailure(fault_status));
    std::lock_guard lock(mu);
    auto it = index.find(std::string(sid));
    // A message of another account is answered just like one that does not exist, so its SID is
    // not confirmed to the caller.
    if (it == index.end() || log[it->second].message.account != account.sid) {
      return answer_error(req, rest::notFound(path));
    }
    const auto at = now();
    advance_lines(at);
    return answer_json(req, 200, rest::messageJson(view(log[it->second], at)));
  }

  // A request of an account is refused beyond the concurrency limit before anything else, and
  // is otherwise counted in flight until its answer is written (the delay of the Faults too).
  asio::awaitable<testca::Answer> gateway(const Request& req, const rest::Target& target) {
    auto route = rest::route(req.method_string(), target.path);
    std::shared_ptr<void> slot;
    // A path outside any account has an empty SID; it takes no slot and ends as not found in
    // gateway_route.
    if (!route.account_sid.empty()) {
      auto taken = take_slot(route.account_sid);
      if (!taken) co_return unheld(answer_error(req, rest::tooManyRequests()));
      slot = std::move(*taken);
    }
    // Awaited apart: g++ 12 destroys a temporary twice when co_await stands in a braced
    // initializer.
    Response res = co_await gateway_route(req, target, route);
    co_return testca::Answer{std::move(res), std::move(slot)};
  }

  asio::awaitable<Response> gateway_route(const Request& req, const rest::Target& target,
                                          const rest::Route& route) {
    // A copy, because the lock cannot be held through the waits below. The request keeps these
    // faults to its end, even if setFaults changes them during its delay. Within this method the
    // name hides now().
    Faults now;
    {
      std::lock_guard lock(mu);
      now = faults;
    }
    if (now.delay.count() > 0) {
      asio::steady_timer timer(ioc, now.delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Credentials come before the kind of route, so an unknown path or a wrong method beneath an
    // account is reported only to a caller who owns that account.
    if (!route.account_sid.empty()) {
      auto account = authenticate(req, route.account_sid);
      if (!account) co_return answer_error(req, rest::unauthenticated());
      switch (route.kind) {
        case rest::Route::list_numbers:
          co_return list_numbers(req, *account, target);
        case rest::Route::create_message: {
          // The text is recorded before the hold: it already shows in the messages and moves
          // through its line while the client still waits for the answer. A client that gives up
          // during the hold has sent it nonetheless. Failure answers are held too.
          Response created = create_message(req, *account, now.create_status);
          if (now.create_hold.count() > 0) {
            asio::steady_timer timer(ioc, now.create_hold);
            co_await timer.async_wait(asio::use_awaitable);
          }
          co_return created;
        }
        case rest::Route::fetch_message:
          co_return fetch_message(req, *account, route.message_sid, now.fetch_status, target.path);
        case rest::Route::method_not_allowed:
          co_return answer_error(req, rest::methodNotAllowed(req.method_string()));
        case rest::Route::unknown:
          break;
      }
    }
    co_return answer_error(req, rest::notFound(target.path));
  }

  json messages_json(std::size_t since) {
    json list = json::array();
    for (const Message& m : snapshot(since)) {
      json resource = rest::messageJson(m);
      json item;
      for (const char* key :
           {"sid", "account_sid", "from", "to", "body", "direction", "status", "date_created",
            "date_sent", "date_updated", "error_code", "error_message"}) {
        // Reading a missing key of a json object through operator[] yields null, so each item
        // carries the full set of keys, whatever messageJson left out.
        item[key] = std::move(resource[key]);
      }
      list.push_back(std::move(item));
    }
    return list;
  }

  json limits_json() {
    std::lock_guard lock(mu);
    json out = {{"concurrency", limits.concurrency},
                {"send_rate", limits.send_rate},
                {"queued_ms", limits.queued_for.count()},
                {"sending_ms", limits.sending_for.count()},
                {"sent_ms", limits.sent_for.count()},
                {"outcomes", json::object()},
                {"accounts", json::object()}};
    for (const auto& [number, o] : outcomes) {
      out["outcomes"][number] = {
          {"status", o.status}, {"error_code", o.error_code}, {"error_message", o.error_message}};
    }
    // An account appears here once a request of it has been counted, and stays listed with its
    // peak and refusals after the last one has ended.
    for (const auto& [sid, l] : load) {
      out["accounts"][sid] = {
          {"in_flight", l.in_flight}, {"peak_in_flight", l.peak}, {"refused", l.refused}};
    }
    return out;
  }

  // Before a change of the send rate, the lines are advanced under the rate that held until now.
  void set_limits(const Limits& l) {
    std::lock_guard lock(mu);
    advance_lines(now());
    // Only the send rate reaches texts already in a line. The other durations were fixed when a
    // text was accepted, so changes to them apply to later texts.
    limits = l;
  }

  void set_outcome(const std::string& number, Outcome o) {
    std::lock_guard lock(mu);
    // Erased rather than stored: the plan then keeps its default outcome, and limits_json lists
    // only the numbers that deviate.
    if (o.status == "delivered") {
      outcomes.erase(number);
    } else {
      outcomes[number] = std::move(o);
    }
  }

  // The fields given in `j` replace those of the current limits.
  errors::Status set_limits_json(const json& j) {
    // Works on a copy and unlocks, as set_limits locks again. Nothing is applied until every value
    // has been read and checked, so a wrong type or a negative value leaves the limits as they
    // were.
    Limits l;
    {
      std::lock_guard lock(mu);
      l = limits;
    }
    l.concurrency = j.value("concurrency", l.concurrency);
    l.send_rate = j.value("send_rate", l.send_rate);
    l.queued_for = std::chrono::milliseconds(j.value("queued_ms", l.queued_for.count()));
    l.sending_for = std::chrono::milliseconds(j.value("sending_ms", l.sending_for.count()));
    l.sent_for = std::chrono::milliseconds(j.value("sent_ms", l.sent_for.count()));
    if (l.concurrency < 0 || l.send_rate < 0 || l.queued_for.count() < 0 ||
        l.sending_for.count() < 0 || l.sent_for.count() < 0) {
      return errors::make("limits: no value may be negative");
    }
    set_limits(l);
    return {};
  }

  // The POST routes share one catch: malformed JSON, a missing required field (read with at()) or
  // a wrong type gives a 400 with the parser's message. Other methods on these paths fall through
  // to the 404.
  Response control(const Request& req, const rest::Target& target) {
    const bool get = req.method() == http::verb::get;
    const bool post = req.method() == http::verb::post;
    if (get && target.path == "/control/messages") {
      std::size_t since = 0;
      try {
        std::string s = target.query("since");
        // An absent or empty value lists from the start. Text without a leading number, or a
        // number too large, makes stoul throw.
        if (!s.empty()) since = std::stoul(s);
      } catch (const std::exception&) {
        return answer(req, 400, "since: not a number\n", "text/plain");
      }
      return answer_json(req, 200, messages_json(since));
    }
    try {
      if (post && target.path == "/control/faults") {
        auto j = json::parse(req.body());
        // Starts from defaults, unlike the limits: a field left out is reset to 0, so posting {}
        // clears all faults.
        Faults f;
        f.create_status = j.value("create_status", 0);
        f.fetch_status = j.value("fetch_status", 0);
        f.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
        f.create_hold = std::chrono::milliseconds(j.value("create_hold_ms", 0));
        std::lock_guard lock(mu);
        faults = f;
        return answer_json(req, 200,
                           {{"create_status", f.create_status},
                            {"fetch_status", f.fetch_status},
                            {"delay_ms", f.delay.count()},
                            {"create_hold_ms", f.create_hold.count()}});
      }
      if (get && target.path == "/control/limits") return answer_json(req, 200, limits_json());
      if (post && target.path == "/control/limits") {
        auto status = set_limits_json(json::parse(req.body()));
        if (!status.ok()) return answer(req, 400, status.error().message + "\n", "text/plain");
        return answer_json(req, 200, limits_json());
      }
      if (post && target.path == "/control/outcome") {
        auto j = json::parse(req.body());
        auto o = delivery::makeOutcome(j.value("status", std::string()), j.value("error_code", 0),
                                       j.value("error_message", std::string()));
        if (!o.ok()) return answer(req, 400, o.error().message + "\n", "text/plain");
        set_outcome(j.at("phone_number").get<std::string>(), std::move(*o));
        return answer_json(req, 200, limits_json()["outcomes"]);
      }
      if (post && target.path == "/control/number") {
        auto j = json::parse(req.body());
        if (!set_number_status(j.at("phone_number").get<std::string>(),
                               j.at("status").get<std::string>())) {
          return answer(req, 404, "no account owns that number\n", "text/plain");
        }
        return answer(req, 200, "set\n", "text/plain");
      }
    } catch (const json::exception& e) {
      return answer(req, 400, std::string(e.what()) + "\n", "text/plain");
    }
    return answer(req, 404, "not found\n", "text/plain");
  }

  // Changes every entry with this number, in whichever account it stands; false means that none
  // was found and nothing changed.
  bool set_number_status(const std::string& phone_number, const std::string& status) {
    std::lock_guard lock(mu);
    bool found = false;
    for (auto& a : accounts) {
      for (auto& n : a.numbers) {
        if (n.phone_number == phone_number) {
          n.status = status;
          found = true;
        }
      }
    }
    return found;
  }

  // The reply of `phone` to the account number that last wrote to it (or to `to` when given),
  // not yet recorded.
  errors::Result<Message> prepare_reply(const std::string& phone, const std::string& to,
                                        const std::string& body) {
    Message m;
    m.from = phone;
    m.to = to;
    m.body = body;
    m.direction = "inbound";
    std::lock_guard lock(mu);
    // Searched from the newest entry backwards. If number A and then number B wrote to this phone,
    // a reply without `to` goes to B, and one with `to` set to A goes to A.
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
      const Message& sent = it->message;
      if (sent.direction == "outbound-api" && sent.to == phone && (to.empty() || sent.from == to)) {
        m.to = sent.from;
        m.account = sent.account;
        break;
      }
    }
    // Nobody wrote to this phone, or not from `to`: the account that owns `to` still receives the
    // reply. Without `to` there is nothing to go by, and the reply fails below.
    if (m.account.empty()) {
      for (const auto& a : accounts) {
        for (const auto& n : a.numbers) {
          if (!to.empty() && n.phone_number == to) m.account = a.sid;
        }
      }
    }
    if (m.account.empty()) return errors::make("smsgateway: no account number wrote to " + phone);
    if (body.empty()) return errors::make("smsgateway: a reply needs a body");
    m.sid = "SM" + random_hex(16);
    // Set before publishing, while the entry is logged only afterwards, so a reply can stand in
    // the log behind a text with a later time.
    m.at = now();
    return m;
  }

  // Publishes the reply as {"From", "To", "Body"} and records it once the broker has it; `done`
  // runs on the publisher's thread.
  void send_reply(Message m, std::function<void(errors::Status)> done) {
    // Built first, because `m` is moved into the callback in the next statement.
    std::string payload = json{{"From", m.from}, {"To", m.to}, {"Body", m.body}}.dump();
    publisher->publish(std::move(payload),
                       [this, m = std::move(m), done = std::move(done)](errors::Status s) mutable {
                         // Recorded before `done` runs, so whoever waits for the result finds the
                         // reply in messages() right away. After a failed publish it leaves no
                         // trace in the log.
                         if (s.ok()) record(std::move(m));
                         done(std::move(s));
                       });
  }

  // Turns the callback of send_reply into an asio operation, so that a coroutine can co_await the
  // publish without blocking the server's only thread.
  template <class Token>
  auto async_send_reply(Message m, Token&& token) {
    auto initiation = [this](auto handler, Message m) {
      // std::function requires a copyable callable, but the handler of an awaitable can only be
      // moved; the shared_ptr makes the capturing lambda copyable.
      auto h = std::make_shared<std::decay_t<decltype(handler)>>(std::move(handler));
      send_reply(std::move(m), [h](errors::Status s) {
        auto ex = asio::get_associated_executor(*h);
        // The callback runs on the publisher's thread. Posting to the handler's own executor
        // resumes the coroutine on the io_context's thread, where its request is handled.
        asio::post(ex, [h, s = std::move(s)]() mutable { std::move (*h)(std::move(s)); });
      });
    };
    return asio::async_initiate<Token, void(errors::Status)>(initiation, token, std::move(m));
  }

  asio::awaitable<Response> reply_route(const Request& req) {
    std::string from, to, body;
    try {
      auto j = json::parse(req.body());
      from = j.at("From").get<std::string>();
      body = j.at("Body").get<std::string>();
      to = j.value("To", std::string());
    } catch (const json::exception& e) {
      co_return answer(req, 400, std::string(e.what()) + "\n", "text/plain");
    }
    auto m = prepare_reply(from, to, body);
    if (!m.ok()) co_return answer(req, 400, m.error().message + "\n", "text/plain");
    // Taken from the message before it is moved into the publish; sent only if that succeeds.
    json sent = {{"sid", m->sid}, {"From", m->from}, {"To", m->to}, {"Body", m->body}};
    auto status = co_await async_send_reply(std::move(*m), asio::use_awaitable);
    if (!status.ok()) co_return answer(req, 502, status.error().message + "\n", "text/plain");
    co_return answer_json(req, 200, sent);
  }

  asio::awaitable<testca::Answer> handle(const Request& req) {
    rest::Target target = rest::parseTarget(req.target());
    // The phone page polls the messages twice a second: those requests are not logged.
    if (options.log_requests && target.path != "/control/messages") {
      // The target only: credentials travel in a header, message texts in the body.
      std::fprintf(stderr, "smsgateway: %s %s\n", std::string(req.method_string()).c_str(),
                   std::string(target.path).c_str());
    }
    // The slash is part of the prefix test so that a longer first segment, such as "/2010-04-01x",
    // is treated as a local path.
    if (target.path == kVersion || target.path.starts_with(std::string(kVersion) + "/")) {
      co_return co_await gateway(req, target);
    }
    Response res = co_await local(req, target);
    co_return unheld(std::move(res));
  }

  // The routes of the stand-in itself, outside the gateway's limits.
  asio::awaitable<Response> local(const Request& req, const rest::Target& target) {
    if (target.path == "/phone" && req.method() == http::verb::get) {
      co_return answer(req, 200, std::string(kPhonePage), "text/html; charset=utf-8");
    }
    if (target.path == "/" && req.method() == http::verb::get) {
      Response res = answer(req, 302, "", "text/plain");
      res.set(http::field::location, "/phone");
      co_return res;
    }
    // Kept apart from control() because it has to wait for the broker, and tested before the
    // "/control/" prefix, which would answer it with 404.
    if (target.path == "/control/reply" && req.method() == http::verb::post)
      co_return co_await reply_route(req);
    if (target.path.starts_with("/control/")) co_return control(req, target);
    co_return answer(req, 404, "not found\n", "text/plain");
  }
};

// Everything that can fail comes before the thread starts: an early return then just destroys the
// Impl, with no thread to stop. It also means that the state is filled in before any request can
// read it.
errors::Result<std::unique_ptr<Server>> Server::start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->limits = impl->options.limits;
  // Goes through set_outcome so that a configured "delivered" is treated as one set at run time.
  for (auto& [number, outcome] : impl->options.outcomes) impl->set_outcome(number, outcome);
  if (!impl->options.accounts.empty()) {
    std::ifstream in(impl->options.accounts, std::ios::binary);
    if (!in) return errors::make("smsgateway: cannot read " + impl->options.accounts);
    std::ostringstream text;
    text << in.rdbuf();
    auto accounts = accountsFromJson(text.str());
    if (!accounts.ok()) return accounts.error().wrap("smsgateway: " + impl->options.accounts);
    impl->accounts = std::move(*accounts);
  }
  auto tls = testca::setUpServer("smsgateway", "alert SMS gateway test CA", impl->options.ca_out,
                                 impl->tls);
  if (!tls.ok()) return tls.error();
  auto port = testca::listen("smsgateway", impl->options.listen, impl->acceptor);
  if (!port.ok()) return port.error();
  impl->port = *port;
  auto publisher = Publisher::start(impl->options.mqtt_uri, impl->options.mqtt_user,
                                    impl->options.mqtt_password, impl->options.reply_topic);
  if (!publisher.ok()) return publisher.error();
  impl->publisher = std::move(*publisher);
  // The unique_ptr is moved into the Server below, but the Impl keeps its place on the heap, so
  // the handler and the thread may hold this pointer for as long as the Server lives.
  Impl* raw = impl.get();
  asio::co_spawn(
      raw->ioc,
      testca::serve(raw->acceptor, raw->tls,
                    testca::HoldingHandler([raw](const Request& req) { return raw->handle(req); }),
                    {.read = std::chrono::seconds(60)}),
      asio::detached);
  raw->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

// Runs once, whether called directly or by the destructor. The thread is joined before the
// acceptor is closed, so that no handler uses it meanwhile. Requests still waiting are not
// resumed. Must not be called on the server's own thread, which cannot join itself.
void Server::stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->ioc.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
  });
}

unsigned short Server::port() const { return impl_->port; }

std::string Server::baseURL() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

std::string Server::caFile() const { return impl_->options.ca_out; }

// Log, lines and load counters stay. A request past its credential check goes on with its old copy
// of the account, and a slot already taken is still given back.
void Server::setAccounts(std::vector<Account> accounts) {
  std::lock_guard lock(impl_->mu);
  impl_->accounts = std::move(accounts);
}

void Server::setFaults(Faults faults) {
  std::lock_guard lock(impl_->mu);
  impl_->faults = faults;
}

bool Server::setNumberStatus(const std::string& phone_number, const std::string& status) {
  return impl_->set_number_status(phone_number, status);
}

void Server::setLimits(Limits limits) { impl_->set_limits(limits); }

Limits Server::limits() const {
  std::lock_guard lock(impl_->mu);
  return impl_->limits;
}

void Server::setOutcome(const std::string& phone_number, Outcome outcome) {
  impl_->set_outcome(phone_number, std::move(outcome));
}

// Uses find rather than operator[], so asking about an account without requests returns zeros and
// adds no entry.
Load Server::load(const std::string& account_sid) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->load.find(account_sid);
  return it == impl_->load.end() ? Load{} : it->second;
}

std::vector<Message> Server::messages() const { return impl_->snapshot(0); }

// Blocks until the publisher reports back, so it must not be called on the publisher's thread,
// which has to run the callback. It passes no `to`, so it works only for a phone that an account
// number has written to.
errors::Status Server::reply(const std::string& from, const std::string& body) {
  auto m = impl_->prepare_reply(from, "", body);
  if (!m.ok()) return m.error();
  std::promise<errors::Status> sent;
  auto done = sent.get_future();
  // Capturing the local promise by reference works because get() below keeps this frame alive
  // until the value is set.
  impl_->send_reply(std::move(*m), [&sent](errors::Status s) { sent.set_value(std::move(s)); });
  return done.get();
}

}  // namespace smsgateway
