/*
 * Runs an HTTPS responder on one background thread and keeps its whole state in Server::Impl. Each
 * request goes to Impl::handle, which sends control targets aside, records the rest, maps method
 * and target to a Step and takes at most one queued script for that step. Then a scripted failure,
 * a content type refusal or the step's normal work forms the answer, and the script's remaining
 * fields are laid over it. An open request stores a session with the key and the raw challenge,
 * which the later challenge request must name by its id. The public Server methods reach the same
 * state from other threads, so both sides lock Impl::mu.
 */
#include "tools/authserver/authserver.hpp"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "internal/authproto/authproto.hpp"
#include "internal/base64/base64.hpp"
#include "internal/sshkey/sshkey.hpp"
#include "tools/testca/serve.hpp"
#include "tools/testca/testca.hpp"

namespace authserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kBase = "/server";

// ---- Helpers ------------------------------------------------------------------------------

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Taking each byte as unsigned char keeps the table index in 0 to 15: 0xAB gives 10 and 11, so
  // "ab". A signed char would shift to a negative index. The output is twice as long as the input.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

errors::Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Only a file that can't be opened is an error here; an empty file gives an empty string.
  if (!in) return errors::make("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

using testca::Request;
using testca::Response;

Response reply(const Request& req, http::status status, std::string body, std::string_view type) {
  Response res{status, req.version()};
  res.set(http::field::server, "alert-authserver");
  // An empty type leaves the Content-Type header out altogether.
  if (!type.empty()) res.set(http::field::content_type, type);
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  // Sets Content-Length from the body, so it has to follow the body assignment.
  res.prepare_payload();
  return res;
}

}  // namespace

errors::Result<Scripted> scriptFromJson(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return errors::make("script: not an object");
    Scripted s;
    // A missing "step" means open. The value calls use their default only for an absent key; a key
    // of the wrong type, such as "status": "403", throws and ends in the catch below.
    std::string step = j.value("step", std::string("open"));
    if (step == "reach") {
      s.step = Step::reach;
    } else if (step == "open") {
      s.step = Step::open;
    } else if (step == "challenge") {
      s.step = Step::challenge;
    } else if (step == "disconnect") {
      s.step = Step::disconnect;
    } else {
      return errors::make("script: unknown step " + step);
    }
    s.status = j.value("status", 0);
    // The optional fields are set only when the key is present, so an empty string still counts as
    // a replacement.
    if (j.contains("content_type")) s.content_type = j.at("content_type").get<std::string>();
    s.omit_content_type = j.value("omit_content_type", false);
    if (j.contains("location")) s.location = j.at("location").get<std::string>();
    s.bad_challenge = j.value("bad_challenge", false);
    if (j.contains("body")) s.body = j.at("body").get<std::string>();
    return s;
  } catch (const nlohmann::json::exception& e) {
    return errors::make(std::string("script: ") + e.what());
  }
}

struct Server::Impl {
  // What open leaves for challenge: the key that must have signed and the raw bytes it must have
  // signed, not their base64 form.
  struct Session {
    std::string public_blob;
    std::string challenge;
    bool answered = false;
  };

  Options options;

  mutable std::mutex mu;             // guards the state up to `disconnected`
  std::set<std::string> authorized;  // public key wire blobs
  std::string document = R"({"result":"ok"})";
  std::deque<Scripted> scripted;
  std::map<std::string, Session> sessions;
  std::vector<Seen> seen;
  std::vector<std::string> disconnected;

  // Declared so that the io_context goes before the TLS context and the state that the
  // connections it still holds refer to, and the acceptor and the thread before the io_context.
  ssl::context tls{ssl::context::tls_server};
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
  // Lets stop run its shutdown once, whether the owner calls it, the destructor does, or both.
  std::once_flag stopped;
  std::thread thread;

  // Takes the oldest script for this step and leaves the others in order. With challenge, open,
  // open queued, an open request takes the second entry and challenge, open remain. The entry is
  // copied first because erase invalidates the iterator.
  std::optional<Scripted> take_script(Step step) {
    std::lock_guard lock(mu);
    for (auto it = scripted.begin(); it != scripted.end(); ++it) {
      if (it->step == step) {
        Scripted s = *it;
        scripted.erase(it);
        return s;
      }
    }
    return std::nullopt;
  }

  bool is_authorized(const std::string& blob) {
    // The file and the keys added through authorize both count. The file is read anew on each call
    // and before the lock is taken, so edits apply to the next open. Lines that fail to parse are
    // skipped, and an unreadable file leaves just the set to decide.
    if (!options.authorized_keys.empty()) {
      auto text = read_file(options.authorized_keys);
      if (text.ok()) {
        std::istringstream lines(*text);
        for (std::string line; std::getline(lines, line);) {
          auto key = sshkey::parseAuthorizedKey(line);
          if (key.ok() && *key == blob) return true;
        }
      }
    }
    std::lock_guard lock(mu);
    return authorized.count(blob) != 0;
  }

  std::string current_document() {
    // A readable config file wins over the document from setDocument, which is also the fallback
    // when the file can't be read. Takes mu itself, so callers must not hold it: the mutex is not
    // recursive.
    if (!options.config.empty()) {
      auto text = read_file(options.config);
      if (text.ok()) return *text;
    }
    std::lock_guard lock(mu);
    return document;
  }

  Response open(const Request& req, bool bad_challenge) {
    auto body = authproto::decodeAuthRequest(req.body());
    if (!body.ok())
      return reply(req, http::status::bad_request, body.error().message + "\n", "text/plain");
    // The key is wrapped twice: base64 around an authorized-keys line, which in turn holds the key
    // blob. A failure in either layer is a 400; a well-formed key that isn't authorized is a 403.
    auto line = base64::decode(body->Key);
    if (!line.ok())
      return reply(req, http::status::bad_request, "key: " + line.error().message + "\n",
                   "text/plain");
    auto blob = sshkey::parseAuthorizedKey(*line);
    if (!blob.ok())
      return reply(req, http::status::bad_request, blob.error().message + "\n", "text/plain");
    if (!is_authorized(*blob))
      return reply(req, http::status::forbidden, "key not authorized\n", "text/plain");
    authproto::AuthResponseBody answer;
    std::string challenge = random_bytes(32);
    // The % and * characters are outside the base64 alphabet, so the client's decoding must fail.
    // The session below still stores the real challenge.
    answer.Challenge = bad_challenge ? "%%not*base64%%" : base64::encode(challenge);
    answer.SessionID = hex(random_bytes(16));
    {
      std::lock_guard lock(mu);
      // Stored before the reply is returned, so the client's follow-up request can find its
      // session.
      sessions[answer.SessionID] = Session{*blob, challenge, false};
    }
    auto json = authproto::encode(answer);
    return reply(req, http::status::ok, json.ok() ? *json : "{}", "application/json");
  }

  Response challenge(const Request& req) {
    auto body = authproto::decodeAuthChallengeRequest(req.body());
    if (!body.ok())
      return reply(req, http::status::bad_request, body.error().message + "\n", "text/plain");
    // Both decoding steps come before the session lookup, so a malformed request gets a 400
    // without using up the challenge.
    auto sig = base64::decode(body->Signed);
    if (!sig.ok())
      return reply(req, http::status::bad_request, "signed: " + sig.error().message + "\n",
                   "text/plain");
    Session session;
    {
      std::lock_guard lock(mu);
      auto it = sessions.find(body->SessionID);
      if (it == sessions.end() || it->second.answered) {
        return reply(req, http::status::forbidden, "unknown session\n", "text/plain");
      }
      // Set before the signature is checked, so a wrong signature also spends the session, and a
      // second try gets "unknown session".
      it->second.answered = true;  // one answer per challenge
      // Copied so that the verification can run after the lock is released.
      session = it->second;
    }
    auto ok = sshkey::verify(session.public_blob, session.challenge, *sig);
    if (!ok.ok())
      return reply(req, http::status::forbidden, ok.error().message + "\n", "text/plain");
    return reply(req, http::status::ok, current_document(), "application/json");
  }

  Response control(const Request& req) {
    if (req.method() == http::verb::post && req.target() == "/control/next") {
      // Parsed before the lock is taken; a bad script is answered with 400 and nothing is queued.
      auto s = scriptFromJson(req.body());
      if (!s.ok())
        return reply(req, http::status::bad_request, s.error().message + "\n", "text/plain");
      std::lock_guard lock(mu);
      scripted.push_back(std::move(*s));
      return reply(req, http::status::ok, "scripted\n", "text/plain");
    }
    if (req.method() == http::verb::get && req.target() == "/control/requests") {
      nlohmann::json list = nlohmann::json::array();
      std::lock_guard lock(mu);
      for (const auto& s : seen) {
        // Lists method, target and content type; the recorded body is left out and is available
        // through Server::requests.
        list.push_back(
            {{"method", s.method}, {"target", s.target}, {"content_type", s.content_type}});
      }
      return reply(req, http::status::ok, list.dump() + "\n", "application/json");
    }
    return reply(req, http::status::not_found, "not found\n", "text/plain");
  }

  Response handle(const Request& req) {
    std::string target(req.target());
    // Control requests leave here, before the recording below, so they never show up among the
    // seen requests or use up a script.
    if (target.rfind("/control/", 0) == 0) return control(req);
    {
      std::lock_guard lock(mu);
      seen.push_back(Seen{std::string(req.method_string()), target,
                          std::string(req[http::field::content_type]), req.body()});
    }
    if (options.log_requests)
      std::fprintf(stderr, "authserver: %s %s\n", std::string(req.method_string()).c_str(),
                   target.c_str());

    const std::string disconnect_prefix = std::string(kBase) + "/disconnect/";
    std::optional<Step> step;
    if (req.method() == http::verb::get && target == kBase) {
      step = Step::reach;
    } else if (req.method() == http::verb::post && target == std::string(kBase) + "/auth") {
      step = Step::open;
    } else if (req.method() == http::verb::post &&
               target == std::string(kBase) + "/auth/challenge") {
      step = Step::challenge;
    } else if (req.method() == http::verb::post && target.rfind(disconnect_prefix, 0) == 0) {
      step = Step::disconnect;
    }
    if (!step) return reply(req, http::status::not_found, "not found\n", "text/plain");

    auto script = take_script(*step);
    Response res;
    // A status such as 403 skips the step's work: no session is created, none is spent and no
    // disconnect is recorded. With 0 or 201 the step runs normally.
    if (script && script->status != 0 && (script->status < 200 || script->status > 299)) {
      res =
          reply(req, static_cast<http::status>(script->status), "scripted answer\n", "text/plain");
    } else if ((*step == Step::open || *step == Step::challenge) &&
               req[http::field::content_type] != "application/json") {
      // The comparison is exact, so a value with parameters, such as "application/json;
      // charset=utf-8", is refused too. The script taken above is spent even so.
      res = reply(req, http::status::unsupported_media_type, "expected application/json\n",
                  "text/plain");
    } else {
      switch (*step) {
        case Step::reach:
          res = reply(req, http::status::ok, "authorization server\n", "text/plain");
          break;
        case Step::open:
          res = open(req, script && script->bad_challenge);
          break;
        case Step::challenge:
          res = challenge(req);
          break;
        case Step::disconnect: {
          std::lock_guard lock(mu);
          // Keeps what follows the prefix, so "/server/disconnect/abc" records "abc". The id is
          // not looked up in the sessions.
          disconnected.push_back(target.substr(disconnect_prefix.size()));
          res = reply(req, http::status::ok, "disconnected\n", "text/plain");
          break;
        }
      }
      // Replaces whatever status the step chose, its refusals included, and keeps the step's body.
      if (script && script->status != 0) res.result(static_cast<unsigned>(script->status));
    }
    if (script) {
      if (script->content_type) res.set(http::field::content_type, *script->content_type);
      // Comes after the replacement above, so omitting wins when a script asks for both.
      if (script->omit_content_type) res.erase(http::field::content_type);
      if (script->location) res.set(http::field::location, *script->location);
      if (script->body) {
        res.body() = *script->body;
        // Content-Length was computed for the old body and has to be computed again.
        res.prepare_payload();
      }
    }
    return res;
  }

  // The handler answers at once; the session loop takes an awaitable one.
  asio::awaitable<Response> answer(const Request& req) { co_return handle(req); }
};

errors::Result<std::unique_ptr<Server>> Server::start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  auto tls = testca::setUpServer("authserver", "alert authorization test CA", impl->options.ca_out,
                                 impl->tls);
  if (!tls.ok()) return tls.error();
  auto port = testca::listen("authserver", impl->options.listen, impl->acceptor);
  if (!port.ok()) return port.error();
  impl->port = *port;
  // The handler and the thread keep this plain pointer. It stays valid when the unique_ptr moves
  // into the Server, since the Impl itself doesn't move.
  Impl* raw = impl.get();
  asio::co_spawn(raw->ioc,
                 testca::serve(raw->acceptor, raw->tls,
                               [raw](const Request& req) { return raw->answer(req); }),
                 asio::detached);
  // Started last, once TLS, listener and port are set, so the early error returns above have no
  // thread to join.
  raw->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The thread has to be joined before Impl is destroyed, because destroying a joinable std::thread
// ends the program.
Server::~Server() { stop(); }

void Server::stop() {
  std::call_once(impl_->stopped, [this] {
    // Makes run return without waiting for open connections. The acceptor is closed only after the
    // join, when the server's thread can no longer be using it.
    impl_->ioc.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    boost::system::error_code ec;
    impl_->acceptor.close(ec);  // new connections are refused from here on
  });
}

unsigned short Server::port() const { return impl_->port; }

std::string Server::baseURL() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + std::string(kBase);
}

std::string Server::caFile() const { return impl_->options.ca_out; }

errors::Status Server::authorize(std::string_view line) {
  // A line that doesn't parse is returned as an error and changes nothing. Adding the same key
  // twice has no further effect, as the blobs form a set.
  auto blob = sshkey::parseAuthorizedKey(line);
  if (!blob.ok()) return blob.error();
  std::lock_guard lock(impl_->mu);
  impl_->authorized.insert(std::move(*blob));
  return {};
}

void Server::setDocument(std::string json) {
  std::lock_guard lock(impl_->mu);
  impl_->document = std::move(json);
}

void Server::script(Scripted answer) {
  std::lock_guard lock(impl_->mu);
  // Joins the same queue that POST /control/next fills, so scripts from both sources are used in
  // order of arrival.
  impl_->scripted.push_back(std::move(answer));
}

std::vector<Seen> Server::requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy made under the lock, which later requests don't change.
  return impl_->seen;
}

std::vector<std::string> Server::disconnects() const {
  std::lock_guard lock(impl_->mu);
  return impl_->disconnected;
}

}  // namespace authserver
