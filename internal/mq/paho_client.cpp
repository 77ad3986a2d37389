// The client: Paho connection, subscriptions and the hand-over of received messages.
#include <unistd.h>

#include "internal/mq/paho_client.hpp"

namespace mq {

namespace {

// What a call into Paho threw: Paho's return code (MQTTASYNC_*) and the text.
struct PahoFailure {
  bool failed = false;
  int code = 0;
  std::string text;
};

// Runs calls into Paho and catches whatever they throw. Every Paho call made on the blocking pool
// or on Paho's threads goes through here: an exception escaping a pool job or a Paho handler
// would end the process.
template <class F>
PahoFailure pahoCall(F&& f) noexcept {
  try {
    f();
    return {};
  } catch (const mqtt::exception& e) {
    return {true, e.get_return_code(), e.what()};
  } catch (const std::exception& e) {
    return {true, MQTTASYNC_FAILURE, e.what()};
  } catch (...) {
    return {true, MQTTASYNC_FAILURE, "unknown failure in the MQTT library"};
  }
}

}  // namespace

// ---- Subscriber ----

MessageQueuePtr Subscriber::activate() {
  std::lock_guard lock(mu);
  {
    std::lock_guard w(wake_->mu);
    wake_->removing = false;
    wake_->adding = true;
  }
  ret = std::make_shared<MessageQueue>(0);
  active_ = true;
  return ret;
}

void Subscriber::subCallback(Message m) {
  std::unique_lock lock(mu);
  if (!active_) return;
  if (sink_) {
    sink_(std::move(m));
    return;
  }
  auto& ch = ret->channel();
  // Fast path: the reader is already waiting. try_send leaves the message alone when it fails.
  if (ch.try_send(boost::system::error_code{}, std::move(m))) return;
  auto wake = wake_;
  auto taken = std::make_shared<bool>(false);  // guarded by wake->mu
  ch.async_send(boost::system::error_code{}, std::move(m),
                [wake, taken](boost::system::error_code) {
                  {
                    std::lock_guard w(wake->mu);
                    *taken = true;
                  }
                  wake->cv.notify_all();
                });
  std::unique_lock w(wake->mu);
  // Removal wakes this wait; the message is then dropped when the queue closes. While the
  // subscription is being added, the message stays queued for the reader to come.
  wake->cv.wait(w, [&] { return *taken || wake->removing || wake->adding; });
}

void Subscriber::added() {
  std::lock_guard w(wake_->mu);
  wake_->adding = false;
}

void Subscriber::beginRemoval() {
  {
    std::lock_guard w(wake_->mu);
    wake_->removing = true;
  }
  wake_->cv.notify_all();
}

void Subscriber::remove() {
  beginRemoval();
  std::lock_guard lock(mu);
  active_ = false;
  if (ret) ret->close();
}

// ---- client ----

PahoClient::PahoClient(std::shared_ptr<Broker> b, std::string user, std::string password,
                       std::string clientID, bool keepSession, std::string statusName,
                       std::string shownID)
    : broker(b),
      brokerName(b->cfg.Name),
      username(std::move(user)),
      pw(std::move(password)),
      id(std::move(clientID)),
      shownID_(shownID.empty() ? id : std::move(shownID)),
      keepSession_(keepSession),
      who_(keepSession ? shownID_ : username),
      logger(b->logger),
      settings(b->settings),
      cert(b->cfg.Cert),
      state_(trackConnection(
          statusName.empty() ? brokerName + "/" + username : std::move(statusName), username)) {
  resubscribeListener.self = this;
}

PahoClient::~PahoClient() {
  // Normally released by disconnect() already; a client dropped without it releases here.
  paho_ = nullptr;
  conn.reset();
  if (caFd >= 0) ::close(caFd);
}

task::Task<> PahoClient::release(bool disconnectFirst) {
  paho_ = nullptr;
  if (state_) state_->connected = false;
  if (!conn) co_return;
  auto work = [c = std::move(conn), disconnectFirst,
               quiesce = settings.disconnectQuiesce]() mutable {
    // Refused when already disconnected.
    if (disconnectFirst) (void)pahoCall([&] { c->disconnect(quiesce)->wait_for(quiesce + 5s); });
    // Refused while a connect or reconnect attempt is under way: the handlers then stay set until
    // the destruction below, and this client outlives them.
    (void)pahoCall([&] { c->disable_callbacks(); });
    c.reset();
  };
  co_await task::offload(std::move(work));
}

task::Task<errors::Status> PahoClient::connect() {
  auto self = shared_from_this();
  auto b = broker.lock();
  const auto url = brokerURL(b->cfg.Protocol, b->cfg.Address, b->cfg.Port);
  logging::print("Broker " + brokerName + " connaddress " + url + "\n");
  const std::string failPrefix = "broker " + brokerName + " client " + who_ + " connect fail";

  mqtt::connect_options opts;
  // A kept session: the broker keeps the subscriptions and queues messages of QoS >= 1 while the
  // client is away, and hands them over right after the next connection under the same id.
  opts.set_clean_session(!keepSession_);
  opts.set_user_name(username);
  opts.set_password(pw);
  opts.set_keep_alive_interval(settings.keepAlive);
  opts.set_automatic_reconnect(settings.minReconnectWait, settings.maxReconnectWait);
  opts.set_connect_timeout(settings.connectTimeout);
  if (!cert.empty() || usesTLS(url)) {
    auto tls = loadTLSConfig(cert, caFd);
    if (!tls) co_return tls.error().wrap(failPrefix);
    opts.set_ssl(std::move(*tls));
  }
  // Paho takes its process-wide lock to create a client and holds it while connect() resolves
  // the host: both run on the blocking pool.
  struct Started {
    std::unique_ptr<mqtt::async_client> conn;
    PahoFailure failure;
  };
  auto start = [this, url, opts = std::move(opts), wait = settings.connectWait]() mutable {
    Started s;
    s.failure = pahoCall([&] {
      s.conn = std::make_unique<mqtt::async_client>(url, id);
      paho_ = s.conn.get();
      s.conn->set_message_callback([this](mqtt::const_message_ptr m) { onMessage(std::move(m)); });
      s.conn->set_connected_handler([this](const std::string&) { onConnected(); });
      s.conn->set_connection_lost_handler([this](const std::string& c) { onConnectionLost(c); });
      connectTok_ = s.conn->connect(opts);
      connectTok_->wait_for(wait);  // still pending after the wait: it goes on in the background
    });
    return s;
  };
  auto started = co_await task::offload(std::move(start));
  conn = std::move(started.conn);
  if (started.failure.failed) {
    co_await release(false);
    co_return errors::make(started.failure.text).wrap(failPrefix);
  }
  co_return errors::Status{};
}

bool PahoClient::keptForFirstConnection(int pahoCode, bool wasConnected) const {
  if (wasConnected || pahoCode != MQTTASYNC_DISCONNECTED || !connectTok_) return false;
  return !connectTok_->is_complete() || connectTok_->get_return_code() == MQTTASYNC_SUCCESS;
}

MessageQueuePtr PahoClient::registerLocked(const SubscriberPtr& sub) {
  if (sub->Topic.empty()) {
    // The library would send it, and the broker would drop the connection.
    logger->error("MQTT Manager", {{"Broker " + brokerName + " Client " + shownID_ + " Topic " +
                                        sub->Topic + " subscribe",
                                    "invalid topic filter: empty"}});
    return nullptr;
  }
  if (subs.contains(sub->Topic)) {
    logger->warn("Broker Handler",
                 {{"Client " + username + " attempt to subscribe to same topic", sub->Topic}});
    return nullptr;
  }
  // Registered before the request goes out, so that a message arriving right after the broker's
  // acknowledgement (a retained one) finds its subscription.
  auto q = sub->activate();
  subs.emplace(sub->Topic, sub);
  return q;
}

task::Task<MessageQueuePtr> PahoClient::AddSub(SubscriberPtr sub) {
  if (!sub) co_return nullptr;
  auto self = shared_from_this();
  MessageQueuePtr q;
  {
    std::lock_guard lock(subsMu);
    q = registerLocked(sub);
  }
  if (!q) co_return nullptr;
  // Read before the request: when the first connection completes after this, onConnected finds
  // the subscription registered and makes it.
  const bool wasConnected = everConnected_.load();
  co_return co_await subscribeRegistered(std::move(sub), std::move(q), wasConnected);
}

MessageQueuePtr PahoClient::hold(SubscriberPtr sub) {
  if (!sub) return nullptr;
  std::lock_guard lock(subsMu);
  return registerLocked(sub);
}

task::Task<MessageQueuePtr> PahoClient::confirm(SubscriberPtr sub, MessageQueuePtr q) {
  auto self = shared_from_this();
  if (!sub || !q) co_return nullptr;
  const bool wasConnected = everConnected_.load();
  // Once connected, onConnected has made the request already: this second one changes nothing.
  co_return co_await subscribeRegistered(std::move(sub), std::move(q), wasConnected);
}

task::Task<MessageQueuePtr> PahoClient::subscribeRegistered(SubscriberPtr sub, MessageQueuePtr q,
                                                            bool wasConnected) {
  auto self = shared_from_this();
  auto subscribe = [c = conn.get(), topic = sub->Topic, qos = sub->Qos,
                    wait = settings.subscribeWait]() -> PahoFailure {
    if (!c) return {true, MQTTASYNC_FAILURE, "client closed"};
    return pahoCall([&] { c->subscribe(topic, qos)->wait_for(wait); });
  };
  auto failure = co_await task::offload(std::move(subscribe));
  if (!failure.failed) {
    sub->added();
    co_return q;
  }
  logger->error("MQTT Manager", {{"Broker " + brokerName + " Client " + shownID_ + " Topic " +
                                      sub->Topic + " subscribe",
                                  failure.text}});
  // Refused only because the first connection is still pending: kept, and made by onConnected
  // as soon as the connection completes.
  if (keptForFirstConnection(failure.code, wasConnected)) {
    sub->added();
    co_return q;
  }
  {
    std::lock_guard lock(subsMu);
    auto it = subs.find(sub->Topic);
    if (it != subs.end() && it->second == sub) subs.erase(it);
  }
  auto deactivate = [sub] { sub->remove(); };
  co_await task::offload(std::move(deactivate));
  co_return nullptr;
}

task::Task<> PahoClient::removeSub(SubscriberPtr sub) {
  auto self = shared_from_this();
  auto remove = [sub, c = conn.get()] {
    // Paho holds its lock while a hand-over waits in onMessage: release that wait first, and
    // unsubscribe before taking the subscription's lock, never under it.
    sub->beginRemoval();
    // Not awaited. Refused when not connected: the broker has forgotten the subscription already.
    if (c) (void)pahoCall([&] { c->unsubscribe(sub->Topic); });
    sub->remove();
  };
  co_await task::offload(std::move(remove));
  std::lock_guard lock(subsMu);
  auto it = subs.find(sub->Topic);
  if (it != subs.end() && it->second == sub) subs.erase(it);
}

task::Task<> PahoClient::RemoveSubs(std::vector<SubscriberPtr> list) {
  auto self = shared_from_this();
  for (auto& s : list) {
    if (!s) continue;
    bool inForce = false;
    {
      std::lock_guard lock(subsMu);
      auto it = subs.find(s->Topic);
      inForce = it != subs.end() && it->second == s;
    }
    if (inForce) co_await removeSub(s);
  }
}

task::Task<> PahoClient::disconnect() {
  auto self = shared_from_this();
  co_await release(true);
}

void PahoClient::beginRemovalOfAll() {
  std::lock_guard lock(subsMu);
  for (auto& [topic, s] : subs) s->beginRemoval();
}

task::Task<> PahoClient::removeAll() {
  auto self = shared_from_this();
  std::vector<SubscriberPtr> all;
  {
    std::lock_guard lock(subsMu);
    for (auto& [topic, s] : subs) all.push_back(s);
  }
  // The library's threads, and with them every call into the library, stand still while any
  // hand-over waits: release them all before the first unsubscribe.
  for (auto& s : all) s->beginRemoval();
  for (auto& s : all) co_await removeSub(s);
}

task::Task<> PahoClient::Close() {
  auto self = shared_from_this();
  co_await removeAll();
  co_await disconnect();
  if (auto b = broker.lock()) {
    std::lock_guard lock(b->mu);
    auto it = b->clients.find(username);
    if (it != b->clients.end() && it->second == self) b->clients.erase(it);
  }
}

task::Task<> PahoClient::Leave() {
  auto self = shared_from_this();
  // The library's threads stand still while a hand-over waits: release them before the
  // disconnection. Once the library's connection object is gone, no sink is called any more.
  beginRemovalOfAll();
  co_await release(true);
  std::vector<SubscriberPtr> all;
  {
    std::lock_guard lock(subsMu);
    for (auto& [topic, s] : subs) all.push_back(s);
    subs.clear();
  }
  auto end = [all = std::move(all)] {
    for (auto& s : all) s->remove();
  };
  co_await task::offload(std::move(end));
  // No longer listed: a client that left on purpose is no connection to wait for.
  state_.reset();
  if (auto b = broker.lock()) b->forgetSession(this);
}

task::Task<errors::Status> PahoClient::publish(const std::string& topic, const std::string& payload,
                                               int qos) {
  auto self = shared_from_this();
  auto publishNow = [c = conn.get(), topic, payload, qos]() -> PahoFailure {
    if (!c) return {true, MQTTASYNC_FAILURE, "client closed"};
    return pahoCall([&] { c->publish(topic, payload.data(), payload.size(), qos, false)->wait(); });
  };
  auto failure = co_await task::offload(std::move(publishNow));
  if (!failure.failed) co_return errors::Status{};
  co_return errors::make(failure.text);
}

void PahoClient::onMessage(mqtt::const_message_ptr msg) {
  Message m;
  m.Duplicate = msg->is_duplicate();
  m.Qos = static_cast<QOS>(msg->get_qos());
  m.Retained = msg->is_retained();
  m.Topic = msg->get_topic();
  m.MessageID = static_cast<std::uint16_t>(msg->c_struct().msgid);
  m.Payload = msg->get_payload_str();  // the record's own copy
  std::vector<SubscriberPtr> targets;
  {
    std::lock_guard lock(subsMu);
    for (auto& [filter, s] : subs) {
      if (s->active() && topicMatches(filter, m.Topic)) targets.push_back(s);
    }
  }
  if (targets.empty()) {
    logger->info("Client " + shownID_ + " received from topic " + m.Topic + ": " + m.Payload);
    return;
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    targets[i]->subCallback(i + 1 == targets.size() ? std::move(m) : m);
  }
}

void PahoClient::onConnected() {
  if (everConnected_.exchange(true)) state_->reconnections.fetch_add(1);
  state_->connected = true;
  logger->info("Broker " + brokerName + " client " + who_, {{"Connection Established", ""}});
  // A clean session: after a reconnection the broker knows none of the subscriptions; at the first
  // connection, those that AddSub kept while it was pending, or hold() registered, are made here.
  // A kept session still holds them after a reconnection: subscribing again changes nothing.
  std::vector<SubscriberPtr> active;
  {
    std::lock_guard lock(subsMu);
    for (auto& [topic, s] : subs) {
      if (s->active()) active.push_back(s);
    }
  }
  auto* c = paho_.load();
  if (!c) return;
  for (auto& s : active) {
    auto failure = pahoCall([&] { c->subscribe(s->Topic, s->Qos, nullptr, resubscribeListener); });
    if (failure.failed) {
      logger->error("MQTT Manager", {{"Broker " + brokerName + " Client " + shownID_ + " Topic " +
                                          s->Topic + " subscribe",
                                      failure.text}});
    }
  }
}

void PahoClient::ResubscribeListener::on_failure(const mqtt::token& tok) {
  std::string topic;
  if (auto topics = tok.get_topics(); topics && !topics->empty()) topic = (*topics)[0];
  self->logger->error("MQTT Manager", {{"Broker " + self->brokerName + " Client " + self->shownID_ +
                                            " Topic " + topic + " subscribe",
                                        mqtt::exception(tok.get_return_code()).what()}});
}

void PahoClient::onConnectionLost(const std::string& cause) {
  const bool wasConnected = state_->connected.exchange(false);
  logger->error("Broker " + brokerName + " client " + who_,
                {{"Connection Lost", cause.empty() ? std::string("connection lost") : cause}});
  if (!keepSession_ || !wasConnected) return;
  auto b = broker.lock();
  if (!b || !b->admin_ || b->admin_.get() == this) return;
  auto admin = b->admin_->state_;
  if (!admin || !admin->connected.load()) return;  // the broker (or the network) went away for both
  auto self = shared_from_this();
  const auto reconnections = admin->reconnections.load();
  task::asio::post(task::executor(), [self, admin, reconnections] {
    task::spawn("mqtt session loss", judgeLoss(self, admin, reconnections));
  });
}

task::Task<> PahoClient::judgeLoss(std::shared_ptr<PahoClient> self,
                                   std::shared_ptr<ConnectionState> admin,
                                   std::uint64_t adminReconnections) {
  co_await task::sleep(task::Scope::root(), self->settings.takeoverSettle);
  // Left meanwhile (standing by, closing): no longer this process's session.
  if (!self->state_ || !admin->connected.load() ||
      admin->reconnections.load() != adminReconnections) {
    co_return;
  }
  countSessionTakeover();
  const auto until = std::chrono::steady_clock::now() + self->settings.takeoverShown;
  self->state_->takenOverUntil = until.time_since_epoch().count();
  self->logger->error(
      "Broker " + self->brokerName + " client " + self->who_,
      {{"session taken over",
        "another connection used the session's client id; user " + self->username}});
}
}  // namespace mq
