/*
 * Reads the hive id from an alert's raw payload with a streaming JSON parse that stops at the
 * field, and gathers refusals into periodic log records. A refusal passes from count(), which adds
 * it under the mutex, to schedule(), posted to the event loop, and then to write(), directly or
 * through the timer. The timer and the last record's time stay on that loop, so they need no lock.
 */
#include "cmd/client/topics/admission.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "internal/uuid/uuid.hpp"

namespace topics {

namespace {

using Json = nlohmann::json;

// Stops at the first string under the key "hive_id" of the top-level object.
class HiveField : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::string> hive;

  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t) override { return other(); }
  bool number_unsigned(number_unsigned_t) override { return other(); }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool binary(binary_t&) override { return other(); }
  bool string(string_t& s) override {
    if (!atHive_) return other();
    hive = std::move(s);
    return false;  // nothing further is read
  }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Depth 1 with a key means the top-level object: in {"a": {"hive_id": "x"}} the inner key
    // comes at depth 2 and is passed over.
    atHive_ = depth_ == 1 && k == "hive_id";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool other() {
    // The flag covers one value only: after "hive_id": 5 the next string is not taken for the id.
    atHive_ = false;
    return depth_ > 0;  // a payload that is no object is read no further
  }
  bool open() {
    atHive_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool atHive_ = false;
};

}  // namespace

std::string claimedHive(std::string_view payload) {
  HiveField field;
  try {
    (void)Json::sax_parse(payload.begin(), payload.end(), &field);
  } catch (...) {
    return {};
  }
  if (!field.hive) return {};
  auto id = uuid::parse(*field.hive);
  return id ? id->str() : std::string();
}

std::shared_ptr<RefusalLog> RefusalLog::make(std::shared_ptr<logging::Logger> logger,
                                             std::chrono::milliseconds period) {
  return std::shared_ptr<RefusalLog>(new RefusalLog(std::move(logger), period));
}

RefusalLog::RefusalLog(std::shared_ptr<logging::Logger> logger, std::chrono::milliseconds period)
    : logger_(std::move(logger)), period_(period), timer_(task::executor()) {}

void RefusalLog::count(std::string_view what) {
  std::lock_guard lock(mu_);
  auto at = pending_.find(what);
  if (at == pending_.end()) at = pending_.emplace(std::string(what), 0).first;
  ++at->second;
  if (scheduled_) return;
  scheduled_ = true;
  // post never runs its handler inside the call, so schedule() cannot lock mu_ while it is held
  // here.
  task::asio::post(task::executor(), [self = shared_from_this()] { self->schedule(); });
}

void RefusalLog::schedule() {
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
  }
  const auto now = task::Clock::now();
  // With a period of 60 s and a record written at 100 s, a refusal at 130 s waits until 160 s; one
  // at 170 s is written at once.
  if (closed || !last_ || now >= *last_ + period_) {
    write();
    return;
  }
  timer_.expires_at(*last_ + period_);
  // The error code is ignored because a wait cancelled by close() may still have counts to write.
  timer_.async_wait(
      [self = shared_from_this()](const boost::system::error_code&) { self->write(); });
}

void RefusalLog::write() {
  std::map<std::string, std::uint64_t, std::less<>> counts;
  {
    std::lock_guard lock(mu_);
    // Cleared first: a count from now on schedules a record of its own.
    scheduled_ = false;
    counts.swap(pending_);
  }
  // Nothing is left when close() wrote the counts before the cancelled timer's handler ran; last_
  // then keeps the time of the real record.
  if (counts.empty()) return;
  last_ = task::Clock::now();
  std::string text;
  for (const auto& [what, n] : counts) {
    if (!text.empty()) text += ", ";
    text += what + " " + std::to_string(n);
  }
  logger_->error("MQTT Manager", {{"payloads refused", text}});
}

void RefusalLog::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // A record waiting for its period is written now (the timer's handler writes it).
  timer_.cancel();
  write();
}

}  // namespace topics
