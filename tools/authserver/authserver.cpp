#include "tools/authserver/authserver.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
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

#include "internal/authHandler/messages.hpp"
#include "internal/base64/base64.hpp"
#include "internal/sshkey/sshkey.hpp"

namespace authserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kBase = "/server";

// ---- Certificates -------------------------------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

struct Credentials {
  std::string ca_pem;
  std::string cert_pem;  // the server's certificate
  std::string key_pem;   // the server's private key
};

bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool is_ca) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  bool ok = sn != nullptr && X509_set_version(cert.get(), 2) == 1 &&
            X509_set_serialNumber(cert.get(), sn) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600) != nullptr &&
            X509_set_pubkey(cert.get(), key) == 1;
  ASN1_INTEGER_free(sn);
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0) == 1;
  X509* signer = issuer != nullptr ? issuer : cert.get();
  ok = ok && X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1;
  if (is_ca) {
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
         add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  ok = ok && X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0;
  if (!ok) return nullptr;
  return cert;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

errors::Result<Credentials> make_credentials() {
  Pkey ca_key(EVP_EC_gen("P-256"));
  Pkey key(EVP_EC_gen("P-256"));
  if (!ca_key || !key) return errors::make("authserver: key generation failed");
  Cert ca = make_cert(ca_key.get(), "alert authorization test CA", nullptr, ca_key.get(), true);
  if (!ca) return errors::make("authserver: CA certificate failed");
  Cert cert = make_cert(key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);
  if (!cert) return errors::make("authserver: server certificate failed");
  Credentials out;
  std::unique_ptr<BIO, BioFree> a(BIO_new(BIO_s_mem())), b(BIO_new(BIO_s_mem())), c(BIO_new(BIO_s_mem()));
  if (!a || !b || !c || PEM_write_bio_X509(a.get(), ca.get()) != 1 ||
      PEM_write_bio_X509(b.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(c.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return errors::make("authserver: PEM encoding failed");
  }
  out.ca_pem = bio_text(a.get());
  out.cert_pem = bio_text(b.get());
  out.key_pem = bio_text(c.get());
  return out;
}

// ---- Helpers ------------------------------------------------------------------------------

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

errors::Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::make("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response reply(const Request& req, http::status status, std::string body, std::string_view type) {
  Response res{status, req.version()};
  res.set(http::field::server, "alert-authserver");
  if (!type.empty()) res.set(http::field::content_type, type);
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

}  // namespace

errors::Result<Scripted> scriptFromJson(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return errors::make("script: not an object");
    Scripted s;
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
  struct Session {
    std::string public_blob;
    std::string challenge;
    bool answered = false;
  };

  Options options;
  Credentials credentials;

  mutable std::mutex mu;  // guards the state up to `disconnected`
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
  std::once_flag stopped;
  std::thread thread;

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
    if (!options.config.empty()) {
      auto text = read_file(options.config);
      if (text.ok()) return *text;
    }
    std::lock_guard lock(mu);
    return document;
  }

  Response open(const Request& req, bool bad_challenge) {
    auto body = authHandler::decodeAuthRequest(req.body());
    if (!body.ok()) return reply(req, http::status::bad_request, body.error().message + "\n", "text/plain");
    auto line = base64::decode(body->Key);
    if (!line.ok()) return reply(req, http::status::bad_request, "key: " + line.error().message + "\n", "text/plain");
    auto blob = sshkey::parseAuthorizedKey(*line);
    if (!blob.ok()) return reply(req, http::status::bad_request, blob.error().message + "\n", "text/plain");
    if (!is_authorized(*blob)) return reply(req, http::status::forbidden, "key not authorized\n", "text/plain");
    authHandler::AuthResponseBody answer;
    std::string challenge = random_bytes(32);
    answer.Challenge = bad_challenge ? "%%not*base64%%" : base64::encode(challenge);
    answer.SessionID = hex(random_bytes(16));
    {
      std::lock_guard lock(mu);
      sessions[answer.SessionID] = Session{*blob, challenge, false};
    }
    auto json = authHandler::encode(answer);
    return reply(req, http::status::ok, json.ok() ? *json : "{}", "application/json");
  }

  Response challenge(const Request& req) {
    auto body = authHandler::decodeAuthChallengeRequest(req.body());
    if (!body.ok()) return reply(req, http::status::bad_request, body.error().message + "\n", "text/plain");
    auto sig = base64::decode(body->Signed);
    if (!sig.ok()) return reply(req, http::status::bad_request, "signed: " + sig.error().message + "\n", "text/plain");
    Session session;
    {
      std::lock_guard lock(mu);
      auto it = sessions.find(body->SessionID);
      if (it == sessions.end() || it->second.answered) {
        return reply(req, http::status::forbidden, "unknown session\n", "text/plain");
      }
      it->second.answered = true;  // one answer per challenge
      session = it->second;
    }
    auto ok = sshkey::verify(session.public_blob, session.challenge, *sig);
    if (!ok.ok()) return reply(req, http::status::forbidden, ok.error().message + "\n", "text/plain");
    return reply(req, http::status::ok, current_document(), "application/json");
  }

  Response control(const Request& req) {
    if (req.method() == http::verb::post && req.target() == "/control/next") {
      auto s = scriptFromJson(req.body());
      if (!s.ok()) return reply(req, http::status::bad_request, s.error().message + "\n", "text/plain");
      std::lock_guard lock(mu);
      scripted.push_back(std::move(*s));
      return reply(req, http::status::ok, "scripted\n", "text/plain");
    }
    if (req.method() == http::verb::get && req.target() == "/control/requests") {
      nlohmann::json list = nlohmann::json::array();
      std::lock_guard lock(mu);
      for (const auto& s : seen) {
        list.push_back({{"method", s.method}, {"target", s.target}, {"content_type", s.content_type}});
      }
      return reply(req, http::status::ok, list.dump() + "\n", "application/json");
    }
    return reply(req, http::status::not_found, "not found\n", "text/plain");
  }

  Response handle(const Request& req) {
    std::string target(req.target());
    if (target.rfind("/control/", 0) == 0) return control(req);
    {
      std::lock_guard lock(mu);
      seen.push_back(Seen{std::string(req.method_string()), target,
                          std::string(req[http::field::content_type]), req.body()});
    }
    if (options.log_requests) std::fprintf(stderr, "authserver: %s %s\n", std::string(req.method_string()).c_str(), target.c_str());

    const std::string disconnect_prefix = std::string(kBase) + "/disconnect/";
    std::optional<Step> step;
    if (req.method() == http::verb::get && target == kBase) {
      step = Step::reach;
    } else if (req.method() == http::verb::post && target == std::string(kBase) + "/auth") {
      step = Step::open;
    } else if (req.method() == http::verb::post && target == std::string(kBase) + "/auth/challenge") {
      step = Step::challenge;
    } else if (req.method() == http::verb::post && target.rfind(disconnect_prefix, 0) == 0) {
      step = Step::disconnect;
    }
    if (!step) return reply(req, http::status::not_found, "not found\n", "text/plain");

    auto script = take_script(*step);
    Response res;
    if (script && script->status != 0 && (script->status < 200 || script->status > 299)) {
      res = reply(req, static_cast<http::status>(script->status), "scripted answer\n", "text/plain");
    } else if ((*step == Step::open || *step == Step::challenge) &&
               req[http::field::content_type] != "application/json") {
      res = reply(req, http::status::unsupported_media_type, "expected application/json\n", "text/plain");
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
          disconnected.push_back(target.substr(disconnect_prefix.size()));
          res = reply(req, http::status::ok, "disconnected\n", "text/plain");
          break;
        }
      }
      if (script && script->status != 0) res.result(static_cast<unsigned>(script->status));
    }
    if (script) {
      if (script->content_type) res.set(http::field::content_type, *script->content_type);
      if (script->omit_content_type) res.erase(http::field::content_type);
      if (script->location) res.set(http::field::location, *script->location);
      if (script->body) {
        res.body() = *script->body;
        res.prepare_payload();
      }
    }
    return res;
  }

  asio::awaitable<void> session(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
    try {
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
      co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
      beast::flat_buffer buffer;
      for (;;) {
        Request req;
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
        co_await http::async_read(stream, buffer, req, asio::use_awaitable);
        Response res = handle(req);
        bool keep = res.keep_alive();
        co_await http::async_write(stream, res, asio::use_awaitable);
        if (!keep) break;
      }
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
      co_await stream.async_shutdown(asio::use_awaitable);
    } catch (const std::exception&) {
      // The peer went away or spoke no TLS/HTTP: nothing to answer.
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      asio::co_spawn(ioc, session(std::move(socket)), asio::detached);
    }
  }
};

errors::Result<std::unique_ptr<Server>> Server::start(Options options) {
  if (options.ca_out.empty()) return errors::make("authserver: a CA output path is required");
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  auto creds = make_credentials();
  if (!creds.ok()) return creds.error();
  impl->credentials = std::move(*creds);
  {
    std::ofstream out(impl->options.ca_out, std::ios::binary | std::ios::trunc);
    out << impl->credentials.ca_pem;
    if (!out) return errors::make("authserver: cannot write " + impl->options.ca_out);
  }
  try {
    impl->tls.use_certificate_chain(asio::buffer(impl->credentials.cert_pem));
    impl->tls.use_private_key(asio::buffer(impl->credentials.key_pem), ssl::context::pem);
    const std::string& listen = impl->options.listen;
    auto colon = listen.rfind(':');
    if (colon == std::string::npos) return errors::make("authserver: listen address needs a port: " + listen);
    std::string host = listen.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    tcp::endpoint endpoint(asio::ip::make_address(host), static_cast<unsigned short>(std::stoi(listen.substr(colon + 1))));
    impl->acceptor.open(endpoint.protocol());
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl->acceptor.bind(endpoint);
    impl->acceptor.listen();
    impl->port = impl->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return errors::make(std::string("authserver: ") + e.what());
  }
  Impl* raw = impl.get();
  asio::co_spawn(raw->ioc, raw->accept_loop(), asio::detached);
  raw->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

void Server::stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->ioc.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    boost::system::error_code ec;
    impl_->acceptor.close(ec);  // new connections are refused from here on
  });
}

unsigned short Server::port() const { return impl_->port; }

std::string Server::baseURL() const { return "https://127.0.0.1:" + std::to_string(impl_->port) + std::string(kBase); }

std::string Server::caFile() const { return impl_->options.ca_out; }

errors::Status Server::authorize(std::string_view line) {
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
  impl_->scripted.push_back(std::move(answer));
}

std::vector<Seen> Server::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::vector<std::string> Server::disconnects() const {
  std::lock_guard lock(impl_->mu);
  return impl_->disconnected;
}

}  // namespace authserver
