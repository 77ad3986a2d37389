// SMS sends (create, then fetch) against the gateway stand-in over HTTPS, answering at once.
//
// sms_send_per_s: 50 concurrent senders through smsgw::Client::SendMessage with the pause at
// zero and the account's line as wide as the senders (50 requests in flight, as the bare side
// has), on the event loop. sms_curl_send_per_s: the same request pairs (the same form, headers,
// credentials and TLS roots) made by a bare libcurl multi handle driven by curl_multi_poll, with
// 50 easy handles reused and the message SID taken from the answer by a plain text search.
// The two alternate in slices so that the machine's load weighs alike on both;
// sms_send_ratio = client / curl over all slices.
//
// sms_pause_loop_lag_ms: the worst lag of a 10 ms ticker on the event loop while 200 sends are in
// their normal one-second pause; sms_send_burst_loop_lag_ms: the same over the whole run of those
// sends, their 200 creates and fetches included. Both are the median of three rounds.
#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/smsgw/client.hpp"
#include "tests/support/keygen/keygen.hpp"
#include "tools/smsgateway/smsgateway.hpp"
#include "tools/smsgateway/test_account.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSenders = 50;
constexpr int kPairs = 6;
constexpr auto kSlice = 2s;
constexpr int kPausedSends = 200;
constexpr int kLagRounds = 3;

using namespace smsgateway::testaccount;
constexpr const char* kBody = "Alert 4711 on hive North: pump pressure low. Reply with code 123456";

// Runs one coroutine on the process's event loop until it ends.
template <class F>
void onLoop(F make) {
  auto& ctx = task::context();
  ctx.restart();
  boost::asio::co_spawn(ctx, make(), [&ctx](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    ctx.stop();
  });
  ctx.run();
}

struct Tally {
  long sent = 0;
  long failed = 0;
  Clock::duration spent{};
  [[nodiscard]] double perSecond() const {
    return static_cast<double>(sent) / std::chrono::duration<double>(spent).count();
  }
};

// One slice of the client: kSenders tasks send one message after another until the deadline.
void clientSlice(const smsgw::Client& client, Tally& tally) {
  onLoop([&]() -> task::Task<> {
    const auto start = Clock::now();
    const auto deadline = start + kSlice;
    auto left = std::make_shared<int>(kSenders);
    auto done = std::make_shared<task::Event>();
    auto sender = [](const smsgw::Client& client, Clock::time_point deadline, Tally& tally,
                     std::shared_ptr<int> left, std::shared_ptr<task::Event> done) -> task::Task<> {
      while (Clock::now() < deadline) {
        auto st = co_await client.SendMessage(kTo, kBody);
        if (st.ok()) {
          ++tally.sent;
        } else if (++tally.failed == 1) {
          std::fprintf(stderr, "send failed: %s\n", st.error().message.c_str());
        }
      }
      if (--*left == 0) done->set();
    };
    for (int i = 0; i < kSenders; ++i) task::spawn("bench", sender(client, deadline, tally, left, done));
    co_await done->wait();
    tally.spent += Clock::now() - start;
  });
}

// The bare libcurl contestant.
class CurlSenders {
 public:
  CurlSenders(const std::string& base, const std::string& ca_file)
      : base_(base + "/2010-04-01/Accounts/" + kSid) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(kSenders + 14));
    form_ = std::string("To=") + escape(kTo) + "&From=" + escape(kFrom) + "&Body=" + escape(kBody);
    post_headers_ = curl_slist_append(nullptr, "Accept: application/json");
    post_headers_ =
        curl_slist_append(post_headers_, "Content-Type: application/x-www-form-urlencoded");
    post_headers_ = curl_slist_append(post_headers_, "Expect:");
    get_headers_ = curl_slist_append(nullptr, "Accept: application/json");
    senders_.resize(kSenders);
    for (auto& s : senders_) {
      s.easy = curl_easy_init();
      curl_easy_setopt(s.easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(s.easy, CURLOPT_CAINFO, ca_file.c_str());
      curl_easy_setopt(s.easy, CURLOPT_CAPATH, "/etc/ssl/certs");
      curl_easy_setopt(s.easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(s.easy, CURLOPT_USERNAME, kKey);
      curl_easy_setopt(s.easy, CURLOPT_PASSWORD, kToken);
      curl_easy_setopt(s.easy, CURLOPT_TIMEOUT_MS, 30000L);
      curl_easy_setopt(s.easy, CURLOPT_WRITEFUNCTION, &CurlSenders::onBody);
      curl_easy_setopt(s.easy, CURLOPT_WRITEDATA, &s);
      curl_easy_setopt(s.easy, CURLOPT_PRIVATE, &s);
    }
  }
  ~CurlSenders() {
    for (auto& s : senders_) curl_easy_cleanup(s.easy);
    curl_multi_cleanup(multi_);
    curl_slist_free_all(post_headers_);
    curl_slist_free_all(get_headers_);
  }
  CurlSenders(const CurlSenders&) = delete;
  CurlSenders& operator=(const CurlSenders&) = delete;

  void slice(Tally& tally) {
    const auto start = Clock::now();
    const auto deadline = start + kSlice;
    for (auto& s : senders_) create(s);
    while (active_ > 0) {
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const CURLcode rc = msg->data.result;
        Sender* s = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &s);
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_multi_remove_handle(multi_, easy);
        --active_;
        const bool ok = rc == CURLE_OK && status >= 200 && status < 300;
        if (ok && s->creating) {
          fetch(*s);
          continue;
        }
        if (ok) {
          ++tally.sent;
        } else if (++tally.failed == 1) {
          std::fprintf(stderr, "curl send failed: %s, status %ld: %s\n", curl_easy_strerror(rc),
                       status, s->answer.c_str());
        }
        if (Clock::now() < deadline) create(*s);
      }
      if (active_ > 0) curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
    }
    tally.spent += Clock::now() - start;
  }

 private:
  struct Sender {
    CURL* easy = nullptr;
    bool creating = false;
    std::string answer;
    std::string url;
  };

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    static_cast<Sender*>(user)->answer.append(data, size * count);
    return size * count;
  }

  static std::string escape(const char* text) {
    char* e = curl_easy_escape(nullptr, text, 0);
    std::string out(e);
    curl_free(e);
    return out;
  }

  void create(Sender& s) {
    s.creating = true;
    s.answer.clear();
    s.url = base_ + "/Messages.json";
    curl_easy_setopt(s.easy, CURLOPT_URL, s.url.c_str());
    curl_easy_setopt(s.easy, CURLOPT_HTTPHEADER, post_headers_);
    curl_easy_setopt(s.easy, CURLOPT_POST, 1L);  // after a fetch's GET
    curl_easy_setopt(s.easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(form_.size()));
    curl_easy_setopt(s.easy, CURLOPT_POSTFIELDS, form_.c_str());
    curl_multi_add_handle(multi_, s.easy);
    ++active_;
  }

  void fetch(Sender& s) {
    s.creating = false;
    const std::string key = "\"sid\":\"";
    auto at = s.answer.find(key);
    std::string sid = at == std::string::npos ? "" : s.answer.substr(at + key.size(), 34);
    s.answer.clear();
    s.url = base_ + "/Messages/" + sid + ".json";
    curl_easy_setopt(s.easy, CURLOPT_URL, s.url.c_str());
    curl_easy_setopt(s.easy, CURLOPT_HTTPHEADER, get_headers_);
    curl_easy_setopt(s.easy, CURLOPT_HTTPGET, 1L);
    curl_multi_add_handle(multi_, s.easy);
    ++active_;
  }

  std::string base_;
  std::string form_;
  CURLM* multi_ = nullptr;
  curl_slist* post_headers_ = nullptr;
  curl_slist* get_headers_ = nullptr;
  std::vector<Sender> senders_;
  int active_ = 0;  // easy handles in the multi handle
};

struct Lag {
  double paused_ms = -1;  // while every send is in its pause
  double whole_ms = -1;   // from the first create to the last fetch
};

// The worst lag of a 10 ms ticker while kPausedSends sends run with a one-second pause. The
// window in which all of them pause runs from the last create the stand-in recorded to the first
// create plus the pause (no fetch can come earlier).
Lag pausedLoopLag(smsgateway::Server& server, smsgw::Settings settings) {
  settings.pause = 1000ms;
  const std::size_t before = server.messages().size();
  struct Tick {
    std::chrono::system_clock::time_point at;
    Clock::duration lag;
  };
  std::vector<Tick> ticks;
  ticks.reserve(1000);
  long failed = 0;
  onLoop([&]() -> task::Task<> {
    smsgw::Client client = smsgateway::testaccount::client("bench");
    auto st = co_await client.Connect(settings);
    if (!st.ok()) {
      std::fprintf(stderr, "connect: %s\n", st.error().message.c_str());
      ++failed;
      co_return;
    }
    auto left = std::make_shared<int>(kPausedSends);
    auto done = std::make_shared<task::Event>();
    auto one = [](const smsgw::Client& client, long& failed, std::shared_ptr<int> left,
                  std::shared_ptr<task::Event> done) -> task::Task<> {
      auto st = co_await client.SendMessage(kTo, kBody);
      if (!st.ok()) ++failed;
      if (--*left == 0) done->set();
    };
    for (int i = 0; i < kPausedSends; ++i) task::spawn("bench", one(client, failed, left, done));
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer tick(ex);
    while (!done->is_set()) {
      const auto due = Clock::now() + 10ms;
      tick.expires_at(due);
      co_await tick.async_wait(boost::asio::use_awaitable);
      ticks.push_back({std::chrono::system_clock::now(), Clock::now() - due});
    }
  });
  auto messages = server.messages();
  if (failed != 0 || messages.size() != before + kPausedSends) {
    std::fprintf(stderr, "%ld paused sends failed\n", failed);
    return {};
  }
  auto first = messages[before].at;
  auto last = messages.back().at;
  Lag out;
  auto worst_paused = Clock::duration::zero();
  auto worst = Clock::duration::zero();
  for (const auto& t : ticks) {
    worst = std::max(worst, t.lag);
    // A tick counts for the pause when it was due inside the window.
    const auto was_due =
        t.at - std::chrono::duration_cast<std::chrono::system_clock::duration>(t.lag);
    if (was_due > last && t.at < first + settings.pause)
      worst_paused = std::max(worst_paused, t.lag);
  }
  if (last >= first + settings.pause) std::fprintf(stderr, "the creates outlasted the pause\n");
  out.paused_ms = std::chrono::duration<double, std::milli>(worst_paused).count();
  out.whole_ms = std::chrono::duration<double, std::milli>(worst).count();
  return out;
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  testsupport::TempDir dir;
  smsgateway::Options o;
  o.ca_out = (dir.path() / "ca.pem").string();
  auto server = smsgateway::Server::start(o);
  if (!server.ok()) {
    std::fprintf(stderr, "stand-in: %s\n", server.error().message.c_str());
    return 1;
  }
  (*server)->setAccounts({smsgateway::testaccount::account()});

  smsgw::Settings settings;
  settings.base_url = (*server)->baseURL();
  settings.ca_file = (*server)->caFile();
  settings.pause = 0ms;
  settings.concurrency = kSenders;
  smsgw::Client client = smsgateway::testaccount::client("bench");
  bool connected = false;
  onLoop([&]() -> task::Task<> {
    auto st = co_await client.Connect(settings);
    if (!st.ok()) std::fprintf(stderr, "connect: %s\n", st.error().message.c_str());
    connected = st.ok();
  });
  if (!connected) return 1;

  CurlSenders bare(settings.base_url, settings.ca_file);
  Tally warm_client, warm_curl, through_client, through_curl;
  clientSlice(client, warm_client);  // connections and handles made before anything counts
  bare.slice(warm_curl);
  for (int i = 0; i < kPairs; ++i) {
    if (i % 2 == 0) {
      clientSlice(client, through_client);
      bare.slice(through_curl);
    } else {
      bare.slice(through_curl);
      clientSlice(client, through_client);
    }
  }
  if (through_client.failed != 0 || through_curl.failed != 0 || through_curl.sent == 0) {
    std::fprintf(stderr, "failed sends: client %ld, curl %ld\n", through_client.failed,
                 through_curl.failed);
    return 1;
  }
  std::printf("sms_send_per_s: %.0f sends/s\n", through_client.perSecond());
  std::printf("sms_curl_send_per_s: %.0f sends/s\n", through_curl.perSecond());
  std::printf("sms_send_ratio: %.2f\n", through_client.perSecond() / through_curl.perSecond());

  // The median of a few rounds: one round's worst tick also catches the machine's other work.
  std::vector<double> paused, whole;
  for (int i = 0; i < kLagRounds; ++i) {
    const Lag lag = pausedLoopLag(**server, settings);
    if (lag.paused_ms < 0) return 1;
    paused.push_back(lag.paused_ms);
    whole.push_back(lag.whole_ms);
  }
  std::sort(paused.begin(), paused.end());
  std::sort(whole.begin(), whole.end());
  std::printf("sms_pause_loop_lag_ms: %.2f ms\n", paused[paused.size() / 2]);
  std::printf("sms_send_burst_loop_lag_ms: %.2f ms\n", whole[whole.size() / 2]);
  return 0;
}
