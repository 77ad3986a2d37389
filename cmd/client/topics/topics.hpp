// The topic streams: the five MQTT topics that feed the managers, each turned into a stream of
// payloads with a buffer in front of its reader, so that the broker connection never waits for a
// slow manager. The buffer is bounded (Limits): when it is full the oldest payload is dropped, and
// once the reader takes again one ERROR record names the topic and how many were dropped.
//
// Each stream ends in an output queue without buffer (a hand-over), read by exactly one manager:
//   auto q = streams->stream(topics::Stream::alerts);
//   auto r = co_await task::receive(*q, scope);   // Wake::closed: the stream has ended
// Payloads arrive one at a time in arrival order. A stream ends (its queue closes) at Close, or at
// once when its topic could not be subscribed (key missing from the configuration, duplicate
// topic).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/client/topics/fifo.hpp"
#include "internal/errors/errors.hpp"
#include "internal/logging/logging.hpp"
#include "internal/mq/config.hpp"
#include "internal/mq/mq.hpp"
#include "internal/task/task.hpp"

namespace topics {

// The streams, in the order they are subscribed; their keys in the configuration's "topics" map.
enum class Stream { alerts, tables, sms_reply, sms_update, db_update };
inline constexpr std::array<std::string_view, 5> kStreamKeys = {"alerts", "tables", "sms_reply",
                                                                 "sms_update", "db_update"};

using PayloadQueue = task::Queue<std::string>;

// The bound of each stream's buffer; tests shrink it.
struct Limits {
  std::size_t maxPayloads = 100000;
  std::size_t maxBytes = std::size_t{64} << 20;
};

class TopicStreams : public std::enable_shared_from_this<TopicStreams> {
 public:
  // Connects the broker's admin client (ClientInit), subscribes the five topics and starts the
  // streams. Completes after the connection and subscription waits; fails only when the broker
  // cannot be reached ("mqtt init: ..."). Runs on the event loop.
  static task::Task<errors::Result<std::shared_ptr<TopicStreams>>> Init(
      std::shared_ptr<logging::Logger> logger, const mq::ClientConfig& cfg,
      mq::Settings settings = {}, Limits limits = {});

  // The output queue of a stream; it exists from Init on.
  [[nodiscard]] std::shared_ptr<PayloadQueue> stream(Stream s) const;
  // The same by configuration key; nullptr for a key that names no stream.
  [[nodiscard]] std::shared_ptr<PayloadQueue> stream(std::string_view key) const;
  [[nodiscard]] std::shared_ptr<mq::Client> client() const { return client_; }
  // Drops the payloads waiting in the stream's buffer, not yet handed to its reader, and says
  // how many. Payloads arriving later are buffered as before.
  std::size_t discard(Stream s);

  // A stream's figures: payloads waiting in its buffer now, and those dropped for its limits
  // (counted when its reader next takes one). Any thread.
  struct Figures {
    std::size_t buffered = 0;
    std::uint64_t dropped = 0;
  };
  [[nodiscard]] Figures figures(Stream s) const;

  // Ends every stream (buffered payloads are dropped, every output queue closes), then closes the
  // admin client. Completes when all of that is done; a second call waits for the first.
  task::Task<> Close();

 private:
  // The buffer of one stream. The subscription's sink puts each payload into `queue` on the MQTT
  // library's thread and never waits (a full queue drops its oldest); the forwarding task takes
  // them out one at a time as it hands them to `ch`, so the limits bound all that is buffered.
  // Shared with the sink, which the library may call until the subscription is removed.
  struct StreamBuffer {
    std::shared_ptr<PayloadQueue> ch = std::make_shared<PayloadQueue>(0);
    topics::Fifo<std::string> queue;
    // Rung by the Put that finds `queue` empty, so that the forwarding task wakes once per burst;
    // holds at most one ring.
    task::Queue<char> doorbell{1};
  };
  using FifoPtr = std::shared_ptr<StreamBuffer>;

  TopicStreams(std::shared_ptr<logging::Logger> logger, std::shared_ptr<mq::Client> c,
          Limits limits);
  task::Task<> exec();
  task::Task<> streamTask(std::size_t i);
  task::Task<> getFifo(std::size_t i, task::Scope scope, task::Event stopped);
  // Writes the record of the payloads stream i dropped for its limits since the last one.
  void reportDropped(std::size_t i);

  task::Scope ctx;
  task::Event closed;
  std::atomic<bool> closeStarted{false};
  std::shared_ptr<logging::Logger> logger;
  std::shared_ptr<mq::Client> client_;
  std::array<mq::SubscriberPtr, 5> subs;
  std::array<mq::MessageQueuePtr, 5> chans;  // none when not subscribed
  std::array<FifoPtr, 5> fifos;
  std::array<std::atomic<std::uint64_t>, 5> dropped_{};
  int running = 0;
  task::Event allEnded;
};

}  // namespace topics
