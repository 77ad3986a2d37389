#include "internal/smsgw/client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <random>

#include "internal/httpclient/multi.hpp"
#include "internal/smsgw/detail/rest.hpp"

namespace smsgw {

namespace asio = boost::asio;

namespace detail {

// Works byte by byte, so a UTF-8 character becomes one escape per byte. The '+' of an E.164 number
// must be escaped, because a form reads a bare '+' as a space: "+1555" becomes "%2B1555".
std::string urlEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (char c : value) {
    // A plain char may be negative, which isalnum does not accept and which would index kHex out
    // of range.
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  return out;
}

// One entry that fails to decode fails the whole listing; no partial list is returned.
errors::Result<std::vector<IncomingNumber>> decodeIncomingNumbers(std::string_view body) {
  auto j = jsonfields::parse(body);
  if (!j.ok()) return j.error();
  std::vector<IncomingNumber> numbers;
  auto list = [&numbers](const jsonfields::Json& v) -> errors::Status {
    if (!v.is_array()) return errors::make("[]IncomingPhoneNumber");
    for (const auto& item : v) {
      IncomingNumber n;
      jsonfields::Fields f;
      f.text("sid", n.sid).text("phone_number", n.phone_number).text("status", n.status);
      if (auto st = f.decode(item, "IncomingPhoneNumber"); !st.ok()) return st;
      numbers.push_back(std::move(n));
    }
    return {};
  };
  jsonfields::Fields f;
  f.custom("incoming_phone_numbers", list);
  if (auto st = f.decode(*j, "IncomingPhoneNumbers"); !st.ok()) return st.error();
  return numbers;
}

namespace {

// Reads only the top-level fields of a message the client uses (its sid and its delivery): a
// message's answer is read on every send, twice, and the rest of it is not used.
class MessageReader : public nlohmann::json_sax<jsonfields::Json> {
 public:
  std::string sid;
  Delivery delivery;
  std::string date_updated;
  std::string error;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t v) override {
    if (depth_ == 1 && at_ == &error_code_) delivery.error_code = v;
    return value();
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ == 1 && at_ == &error_code_) delivery.error_code = static_cast<std::int64_t>(v);
    return value();
  }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& v) override {
    if (depth_ == 1 && at_ == &error_code_) {
      // The gateway has written codes as text too.
      delivery.error_code = std::atoll(v.c_str());
    } else if (depth_ == 1 && at_ != nullptr) {
      *at_ = std::move(v);
    }
    return value();
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object_ = true;
    ++depth_;
    at_ = nullptr;
    return true;
  }
  bool key(string_t& k) override {
    at_ = nullptr;
    if (depth_ != 1) return true;
    if (k == "sid") at_ = &sid;
    if (k == "status") at_ = &delivery.status;
    if (k == "error_message") at_ = &delivery.error_message;
    if (k == "date_updated") at_ = &date_updated;
    if (k == "error_code") at_ = &error_code_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return value();
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return value();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }
  [[nodiscard]] bool topIsObject() const { return top_is_object_; }

 private:
  bool value() {
    at_ = nullptr;
    return true;
  }
  int depth_ = 0;
  std::string* at_ = nullptr;  // the field the next top-level value goes to
  std::string error_code_;     // only its address is used: the key's mark
  bool top_is_object_ = false;
};

}  // namespace

errors::Result<std::string> decodeMessageSid(std::string_view body) {
  MessageReader reader;
  if (!jsonfields::Json::sax_parse(body, &reader)) return errors::make(reader.error);
  if (!reader.topIsObject()) return errors::make("json: the answer is not an object");
  if (reader.sid.empty()) return errors::make("message created without a sid");
  return reader.sid;
}

std::optional<std::chrono::system_clock::time_point> parseDate(std::string_view text) {
  // "Mon, 04 Jan 2027 14:00:00 +0000": the weekday is not read.
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  auto comma = text.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  text.remove_prefix(comma + 2);
  if (text.size() != 26) return std::nullopt;
  auto num = [&text](std::size_t at, std::size_t n) -> int {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto month = kMonths.find(text.substr(3, 3));
  if (month == std::string_view::npos || month % 3 != 0) return std::nullopt;
  const int day = num(0, 2), year = num(7, 4), hour = num(12, 2), minute = num(15, 2),
            second = num(18, 2), offset = num(22, 4);
  if (day < 1 || year < 0 || hour < 0 || minute < 0 || second < 0 || offset < 0 ||
      (text[21] != '+' && text[21] != '-') || text[2] != ' ' || text[6] != ' ' ||
      text[11] != ' ' || text[14] != ':' || text[17] != ':' || text[20] != ' ')
    return std::nullopt;
  using namespace std::chrono;
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month / 3 + 1)),
                      std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  auto east = minutes((offset / 100) * 60 + offset % 100);
  auto at = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
  return time_point_cast<system_clock::duration>(text[21] == '+' ? at - east : at + east);
}

errors::Result<Delivery> decodeDelivery(std::string_view body) {
  MessageReader reader;
  if (!jsonfields::Json::sax_parse(body, &reader)) return errors::make(reader.error);
  if (!reader.topIsObject()) return errors::make("json: the answer is not an object");
  if (reader.delivery.status.empty()) return errors::make("message without a status");
  if (!reader.date_updated.empty()) reader.delivery.updated = parseDate(reader.date_updated);
  return std::move(reader.delivery);
}

// A body that is not a JSON error is no failure of its own; the answer falls back to the status
// text. A body with code 7 and message "bad" gives "7: bad" with the error code "7".
errors::Error answerError(std::string_view status_text, std::string_view body) {
  auto j = jsonfields::parse(body);
  std::int64_t code = 0;
  std::string message;
  if (j.ok() && j->is_object()) {
    jsonfields::Fields f;
    f.integer("code", code).text("message", message);
    if (!f.decode(*j, "Error").ok()) {
      // Both are reset, so that a half-decoded error is not reported as if it were complete.
      message.clear();
      code = 0;
    }
  }
  if (message.empty()) return errors::make(std::string(status_text));
  if (code == 0) return errors::make(message);
  return errors::make(std::to_string(code) + ": " + message, std::to_string(code));
}

}  // namespace detail

// What one request of the account is built from once it has its slot: nothing else of it
// exists while it waits.
struct Call {
  enum class Kind : std::uint8_t { list_numbers, create, fetch };
  Kind kind = Kind::fetch;
  std::string_view number;  // list_numbers: the number listed; create: From
  std::string_view to;      // create
  std::string_view body;    // create
  std::string_view sid;     // fetch

  static Call create(std::string_view from, std::string_view to, std::string_view body) {
    Call c;
    c.kind = Kind::create;
    c.number = from;
    c.to = to;
    c.body = body;
    return c;
  }
  static Call fetch(std::string_view sid) {
    Call c;
    c.sid = sid;
    return c;
  }
  static Call listNumbers(std::string_view number) {
    Call c;
    c.kind = Kind::list_numbers;
    c.number = number;
    return c;
  }
};

// The REST client: the account's base path, its credentials, the loop's HTTP agent and the line
// its requests wait in.
class Rest {
 public:
  Rest(const Client& c, const Settings& s)
      : agent_(httpSettings(s)),
        account_(trimSlash(s.base_url) + "/" + detail::kApiVersion + "/Accounts/" +
                 detail::urlEncode(c.Sid)),
        credentials_{c.Key, c.Token},
        pause_(s.pause),
        retry_for_(s.retry_for),
        line_(s.line ? s.line : std::make_shared<Line>(s.concurrency, s.events)) {}

  [[nodiscard]] std::chrono::milliseconds pause() const { return pause_; }
  [[nodiscard]] std::chrono::milliseconds retryFor() const { return retry_for_; }

  // The call's answer body when its status is 2xx, else the gateway's error or the transport's.
  // Waits for a slot in `lane` first; tries again what the gateway did not process until
  // `deadline`. Without a scope nothing is raced.
  task::Task<errors::Result<std::string>> call(Lane lane, Call c, task::Clock::time_point deadline,
                                               std::optional<task::Scope> scope) const {
    for (int retry = 0;; ++retry) {
      std::optional<std::chrono::milliseconds> retry_after;
      RetryReason reason{};
      errors::Error failure;
      {
        // Most requests find a slot free: no wait, and no coroutine of the line's.
        auto slot = scope && scope->cancelled() ? std::nullopt : line_->tryTake();
        if (!slot) {
          auto waited = co_await line_->take(lane, scope);
          if (!waited.ok()) co_return waited.error();
          slot = std::move(*waited);
        }
        auto request = build(c, retry);
        auto answer = co_await perform(std::move(request), scope);
        if (answer.ok() && answer->status >= 200 && answer->status <= 299)
          co_return std::move(answer->body);
        if (answer.ok()) {
          failure = detail::answerError(answer->status_text, answer->body);
          if (answer->status != 429) co_return failure;
          reason = RetryReason::too_many_requests;
          retry_after = detail::parseRetryAfter(answer->header("Retry-After"));
        } else {
          failure = answer.error();
          if (!failure.is(httpclient::ErrUnsent)) co_return failure;
          reason = RetryReason::connect;
        }
      }
      // Not processed: tried again after the back-off, without holding a slot meanwhile.
      auto wait =
          detail::retryDelay(retry + 1, jitter(), retry_after, task::Clock::now(), deadline);
      if (!wait) co_return failure;
      line_->retried(reason);
      if (!co_await pauseFor(*wait, scope)) {
        co_return errors::make("context canceled", httpclient::ErrCancelled.code);
      }
    }
  }

  // Waits `d` on a timer, or until the scope is cancelled: false then.
  static task::Task<bool> pauseFor(std::chrono::milliseconds d,
                                   const std::optional<task::Scope>& scope) {
    if (!scope) {
      if (d.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return true;
    }
    if (d.count() <= 0) co_return !scope->cancelled();
    auto wake = co_await task::sleep(*scope, d);
    co_return wake == task::Wake::timed_out;
  }

 private:
  // The request of a call, built when it has its slot. A create is never sent twice by the HTTP
  // client, and one tried again goes on a new connection.
  [[nodiscard]] httpclient::Request build(const Call& c, int retry) const {
    httpclient::Request r;
    r.headers.emplace_back("Accept", "application/json");
    switch (c.kind) {
      case Call::Kind::list_numbers:
        r.url = account_ + "/IncomingPhoneNumbers.json?PhoneNumber=" + detail::urlEncode(c.number);
        break;
      case Call::Kind::fetch:
        r.url = account_ + "/Messages/" + detail::urlEncode(c.sid) + ".json";
        break;
      case Call::Kind::create:
        r.method = "POST";
        r.url = account_ + "/Messages.json";
        r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        r.body = "To=" + detail::urlEncode(c.to) + "&From=" + detail::urlEncode(c.number) +
                 "&Body=" + detail::urlEncode(c.body);
        r.resend = httpclient::Resend::never;
        if (retry > 0) r.connection = httpclient::Connection::fresh;
        break;
    }
    r.basic_auth = credentials_;
    return r;
  }

  // Without a scope the request runs without racing one.
  task::Task<errors::Result<httpclient::Response>> perform(
      httpclient::Request r, const std::optional<task::Scope>& scope) const {
    // Not a coroutine itself: it hands on the agent's task, so `scope` is read before this
    // returns.
    return scope ? agent_.perform(std::move(r), *scope) : agent_.perform(std::move(r));
  }

  // Between 0 and 1, for the back-off.
  static double jitter() {
    thread_local std::minstd_rand random(std::random_device{}());
    return std::uniform_real_distribution<double>(0.0, 1.0)(random);
  }

  static httpclient::Settings httpSettings(const Settings& s) {
    httpclient::Settings h;
    h.timeout = s.timeout;
    h.ca_file = s.ca_file;
    return h;
  }
  static std::string trimSlash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  }

  httpclient::Agent agent_;
  std::string account_;
  httpclient::BasicAuth credentials_;
  std::chrono::milliseconds pause_;
  std::chrono::milliseconds retry_for_;
  std::shared_ptr<Line> line_;
};

Settings settingsFromEnvironment() {
  Settings s;
  // A variable that is set but empty counts as unset and keeps the default.
  if (const char* url = std::getenv(kURLSetting); url != nullptr && *url != '\0') s.base_url = url;
  s.ca_file = httpclient::settingsFromEnvironment().ca_file;
  return s;
}

bool Delivery::final() const {
  return status == "delivered" || status == "undelivered" || status == "failed";
}

namespace {

bool isInService(std::string_view status) {
  // Folds the case of `status` alone, so `want` must be given in lower case: "In-Use" matches
  // "in-use".
  auto equalFold = [status](std::string_view want) {
    if (status.size() != want.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(status[i])) != want[i]) return false;
    }
    return true;
  };
  return equalFold("active") || equalFold("in-use");
}

// The message's delivery as the gateway tells it now: a fetch, and its answer read.
task::Task<errors::Result<Delivery>> delivery(const Rest& rest, Lane lane, std::string_view sid,
                                              task::Clock::time_point deadline,
                                              std::optional<task::Scope> scope) {
  auto fetched = co_await rest.call(lane, Call::fetch(sid), deadline, std::move(scope));
  if (!fetched.ok()) co_return fetched.error();
  co_return detail::decodeDelivery(*fetched);
}

// The send itself, on copies: the record may be replaced or destroyed while it runs. Fails
// only when the create did; the fetch's failure is kept in Sent::fetched.
task::Task<errors::Result<Sent>> send(std::shared_ptr<Rest> rest, std::string name,
                                      std::string from, std::string to, std::string body,
                                      SendOptions options, std::optional<task::Scope> scope) {
  if (!rest) co_return errors::make("client rest api not set up");
  const auto deadline = options.requested.value_or(task::Clock::now()) + rest->retryFor();
  const auto create = Call::create(from, to, body);
  auto created = co_await rest->call(options.lane, create, deadline, scope);
  if (!created.ok()) co_return created.error().wrap("client " + name + " Send Message");
  auto sid = detail::decodeMessageSid(*created);
  if (!sid.ok()) co_return sid.error().wrap("client " + name + " Send Message");

  Sent sent{std::move(*sid), {}, {}};
  const bool paused = co_await Rest::pauseFor(rest->pause(), scope);
  if (!paused) {
    sent.fetched = errors::make("context canceled", httpclient::ErrCancelled.code)
                       .wrap("client " + name + " Sent Message");
    co_return sent;
  }
  if (auto d = co_await delivery(*rest, options.lane, sent.sid, deadline, scope); d.ok()) {
    sent.delivery = std::move(*d);
  } else {
    sent.fetched = d.error().wrap("client " + name + " Sent Message");
  }
  co_return sent;
}

// A message's delivery now.
task::Task<errors::Result<Delivery>> fetchDelivery(std::shared_ptr<Rest> rest, std::string name,
                                                   std::string sid, task::Scope scope) {
  if (!rest) co_return errors::make("client rest api not set up");
  auto d = co_await delivery(*rest, Lane::poll, sid, task::Clock::now() + rest->retryFor(), scope);
  if (!d.ok()) co_return d.error().wrap("client " + name + " Fetch Message");
  co_return std::move(*d);
}

// SendMessage's result: a failed fetch fails the send, although the message was accepted.
task::Task<errors::Status> sent(task::Task<errors::Result<Sent>> sending) {
  auto s = co_await std::move(sending);
  if (!s.ok()) co_return s.error();
  co_return std::move(s->fetched);
}

}  // namespace

task::Task<errors::Status> Client::Connect(Settings settings) {
  client_ = std::make_shared<Rest>(*this, settings);
  auto rest = client_;
  const auto list = Call::listNumbers(FromNumber);
  auto listed =
      co_await rest->call(Lane::answer, list, task::Clock::now() + rest->retryFor(), std::nullopt);
  if (!listed.ok()) co_return listed.error().wrap("get phone number");
  auto numbers = detail::decodeIncomingNumbers(*listed);
  if (!numbers.ok()) co_return numbers.error().wrap("get phone number");
  if (numbers->empty())
    co_return errors::make("phone number " + FromNumber + " is not listed by the account " + Sid);
  const auto& first = numbers->front();
  if (!isInService(first.status)) co_return errors::make("phone number inactive");
  phone_sid_ = first.sid;
  status_ = first.status;
  co_return errors::Status{};
}

task::Task<errors::Status> Client::Connect() { return Connect(settingsFromEnvironment()); }

task::Task<errors::Status> Client::SendMessage(std::string to, std::string body) const {
  return sent(
      send(client_, Name, FromNumber, std::move(to), std::move(body), {}, std::nullopt));
}

task::Task<errors::Status> Client::SendMessage(std::string to, std::string body,
                                               task::Scope scope) const {
  return sent(
      send(client_, Name, FromNumber, std::move(to), std::move(body), {}, std::move(scope)));
}

task::Task<errors::Result<Sent>> Client::SendText(std::string to, std::string body,
                                                  SendOptions options, task::Scope scope) const {
  return send(client_, Name, FromNumber, std::move(to), std::move(body), options,
              std::move(scope));
}

task::Task<errors::Result<Delivery>> Client::Fetch(std::string sid, task::Scope scope) const {
  return fetchDelivery(client_, Name, std::move(sid), std::move(scope));
}

std::string Client::GetPhoneSid() const { return phone_sid_; }
std::string Client::status() const { return status_; }

}  // namespace smsgw
