#include "cmd/client/topics/topics.hpp"

#include <string>
#include <vector>

#include "cmd/client/telemetry/telemetry.hpp"

namespace topics {

namespace {

constexpr auto kSmsUpdate = static_cast<std::size_t>(Stream::sms_update);
constexpr auto kAlerts = static_cast<std::size_t>(Stream::alerts);
constexpr auto kSmsReply = static_cast<std::size_t>(Stream::sms_reply);

}  // namespace

errors::Result<Session> parseSession(std::string_view text) {
  if (text == "clean") return Session::clean;
  if (text == "persistent") return Session::persistent;
  return errors::make("not a session (clean or persistent): \"" + std::string(text) + "\"");
}

std::string sessionShownName(std::string_view user) { return std::string(user) + "_active"; }

std::string sessionClientID(std::string_view user, std::string_view siteValue) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = sessionShownName(user) + "_";
  for (std::size_t i = 0; i < siteValue.size() && i < 8; ++i) {
    const auto byte = static_cast<unsigned char>(siteValue[i]);
    id += kHex[byte >> 4];
    id += kHex[byte & 0xF];
  }
  return id;
}

TopicStreams::TopicStreams(std::shared_ptr<logging::Logger> l, std::shared_ptr<mq::Client> c,
                           Limits limits, Options options)
    : ctx(task::Scope::root()),
      logger(std::move(l)),
      client_(std::move(c)),
      refusals_(RefusalLog::make(logger, limits.refusalRecordPeriod)),
      options_(options) {
  for (std::size_t i = 0; i < fifos.size(); ++i) {
    auto& f = fifos[i];
    f = std::make_shared<StreamBuffer>();
    f->queue.SetLimits(limits.maxPayloads, limits.maxBytes);
    f->key = kStreamKeys[i];
    f->refusals = refusals_;
    // Only the central side publishes the other topics; a hive account can reach the alerts
    // topic, and a retained reply would be answered again at every subscription.
    f->ignoresRetained = i == kAlerts || i == kSmsReply;
    if (i == kAlerts) {
      f->keyedByHive = true;
      f->maxPayload = limits.maxAlertPayload;
    }
  }
}

void TopicStreams::deliver(StreamBuffer& f, mq::Message&& m) {
  auto& metrics = telemetry::metrics();
  if (m.Retained && f.ignoresRetained) {
    metrics.payloads_ignored(f.key, telemetry::ignored::retained).inc();
    f.refusals->count(std::string(f.key) + " retained");
    return;
  }
  if (m.Payload.size() > f.maxPayload) {
    metrics.alerts_refused(telemetry::refused::too_large).inc();
    f.refusals->count(std::string(f.key) + " " + std::string(telemetry::refused::too_large));
    return;
  }
  const auto key = f.keyedByHive ? claimedHive(m.Payload) : std::string();
  if (f.queue.Put(std::move(m.Payload), key)) f.doorbell.try_send(0);
}

task::Task<errors::Result<std::shared_ptr<TopicStreams>>> TopicStreams::Init(
    std::shared_ptr<logging::Logger> logger, const mq::ClientConfig& cfg, mq::Settings settings,
    Limits limits, Options options) {
  auto c = co_await mq::ClientInit(logger, cfg, settings);
  if (!c) co_return c.error().wrap("mqtt init");
  std::shared_ptr<TopicStreams> obj(new TopicStreams(logger, *c, limits, options));
  obj->brokerName_ = cfg.Name;
  obj->sessionID_ = sessionClientID(
      cfg.User, std::string_view(options.sessionValue.data(), options.sessionValue.size()));
  obj->sessionShown_ = sessionShownName(cfg.User);
  for (std::size_t i = 0; i < kStreamKeys.size(); ++i) {
    auto it = cfg.Topics.find(std::string(kStreamKeys[i]));
    if (it != cfg.Topics.end()) obj->topics_[i] = it->second;
    obj->startForwarder(i);
  }
  co_await obj->takeTurn();
  Turn turn(obj->turn_);
  if (options.actAtStart && options.session == Session::clean) {
    // All five on the admin client, in their order, as the process has always subscribed them.
    for (std::size_t i = 0; i < kStreamKeys.size(); ++i) {
      auto sub = obj->makeSub(i, 0);
      auto q = co_await obj->client_->AddSub(sub);
      co_await obj->adopt(i, std::move(sub), std::move(q));
    }
    obj->acting_ = true;
    co_return obj;
  }
  auto update = obj->makeSub(kSmsUpdate, 0);
  auto q = co_await obj->client_->AddSub(update);
  co_await obj->adopt(kSmsUpdate, update, std::move(q));
  if (options.actAtStart) {
    auto st = co_await obj->actLocked();
    if (st) co_return obj;
    // Ended here, leaving the admin client open: it belongs to the broker's registry, and a
    // later Init uses it again.
    obj->closeStarted = true;
    obj->ctx.cancel();
    for (std::size_t i = 0; i < kStreamKeys.size(); ++i) co_await obj->endStreamLocked(i);
    std::vector<mq::SubscriberPtr> mine = {update};
    co_await obj->client_->RemoveSubs(std::move(mine));
    obj->closed.set();
    co_return st.error().wrap("mqtt init");
  }
  // Standing by: a stream without a topic could never be subscribed; it ends now, as it would
  // when acting from the start.
  for (auto s : kActingStreams) {
    const auto i = static_cast<std::size_t>(s);
    if (!obj->topics_[i].empty()) continue;
    obj->logger->error("MQTT Manager", {{"Topic key " + std::string(kStreamKeys[i]),
                                         "missing from the configuration: its stream ends"}});
    co_await obj->endStreamLocked(i);
  }
  co_return obj;
}

mq::SubscriberPtr TopicStreams::makeSub(std::size_t i, int qos) const {
  // Runs on the MQTT library's thread: parks the payload and rings only when the buffer was
  // empty, so a burst costs the event loop one wake-up.
  auto park = [f = fifos[i]](mq::Message&& m) { deliver(*f, std::move(m)); };
  return std::make_shared<mq::Subscriber>(topics_[i], qos, std::move(park));
}

task::Task<> TopicStreams::takeTurn() {
  // The queue holds one value: a second taker waits until the holder's Turn takes it out.
  (void)co_await turn_.send(0);
}

task::Task<errors::Status> TopicStreams::Act() {
  auto self = shared_from_this();
  co_await takeTurn();
  Turn turn(turn_);
  if (closeStarted.load() || acting_.load()) co_return errors::Status{};
  if (auto st = co_await actLocked(); !st) co_return st.error().wrap("mqtt act");
  co_return errors::Status{};
}

task::Task<errors::Status> TopicStreams::actLocked() {
  auto self = shared_from_this();
  std::vector<std::size_t> which;
  std::vector<mq::SubscriberPtr> wanted;
  const bool persistent = options_.session == Session::persistent;
  for (auto s : kActingStreams) {
    const auto i = static_cast<std::size_t>(s);
    if (ended_[i]) continue;
    which.push_back(i);
    // The broker queues for an absent session only what its subscription's QoS allows.
    wanted.push_back(makeSub(i, persistent ? 1 : 0));
  }
  if (!persistent) {
    for (std::size_t k = 0; k < which.size(); ++k) {
      auto q = co_await client_->AddSub(wanted[k]);
      co_await adopt(which[k], wanted[k], std::move(q));
    }
    acting_ = true;
    co_return errors::Status{};
  }
  auto broker = mq::mgrInit(logger)->broker(brokerName_);
  if (!broker) co_return errors::make("broker " + brokerName_ + " is not registered");
  auto opened = co_await broker->OpenSession(sessionID_, brokerName_ + "/" + sessionShown_, wanted,
                                             sessionShown_);
  if (!opened) co_return opened.error();
  session_ = opened->client;
  for (std::size_t k = 0; k < which.size(); ++k) {
    co_await adopt(which[k], wanted[k], opened->queues[k]);
  }
  acting_ = true;
  co_return errors::Status{};
}

task::Task<> TopicStreams::adopt(std::size_t i, mq::SubscriberPtr sub, mq::MessageQueuePtr q) {
  if (!q) {
    co_await endStreamLocked(i);
    co_return;
  }
  subs[i] = sub;
  task::spawn("topic stream", watch(i, std::move(sub), std::move(q)));
}

task::Task<std::size_t> TopicStreams::StandBy() {
  auto self = shared_from_this();
  co_await takeTurn();
  Turn turn(turn_);
  if (closeStarted.load() || !acting_.load()) co_return 0;
  acting_ = false;
  // No longer in force before they are removed: their watchers then leave the streams open.
  std::vector<mq::SubscriberPtr> letGo;
  for (auto s : kActingStreams) {
    auto& sub = subs[static_cast<std::size_t>(s)];
    if (sub) letGo.push_back(std::move(sub));
    sub = nullptr;
  }
  if (session_) {
    // Without unsubscribing: the broker keeps the session for the next active process.
    auto session = std::move(session_);
    co_await session->Leave();
  } else {
    co_await client_->RemoveSubs(std::move(letGo));
  }
  // Nothing reaches the buffers any more: what they hold is dropped.
  std::size_t dropped = 0;
  for (auto s : kActingStreams) {
    const auto i = static_cast<std::size_t>(s);
    if (!ended_[i]) dropped += co_await restartForwarder(i);
  }
  co_return dropped;
}

std::shared_ptr<PayloadQueue> TopicStreams::stream(Stream s) const {
  return fifos[static_cast<std::size_t>(s)]->ch;
}

std::shared_ptr<PayloadQueue> TopicStreams::stream(std::string_view key) const {
  for (std::size_t i = 0; i < kStreamKeys.size(); ++i) {
    if (kStreamKeys[i] == key) return fifos[i]->ch;
  }
  return nullptr;
}

std::size_t TopicStreams::discard(Stream s) {
  return fifos[static_cast<std::size_t>(s)]->queue.TakeAll().size();
}

task::Task<> TopicStreams::watch(std::size_t i, mq::SubscriberPtr sub, mq::MessageQueuePtr q) {
  auto self = shared_from_this();
  auto f = fifos[i];
  // Payloads reach the buffer through the subscription's sink; the subscription queue only tells
  // that the subscription was removed.
  while (true) {
    auto r = co_await task::receive(*q, ctx);
    if (r.wake == task::Wake::done) {
      deliver(*f, std::move(*r.value));
      continue;
    }
    if (r.wake != task::Wake::closed) co_return;  // Close ends the stream
    break;
  }
  co_await takeTurn();
  Turn turn(turn_);
  if (subs[i] != sub) co_return;  // let go by StandBy, or ended already
  logging::print("exiting sub loop for " + sub->Topic + "\n");
  co_await endStreamLocked(i);
}

task::Task<> TopicStreams::endStreamLocked(std::size_t i) {
  if (ended_[i]) co_return;
  ended_[i] = true;
  subs[i] = nullptr;
  auto f = fifos[i];
  auto run = forwarders_[i];
  f->queue.Flush();
  run->scope.cancel();
  co_await run->stopped.wait();
  reportDropped(i);
  f->ch->close();
}

void TopicStreams::startForwarder(std::size_t i) {
  forwarders_[i] = std::make_shared<Forwarder>(ctx.child());
  task::spawn("topic forwarder", getFifo(i, forwarders_[i]));
}

task::Task<std::size_t> TopicStreams::restartForwarder(std::size_t i) {
  auto run = forwarders_[i];
  run->scope.cancel();
  co_await run->stopped.wait();
  std::size_t dropped = run->dropped ? 1 : 0;
  dropped += fifos[i]->queue.TakeAll().size();
  reportDropped(i);
  startForwarder(i);
  co_return dropped;
}

task::Task<> TopicStreams::getFifo(std::size_t i, ForwarderPtr run) {
  auto self = shared_from_this();
  auto f = fifos[i];
  const auto& scope = run->scope;
  while (!scope.cancelled()) {
    // Taken out only now, when the reader may want it: while the reader stalls, the payloads wait
    // in the bounded queue, not here.
    auto payload = f->queue.Get();
    // The queue has room again: a burst of drops, if any, is over.
    reportDropped(i);
    if (!payload) {
      if ((co_await task::receive(f->doorbell, scope)).wake != task::Wake::done) break;
      continue;
    }
    // A reader already waiting takes the payload at once (try_send leaves it alone otherwise).
    // A reader just handed the previous payload is usually back after one turn of the loop, so
    // give it that turn before the full wait until the reader takes it, or the scope ends (the
    // payload is then dropped).
    if (!f->ch->channel().try_send(boost::system::error_code{}, std::move(*payload))) {
      co_await task::asio::post(task::executor(), task::asio::use_awaitable);
      if (scope.cancelled()) {
        run->dropped = true;
        break;
      }
      if (!f->ch->channel().try_send(boost::system::error_code{}, std::move(*payload)) &&
          co_await task::send(*f->ch, std::move(*payload), scope) != task::Wake::done) {
        run->dropped = true;
        break;
      }
    }
  }
  run->stopped.set();
}

TopicStreams::Figures TopicStreams::figures(Stream s) const {
  const auto i = static_cast<std::size_t>(s);
  return {fifos[i] ? fifos[i]->queue.Size() : 0, dropped_[i].load(std::memory_order_relaxed)};
}

void TopicStreams::reportDropped(std::size_t i) {
  const auto dropped = fifos[i]->queue.TakeDropped();
  if (dropped == 0) return;
  dropped_[i].fetch_add(dropped, std::memory_order_relaxed);
  logger->error("MQTT Manager", {{"Topic " + topics_[i] + " buffer full",
                                  std::to_string(dropped) + " oldest payloads dropped"}});
}

task::Task<> TopicStreams::Close() {
  auto self = shared_from_this();
  if (closeStarted.exchange(true)) {
    co_await closed.wait();
    co_return;
  }
  {
    co_await takeTurn();
    Turn turn(turn_);
    acting_ = false;
    ctx.cancel();
    for (std::size_t i = 0; i < kStreamKeys.size(); ++i) co_await endStreamLocked(i);
    if (session_) {
      auto session = std::move(session_);
      co_await session->Leave();
    }
  }
  co_await client_->Close();
  refusals_->close();
  closed.set();
}

}  // namespace topics
