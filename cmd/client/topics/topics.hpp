// The topic streams: the five MQTT topics that feed the managers, each turned into a stream of
// payloads with a buffer in front of its reader, so that the broker connection never waits for a
// slow manager. The buffer is bounded (Limits): when it is full the oldest payload is dropped, and
// once the reader takes again one ERROR record names the topic and how many were dropped. The
// alerts stream's buffer holds each payload under the hive id it claims, and a full buffer drops
// the oldest payloads of the hive id holding the largest share of it (fifo.hpp), so that one
// hive's flood costs that hive's payloads first.
//
// Before a payload is buffered (admission.hpp): a retained message on the alerts or SMS reply
// topic (the broker replays it at every subscription) is ignored, and an alert payload over
// Limits::maxAlertPayload is refused; both are counted (alert_client_payloads_ignored_total,
// alert_client_alerts_refused_total) and told in at most one ERROR record a minute (refusals()).
//
// Each stream ends in an output queue without buffer (a hand-over), read by exactly one manager:
//   auto q = streams->stream(topics::Stream::alerts);
//   auto r = co_await task::receive(*q, scope);   // Wake::closed: the stream has ended
// Payloads arrive one at a time in arrival order. A stream ends (its queue closes) at Close, when
// its subscription is removed by anything but StandBy (the broker closed), or when its topic could
// not be subscribed (duplicate topic, refused; a key missing from the configuration at once).
//
// Acting and standing by. Four streams act on what they carry (alerts, tables, sms_reply,
// db_update): only the process that is active for its site takes them. Their subscriptions are
// taken up by Act and let go by StandBy, as often as the process changes role, while sms_update
// stays subscribed throughout. Every output queue stays open across both: the reader of a stream
// that is let go waits, and is handed payloads again after the next Act.
//   - Session::clean: everything runs on the one admin client (an id with a random suffix, a clean
//     session, QoS 0); StandBy unsubscribes the acting topics and Act subscribes them again. What
//     is published while the process stands by is not kept for it.
//   - Session::persistent: the acting topics are subscribed at QoS 1 on a second client with the
//     site's id sessionClientID(user, value), whose session the broker keeps. Act connects it,
//     StandBy and Close disconnect it without unsubscribing, so that the broker queues what the
//     hives publish with QoS >= 1 meanwhile and hands it to the next Act, of this process or
//     another one of the site. That id belongs to the active process alone: two clients connected
//     under one id push each other off the broker; a connection lost that way is told as a session
//     taken over (mq::PahoClient). Its connection state is listed as "<broker>/<user>_active" while
//     the process acts, and not at all while it stands by; the log never shows its whole id.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/client/topics/admission.hpp"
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

// The streams that only the active process takes.
inline constexpr std::array<Stream, 4> kActingStreams = {Stream::alerts, Stream::tables,
                                                         Stream::sms_reply, Stream::db_update};

using PayloadQueue = task::Queue<std::string>;

// The bound of each stream's buffer, the largest alert payload taken, and how often refusals are
// told; tests shrink them.
struct Limits {
  std::size_t maxPayloads = 100000;
  std::size_t maxBytes = std::size_t{64} << 20;
  // An alert is a few hundred bytes; larger payloads are refused before they are buffered.
  std::size_t maxAlertPayload = std::size_t{64} << 10;
  std::chrono::milliseconds refusalRecordPeriod{std::chrono::minutes(1)};
};

// How the acting streams' subscriptions live while the process stands by (see above).
enum class Session { clean, persistent };

// Parses the value of the setting ALERT_CLIENT_MQTT_SESSION: "clean" or "persistent"; anything
// else (the empty text too) is an error naming the value.
errors::Result<Session> parseSession(std::string_view text);

// The label of the site's derived value (sshkey::Signer::derive) that the persistent session's
// client id carries.
inline constexpr std::string_view kSessionValueLabel = "alert-client mqtt session id";

// The client id of the persistent session: the MQTT user name, "_active_" and the first 8 bytes
// of the site's derived value in hex. Every process of the site computes the same id from the
// site's private key; nobody else can guess it, and so nobody can push the active process off
// its session by connecting under it.
std::string sessionClientID(std::string_view user, std::string_view siteValue);
// How the log and the connection list name that client: the user name followed by "_active".
std::string sessionShownName(std::string_view user);

struct Options {
  bool actAtStart = true;  // false: Init subscribes sms_update only; Act takes the rest
  Session session = Session::clean;
  // The first bytes of the site's derived value (kSessionValueLabel) for the persistent session's
  // client id. Bytes in place, not a string: the record stays trivially copyable, as GCC 12 copies
  // a temporary that owns memory bitwise when it stands in an expression with co_await.
  std::array<char, 8> sessionValue{};
};

class TopicStreams : public std::enable_shared_from_this<TopicStreams> {
 public:
  // Connects the broker's admin client (ClientInit), subscribes sms_update and, when acting from
  // the start, the acting topics as Act does (with a clean session, the five in their order), and
  // starts the streams. Completes after the connection and subscription waits; fails only when
  // the broker cannot be reached ("mqtt init: ..."). Event loop.
  static task::Task<errors::Result<std::shared_ptr<TopicStreams>>> Init(
      std::shared_ptr<logging::Logger> logger, const mq::ClientConfig& cfg,
      mq::Settings settings = {}, Limits limits = {}, Options options = {});

  // Subscribes the acting streams (alerts, tables, sms_reply, db_update); a stream whose topic
  // cannot be subscribed ends. Completes when the subscription waits are over (with a persistent
  // session, after the connection wait too, the connection then possibly still pending). Does
  // nothing while acting, or once Close has begun. Fails only when the broker cannot be reached
  // for the persistent client ("mqtt act: ..."); the process then still stands by. Act, StandBy
  // and Close take turns: each waits for the one under way. Not cancellable. Event loop.
  task::Task<errors::Status> Act();
  // Lets the acting streams go: with a clean session their topics are unsubscribed; with a
  // persistent session the persistent client is disconnected without unsubscribing, so that the
  // broker keeps the session and queues what hives publish (QoS >= 1) for the next active process.
  // Payloads of the acting streams not yet handed to their readers are dropped (those buffered and
  // the one a stream was handing over); completes with how many, for the caller to log. The output
  // queues stay open; nothing reaches them until the next Act. Does nothing (0) while standing by.
  // Takes turns as Act does; not cancellable. Event loop.
  task::Task<std::size_t> StandBy();
  // True from the end of a successful Act (or Init acting from the start) to the start of
  // StandBy or Close. Any thread.
  [[nodiscard]] bool acting() const { return acting_.load(); }

  // The output queue of a stream; it exists from Init on.
  [[nodiscard]] std::shared_ptr<PayloadQueue> stream(Stream s) const;
  // The same by configuration key; nullptr for a key that names no stream.
  [[nodiscard]] std::shared_ptr<PayloadQueue> stream(std::string_view key) const;
  [[nodiscard]] std::shared_ptr<mq::Client> client() const { return client_; }
  // The record of the payloads refused at the subscriptions; the alert intake adds its own
  // refusals to it. It exists from Init on; Close writes what it has not told yet.
  [[nodiscard]] std::shared_ptr<RefusalLog> refusals() const { return refusals_; }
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

  // Ends every stream (buffered payloads are dropped, every output queue closes), disconnects the
  // persistent client without unsubscribing, then closes the admin client. Waits for an Act or
  // StandBy under way; completes when all of that is done; a second call waits for the first.
  task::Task<> Close();

 private:
  // The buffer of one stream. The subscription's sink puts each payload into `queue` on the MQTT
  // library's thread and never waits (a full queue drops its oldest); the forwarding task takes
  // them out one at a time as it hands them to `ch`, so the limits bound all that is buffered.
  // Shared with the sink, which the library may call until the subscription is removed.
  struct StreamBuffer {
    std::shared_ptr<PayloadQueue> ch = std::make_shared<PayloadQueue>(0);
    topics::Fifo<std::string> queue;
    // What the sink refuses (set before the buffer is shared): retained messages, payloads over
    // maxPayload; with keyedByHive each payload is buffered under the hive id it claims.
    std::string_view key;  // the stream's key in kStreamKeys
    bool ignoresRetained = false;
    bool keyedByHive = false;
    std::size_t maxPayload = Fifo<std::string>::kUnlimited;
    std::shared_ptr<RefusalLog> refusals;
    // Rung by the Put that finds `queue` empty, so that the forwarding task wakes once per burst;
    // holds at most one ring.
    task::Queue<char> doorbell{1};
  };
  using FifoPtr = std::shared_ptr<StreamBuffer>;

  // One run of a stream's forwarding task. A new run starts at Init and after each StandBy, which
  // stops the previous one to drop the payload it was handing over.
  struct Forwarder {
    explicit Forwarder(task::Scope s) : scope(std::move(s)) {}
    task::Scope scope;
    task::Event stopped;
    bool dropped = false;  // it stopped with a payload the reader had not taken
  };
  using ForwarderPtr = std::shared_ptr<Forwarder>;

  // Held by Act, StandBy, Close and the end of a stream, one at a time.
  class Turn {
   public:
    explicit Turn(task::Queue<char>& q) : q_(q) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { (void)q_.try_receive(); }

   private:
    task::Queue<char>& q_;
  };

  TopicStreams(std::shared_ptr<logging::Logger> logger, std::shared_ptr<mq::Client> c,
               Limits limits, Options options);
  // The subscription of stream i, at the quality of service of the session.
  mq::SubscriberPtr makeSub(std::size_t i, int qos) const;
  // Buffers a received message unless the stream refuses it (see StreamBuffer); rings the
  // doorbell when the buffer was empty. Any thread.
  static void deliver(StreamBuffer& f, mq::Message&& m);
  task::Task<> takeTurn();
  // Act's work, with the turn held; the error is the persistent client's connection failure.
  task::Task<errors::Status> actLocked();
  // Puts the subscription made for stream i in force, or ends the stream when it was not made.
  task::Task<> adopt(std::size_t i, mq::SubscriberPtr sub, mq::MessageQueuePtr q);
  // Waits for the subscription's queue to close; unless the subscription was let go on purpose
  // (it is then no longer subs[i]) or Close is under way, ends the stream.
  task::Task<> watch(std::size_t i, mq::SubscriberPtr sub, mq::MessageQueuePtr q);
  // Drops what was not forwarded, stops the forwarding task, then closes the output queue (so
  // that no hand-over can reach a closed queue). With the turn held; once per stream.
  task::Task<> endStreamLocked(std::size_t i);
  void startForwarder(std::size_t i);
  // Stops the forwarding task, drops every payload not handed over, starts a new run; how many.
  task::Task<std::size_t> restartForwarder(std::size_t i);
  task::Task<> getFifo(std::size_t i, ForwarderPtr run);
  // Writes the record of the payloads stream i dropped for its limits since the last one.
  void reportDropped(std::size_t i);

  task::Scope ctx;
  task::Event closed;
  std::atomic<bool> closeStarted{false};
  std::shared_ptr<logging::Logger> logger;
  std::shared_ptr<mq::Client> client_;
  std::shared_ptr<RefusalLog> refusals_;
  const Options options_;
  std::string brokerName_;
  std::string sessionID_;
  std::string sessionShown_;
  std::array<std::string, 5> topics_;     // as configured; empty when the key is missing
  std::array<mq::SubscriberPtr, 5> subs;  // in force; none while let go, or once ended
  std::array<bool, 5> ended_{};
  std::array<FifoPtr, 5> fifos;
  std::array<ForwarderPtr, 5> forwarders_;
  std::array<std::atomic<std::uint64_t>, 5> dropped_{};
  std::shared_ptr<mq::Client> session_;  // the persistent client while acting
  std::atomic<bool> acting_{false};
  task::Queue<char> turn_{1};  // holds a value while a turn is taken
};

}  // namespace topics
