#include "cmd/client/topics/topics.hpp"

#include <string>

namespace topics {

TopicStreams::TopicStreams(std::shared_ptr<logging::Logger> l, std::shared_ptr<mq::Client> c,
                 Limits limits)
    : ctx(task::Scope::root()), logger(std::move(l)), client_(std::move(c)) {
  for (auto& f : fifos) {
    f = std::make_shared<StreamBuffer>();
    f->queue.SetLimits(limits.maxPayloads, limits.maxBytes);
  }
}

task::Task<errors::Result<std::shared_ptr<TopicStreams>>> TopicStreams::Init(
    std::shared_ptr<logging::Logger> logger, const mq::ClientConfig& cfg,
    mq::Settings settings, Limits limits) {
  auto c = co_await mq::ClientInit(logger, cfg, settings);
  if (!c) co_return c.error().wrap("mqtt init");
  std::shared_ptr<TopicStreams> obj(new TopicStreams(logger, *c, limits));
  for (std::size_t i = 0; i < kStreamKeys.size(); ++i) {
    auto it = cfg.Topics.find(std::string(kStreamKeys[i]));
    // Runs on the MQTT library's thread: parks the payload and rings only when the buffer was
    // empty, so a burst costs the event loop one wake-up.
    auto park = [f = obj->fifos[i]](mq::Message&& m) {
      if (f->queue.Put(std::move(m.Payload))) f->doorbell.try_send(0);
    };
    obj->subs[i] = std::make_shared<mq::Subscriber>(
        it == cfg.Topics.end() ? "" : it->second, 0, std::move(park));
  }
  for (std::size_t i = 0; i < kStreamKeys.size(); ++i) {
    obj->chans[i] = co_await obj->client_->AddSub(obj->subs[i]);
  }
  task::spawn("topic streams", obj->exec());
  co_return obj;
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

task::Task<> TopicStreams::exec() {
  auto self = shared_from_this();
  for (std::size_t i = 0; i < kStreamKeys.size(); ++i) {
    ++running;  // before the start, so that zero running streams means all have ended
    task::spawn("topic stream", streamTask(i));
  }
  co_await allEnded.wait();
  co_await ctx.wait();  // streams that ended by themselves do not end the object
  closed.set();
}

task::Task<> TopicStreams::streamTask(std::size_t i) {
  auto self = shared_from_this();
  auto f = fifos[i];
  auto streamScope = ctx.child();
  task::Event forwarderStopped;
  const bool subscribed = chans[i] != nullptr;
  if (subscribed) {
    task::spawn("topic forwarder", getFifo(i, streamScope, forwarderStopped));
    // Payloads reach the buffer through the subscription's sink; the subscription queue only
    // tells that the subscription was removed.
    while (true) {
      auto r = co_await task::receive(*chans[i], streamScope);
      if (r.wake == task::Wake::done) {
        if (f->queue.Put(std::move(r.value->Payload))) f->doorbell.try_send(0);
        continue;
      }
      if (r.wake == task::Wake::closed) {
        logging::print("exiting sub loop for " + subs[i]->Topic + "\n");
      }
      break;
    }
  }
  // End of stream: drop what was not forwarded, stop the forwarding task, and only then close
  // the output queue, so that no hand-over can reach a closed queue.
  f->queue.Flush();
  streamScope.cancel();
  if (subscribed) co_await forwarderStopped.wait();
  reportDropped(i);
  f->ch->close();
  if (--running == 0) allEnded.set();
}

task::Task<> TopicStreams::getFifo(std::size_t i, task::Scope scope, task::Event stopped) {
  auto self = shared_from_this();
  auto f = fifos[i];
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
      if (scope.cancelled()) break;
      if (!f->ch->channel().try_send(boost::system::error_code{}, std::move(*payload)) &&
          co_await task::send(*f->ch, std::move(*payload), scope) != task::Wake::done) {
        break;
      }
    }
  }
  stopped.set();
}

TopicStreams::Figures TopicStreams::figures(Stream s) const {
  const auto i = static_cast<std::size_t>(s);
  return {fifos[i] ? fifos[i]->queue.Size() : 0, dropped_[i].load(std::memory_order_relaxed)};
}

void TopicStreams::reportDropped(std::size_t i) {
  const auto dropped = fifos[i]->queue.TakeDropped();
  if (dropped == 0) return;
  dropped_[i].fetch_add(dropped, std::memory_order_relaxed);
  logger->error("MQTT Manager", {{"Topic " + subs[i]->Topic + " buffer full",
                                  std::to_string(dropped) + " oldest payloads dropped"}});
}

task::Task<> TopicStreams::Close() {
  auto self = shared_from_this();
  if (closeStarted.exchange(true)) {
    co_await closed.wait();
    co_return;
  }
  ctx.cancel();
  co_await closed.wait();
  co_await client_->Close();
}

}  // namespace topics
