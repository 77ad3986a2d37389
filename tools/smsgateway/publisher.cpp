/*
 * Callers queue a payload with a completion callback; one worker thread takes the jobs in order,
 * sends each over MQTT and waits for the acknowledgement before it takes the next. The queue and
 * the stop flag are shared under one mutex, which is not held while a message is sent or a
 * callback runs. Destruction sets the flag, joins the worker, fails what is left in the queue and
 * disconnects last.
 */
#include "tools/smsgateway/publisher.hpp"

#include <mqtt/async_client.h>
#include <openssl/rand.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace smsgateway {

namespace {

constexpr auto kWait = std::chrono::seconds(5);

struct Job {
  std::string payload;
  std::function<void(errors::Status)> done;
};

std::string client_id() {
  // Six bytes become twelve hex digits. A broker drops the older connection when a second client
  // arrives with the same ID, so gateways running side by side need different ones.
  unsigned char raw[6];
  RAND_bytes(raw, sizeof raw);
  std::string id = "smsgateway-";
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : raw) {
    id.push_back(kHex[c >> 4]);
    id.push_back(kHex[c & 15]);
  }
  return id;
}

}  // namespace

struct Publisher::Impl {
  std::string topic;
  std::unique_ptr<mqtt::async_client> client;  // null: no broker

  std::mutex mu;
  std::condition_variable wake;
  std::deque<Job> jobs;
  bool stopping = false;
  std::thread thread;

  errors::Status publish_now(const std::string& payload) {
    if (!client) return {};
    try {
      auto token = client->publish(topic, payload.data(), payload.size(), 1, false);
      // A timeout comes back as false and a failed delivery as an exception; both end as an error
      // status.
      if (!token->wait_for(kWait))
        return errors::make("publish on " + topic + ": no acknowledgement");
      return {};
    } catch (const mqtt::exception& e) {
      return errors::make("publish on " + topic + ": " + e.what());
    }
  }

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu);
        wake.wait(lock, [this] { return stopping || !jobs.empty(); });
        // Tested before the queue is looked at: jobs still waiting stay in `jobs` for the
        // destructor to fail.
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // Outside the lock, so that publish() never waits on the broker and a callback may itself
      // queue another job.
      job.done(publish_now(job.payload));
    }
  }
};

errors::Result<std::unique_ptr<Publisher>> Publisher::start(const std::string& uri,
                                                            const std::string& user,
                                                            const std::string& password,
                                                            std::string topic) {
  auto impl = std::make_unique<Impl>();
  impl->topic = std::move(topic);
  if (!uri.empty()) {
    if (impl->topic.empty())
      return errors::make("smsgateway: a reply topic is required with a broker");
    try {
      impl->client = std::make_unique<mqtt::async_client>(uri, client_id());
      auto options = mqtt::connect_options_builder()
                         .clean_session()
                         .automatic_reconnect(std::chrono::seconds(1), std::chrono::seconds(8))
                         .connect_timeout(kWait)
                         .finalize();
      if (!user.empty()) options.set_user_name(user);
      if (!password.empty()) options.set_password(password);
      // One second more than the connect timeout, so that the library's own failure, which carries
      // a reason, normally arrives before this wait gives up.
      if (!impl->client->connect(options)->wait_for(kWait + std::chrono::seconds(1))) {
        return errors::make("smsgateway: mqtt connect " + uri + ": no answer");
      }
    } catch (const mqtt::exception& e) {
      return errors::make("smsgateway: mqtt connect " + uri + ": " + e.what());
    }
  }
  Impl* raw = impl.get();
  raw->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Publisher>(new Publisher(std::move(impl)));
}

Publisher::Publisher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Publisher::~Publisher() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
  // The worker has been joined, so the queue needs no lock here. These callbacks run on the
  // destroying thread.
  for (auto& job : impl_->jobs) job.done(errors::make("publish: the stand-in stopped"));
  if (impl_->client) {
    try {
      impl_->client->disconnect()->wait_for(std::chrono::seconds(2));
    } catch (const mqtt::exception&) {
      // Already gone.
    }
  }
}

void Publisher::publish(std::string payload, std::function<void(errors::Status)> done) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->stopping) {
      impl_->jobs.push_back(Job{std::move(payload), std::move(done)});
      impl_->wake.notify_one();
      return;
    }
  }
  done(errors::make("publish: the stand-in stopped"));
}

}  // namespace smsgateway
