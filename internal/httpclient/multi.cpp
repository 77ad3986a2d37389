#include "internal/httpclient/multi.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/httpclient/detail/easy.hpp"

namespace httpclient {

namespace asio = boost::asio;

namespace detail {

namespace {

using Completion = void(errors::Result<Response>);
using Handler = asio::any_completion_handler<Completion>;

// Idle easy handles kept for later requests (their option memory, not their connections: those
// belong to the multi handle).
constexpr std::size_t kIdleHandles = 64;
// Idle connections kept, and connections to one server at most (further requests wait for one):
// a burst opens no more connections than are kept afterwards, and no more TLS handshakes run on
// the loop at once. Curl's default size of the cache follows the number of requests in the
// multi handle at the moment a connection becomes idle, so after a burst it would close all but
// a few of them.
constexpr long kIdleConnections = 64;

}  // namespace

// One request in the multi handle.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
  std::uint64_t id = 0;
  Request request;
  CURL* easy = nullptr;
  HeaderList headers;
  Collected got;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Optional because any_completion_handler's move assignment recurses in Boost 1.81: the handler
  // is only ever move-constructed.
  std::optional<Handler> handler;
};

// The multi handle of one event loop. Curl tells through its socket callback which sockets to
// watch for what, and through its timer callback when to call it back; both callbacks run inside
// curl calls and only set up Asio waits, never calling curl again. The waits' handlers, run by the
// loop, are the only places that call curl_multi_socket_action, and answers are posted to their
// callers, so no caller code runs while curl is inside a call either.
class Multi : public std::enable_shared_from_this<Multi> {
 public:
  explicit Multi(task::Executor ex);
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  static std::shared_ptr<Multi> forLoop(const task::Executor& ex);

  errors::Result<std::unique_ptr<Transfer>> prepare(Request request, const Settings& settings);
  void start(std::unique_ptr<Transfer> t, Handler handler);
  [[nodiscard]] std::size_t connections() const { return connections_; }

 private:
  // A socket curl asked to watch. The descriptor never owns the socket: curl closes it, after
  // telling us to stop watching (CURL_POLL_REMOVE), when the descriptor has been released.
  struct Watch {
    Watch(const task::Executor& ex, curl_socket_t s) : fd(s), desc(ex) {}
    ~Watch() { forget(); }
    void forget() {
      removed = true;
      if (desc.is_open()) (void)desc.release();  // cancels the pending waits
    }
    curl_socket_t fd;
    asio::posix::stream_descriptor desc;
    int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT
    bool reading = false;
    bool writing = false;
    // Set when curl stopped watching: a wait that completed before is stale, even when the number
    // already belongs to another socket.
    bool removed = false;
  };

  // Installed in the caller's cancellation slot.
  struct Cancel {
    std::weak_ptr<Multi> multi;
    std::uint64_t id;
    void operator()(asio::cancellation_type_t type) const {
      if ((type & asio::cancellation_type::all) == asio::cancellation_type::none) return;
      if (auto m = multi.lock()) m->cancel(id);
    }
  };

  static int onSocket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int onTimer(CURLM* multi, long timeout_ms, void* userp);
  static curl_socket_t onOpen(void* clientp, curlsocktype purpose, curl_sockaddr* address);
  static int onClose(void* clientp, curl_socket_t s);
  void kick();
  int watch(curl_socket_t s, int what);
  void arm(const std::shared_ptr<Watch>& w);
  void ready(const std::shared_ptr<Watch>& w, int event, boost::system::error_code ec);
  void action(curl_socket_t s, int events);
  void collectDone();
  void finish(std::uint64_t id, errors::Result<Response> result, bool clear_slot);
  void cancel(std::uint64_t id);
  CURL* takeEasy();
  void giveBack(CURL* easy);

  task::Executor ex_;
  CURLM* multi_;
  asio::steady_timer timer_;
  bool timer_armed_ = false;  // a wait for curl's timer is pending
  bool kick_posted_ = false;  // an action for curl's timer is posted
  bool closing_ = false;
  std::uint64_t next_id_ = 0;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  // The connections' sockets, opened and closed through our callbacks: their watches stay
  // registered with the loop while the connection is idle, and end before the socket is closed.
  std::unordered_set<curl_socket_t> owned_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;
  std::vector<CURL*> idle_;
  std::size_t connections_ = 0;
};

Multi::Multi(task::Executor ex) : ex_(std::move(ex)), multi_(nullptr), timer_(ex_) {
  globalInit();
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return;  // every request then fails
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kIdleConnections);
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kIdleConnections);
}

Multi::~Multi() {
  closing_ = true;
  for (auto& [id, t] : transfers_) curl_multi_remove_handle(multi_, t->easy);
  transfers_.clear();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);  // closes the cached connections
  for (auto& [s, w] : watches_) w->forget();
  watches_.clear();
  for (CURL* e : idle_) curl_easy_cleanup(e);
}

std::shared_ptr<Multi> Multi::forLoop(const task::Executor& ex) {
  static std::mutex mu;
  static std::map<const asio::execution_context*, std::weak_ptr<Multi>> loops;
  const asio::execution_context* key = &asio::query(ex, asio::execution::context);
  std::lock_guard lock(mu);
  std::erase_if(loops, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = loops.find(key); it != loops.end()) return it->second.lock();
  auto m = std::make_shared<Multi>(ex);
  loops.emplace(key, m);
  return m;
}

CURL* Multi::takeEasy() {
  if (idle_.empty()) return curl_easy_init();
  CURL* e = idle_.back();
  idle_.pop_back();
  return e;
}

void Multi::giveBack(CURL* easy) {
  if (idle_.size() >= kIdleHandles) {
    curl_easy_cleanup(easy);
    return;
  }
  curl_easy_reset(easy);  // drops the pointers into the finished transfer
  idle_.push_back(easy);
}

errors::Result<std::unique_ptr<Transfer>> Multi::prepare(Request request,
                                                         const Settings& settings) {
  if (auto st = checkRequest(request); !st.ok()) return st.error();
  if (auto st = checkURL(request); !st.ok()) return st.error();
  auto t = std::make_unique<Transfer>();
  t->id = ++next_id_;
  t->request = std::move(request);
  t->easy = multi_ != nullptr ? takeEasy() : nullptr;
  if (t->easy == nullptr)
    return requestError(t->request, t->request.url, "cannot create a connection handle");
  CURL* h = t->easy;
  t->headers = configure(h, t->request, settings, settings.timeout, true, t->got, t->errbuf);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(settings.max_redirects));
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Multi::onOpen);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Multi::onClose);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
  return t;
}

void Multi::start(std::unique_ptr<Transfer> t, Handler handler) {
  const std::uint64_t id = t->id;
  CURL* easy = t->easy;
  t->handler.emplace(std::move(handler));
  auto slot = asio::get_associated_cancellation_slot(*t->handler);
  transfers_.emplace(id, std::move(t));
  if (CURLMcode rc = curl_multi_add_handle(multi_, easy); rc != CURLM_OK) {
    const Request& r = transfers_.at(id)->request;
    finish(id, requestError(r, r.url, curl_multi_strerror(rc)), true);
    return;
  }
  // Curl asked for its timer inside the add; the request starts when it fires.
  if (slot.is_connected()) slot.emplace<Cancel>(Cancel{weak_from_this(), id});
}

int Multi::onSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  return static_cast<Multi*>(userp)->watch(s, what);
}

int Multi::watch(curl_socket_t s, int what) {
  auto it = watches_.find(s);
  if (what == CURL_POLL_REMOVE) {
    if (it == watches_.end()) return 0;
    if (owned_.count(s) != 0) {
      it->second->wanted = 0;  // an idle connection: kept registered until onClose
    } else {
      it->second->forget();  // a socket curl closes itself (name resolution)
      watches_.erase(it);
    }
    return 0;
  }
  if (closing_) return 0;
  if (it == watches_.end()) {
    auto w = std::make_shared<Watch>(ex_, s);
    boost::system::error_code ec;
    w->desc.assign(s, ec);
    if (ec) return -1;  // curl fails the transfers on this socket rather than leave them waiting
    it = watches_.emplace(s, std::move(w)).first;
  }
  it->second->wanted = what;
  arm(it->second);
  return 0;
}

void Multi::arm(const std::shared_ptr<Watch>& w) {
  // Curl's sockets are level-triggered for it: a wait is started again after every action for as
  // long as curl wants that direction. A wait for a direction curl no longer wants stays pending;
  // when it completes it is ignored.
  if ((w->wanted & CURL_POLL_IN) != 0 && !w->reading) {
    w->reading = true;
    auto on_ready = [weak = weak_from_this(), w](boost::system::error_code ec) {
      if (auto m = weak.lock()) m->ready(w, CURL_CSELECT_IN, ec);
    };
    w->desc.async_wait(asio::posix::descriptor_base::wait_read, std::move(on_ready));
  }
  if ((w->wanted & CURL_POLL_OUT) != 0 && !w->writing) {
    w->writing = true;
    auto on_ready = [weak = weak_from_this(), w](boost::system::error_code ec) {
      if (auto m = weak.lock()) m->ready(w, CURL_CSELECT_OUT, ec);
    };
    w->desc.async_wait(asio::posix::descriptor_base::wait_write, std::move(on_ready));
  }
}

void Multi::ready(const std::shared_ptr<Watch>& w, int event, boost::system::error_code ec) {
  const bool in = event == CURL_CSELECT_IN;
  (in ? w->reading : w->writing) = false;
  if (w->removed || ec == asio::error::operation_aborted) return;
  if ((w->wanted & (in ? CURL_POLL_IN : CURL_POLL_OUT)) == 0) return;
  action(w->fd, ec ? CURL_CSELECT_ERR : event);
  if (!w->removed) arm(w);
}

curl_socket_t Multi::onOpen(void* clientp, curlsocktype, curl_sockaddr* address) {
  auto* m = static_cast<Multi*>(clientp);
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  // A watch left under this number belonged to a socket closed behind our back: its
  // registration went with that socket.
  if (auto it = m->watches_.find(fd); it != m->watches_.end()) {
    it->second->forget();
    m->watches_.erase(it);
  }
  m->owned_.insert(fd);
  return fd;
}

int Multi::onClose(void* clientp, curl_socket_t s) {
  auto* m = static_cast<Multi*>(clientp);
  if (auto it = m->watches_.find(s); it != m->watches_.end()) {
    it->second->forget();  // deregistered while the socket is still open
    m->watches_.erase(it);
  }
  m->owned_.erase(s);
  return ::close(s);
}

int Multi::onTimer(CURLM*, long timeout_ms, void* userp) {
  auto* m = static_cast<Multi*>(userp);
  if (m->closing_) return 0;
  if (timeout_ms < 0) {
    m->timer_.cancel();
    m->timer_armed_ = false;
    return 0;
  }
  // Zero means "as soon as possible": from the loop, never from inside this callback.
  if (timeout_ms == 0) {
    m->kick();
    return 0;
  }
  // A pending wait that ends sooner is kept: curl, called early, sets its timer again. This
  // spares re-arming the loop's timer each time a transfer moves curl's next deadline.
  const auto due = task::Clock::now() + std::chrono::milliseconds(timeout_ms);
  if (m->timer_armed_ && m->timer_.expiry() <= due) return 0;
  m->timer_.expires_at(due);
  m->timer_armed_ = true;
  auto on_expiry = [weak = m->weak_from_this()](boost::system::error_code ec) {
    if (ec) return;  // replaced or cancelled
    auto self = weak.lock();
    if (!self) return;
    self->timer_armed_ = false;
    self->action(CURL_SOCKET_TIMEOUT, 0);
  };
  m->timer_.async_wait(std::move(on_expiry));
  return 0;
}

void Multi::kick() {
  if (kick_posted_) return;
  kick_posted_ = true;
  auto run = [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->kick_posted_ = false;
    self->action(CURL_SOCKET_TIMEOUT, 0);
  };
  asio::post(ex_, std::move(run));
}

void Multi::action(curl_socket_t s, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, s, events, &running);
  collectDone();
}

void Multi::collectDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode rc = msg->data.result;  // read before the removal frees the message
    Transfer* t = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
    curl_multi_remove_handle(multi_, easy);
    long opened = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &opened);
    connections_ += static_cast<std::size_t>(opened);
    if (t == nullptr) continue;
    if (rc != CURLE_OK) {
      finish(t->id,
             requestError(t->request, t->request.url, failureReason(rc, t->errbuf),
                          failureCode(easy, rc)),
             true);
      continue;
    }
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    std::string url = effective != nullptr ? std::string(effective) : t->request.url;
    finish(t->id, answer(easy, std::move(t->got), std::move(url)), true);
  }
}

void Multi::cancel(std::uint64_t id) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return;  // answered already
  Transfer& t = *it->second;
  // Outside any curl call: the cancellation comes from a handler of the loop. The connection of
  // an unfinished exchange is closed, not cached.
  curl_multi_remove_handle(multi_, t.easy);
  // The slot is left alone: this runs inside its handler.
  finish(id, requestError(t.request, t.request.url, "context canceled", ErrCancelled.code), false);
}

void Multi::finish(std::uint64_t id, errors::Result<Response> result, bool clear_slot) {
  auto node = transfers_.extract(id);
  std::unique_ptr<Transfer> t = std::move(node.mapped());
  Handler h(std::move(*t->handler));
  if (clear_slot) {
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
  }
  giveBack(std::exchange(t->easy, nullptr));
  t.reset();
  auto ex = asio::get_associated_executor(h, ex_);
  auto deliver = [h = std::move(h), result = std::move(result)]() mutable {
    std::move(h)(std::move(result));
  };
  // Through the loop, on the caller's executor: never inside the curl call that finished it.
  asio::post(ex_, asio::bind_executor(ex, std::move(deliver)));
}

namespace {

struct StartTransfer {
  template <class CompletionHandler>
  void operator()(CompletionHandler&& handler, std::shared_ptr<Multi> multi,
                  std::unique_ptr<Transfer> t) const {
    multi->start(std::move(t), Handler(std::forward<CompletionHandler>(handler)));
  }
};

template <class Token>
auto asyncTransfer(std::shared_ptr<Multi> multi, std::unique_ptr<Transfer> t, Token&& token) {
  return asio::async_initiate<Token, Completion>(StartTransfer{}, token, std::move(multi),
                                                 std::move(t));
}

}  // namespace

}  // namespace detail

Agent::Agent(Settings settings, task::Executor ex)
    : settings_(std::move(settings)), multi_(detail::Multi::forLoop(ex)) {}

std::size_t Agent::connectionsOpened() const { return multi_->connections(); }

task::Task<errors::Result<Response>> Agent::perform(Request request) const {
  auto multi = multi_;  // kept until the answer, whatever becomes of this agent
  auto prepared = multi->prepare(std::move(request), settings_);
  if (!prepared.ok()) co_return prepared.error();
  auto t = std::move(*prepared);
  co_return co_await detail::asyncTransfer(multi, std::move(t), asio::use_awaitable);
}

task::Task<errors::Result<Response>> Agent::perform(Request request, task::Scope scope) const {
  auto multi = multi_;
  auto prepared = multi->prepare(std::move(request), settings_);
  if (!prepared.ok()) co_return prepared.error();
  auto t = std::move(*prepared);
  if (scope.cancelled()) {
    co_return detail::requestError(t->request, t->request.url, "context canceled",
                                   ErrCancelled.code);
  }
  // Whichever ends first: the answer, or the scope (which then takes the request out and makes
  // it complete; the group waits for that).
  auto transfer = detail::asyncTransfer(multi, std::move(t), asio::deferred);
  auto stop = scope.flag().timer.async_wait(asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(transfer), std::move(stop));
  auto [order, result, ec] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)ec;
  co_return std::move(result);
}

}  // namespace httpclient
