// Plain helpers: URLs, topic filters, client ids, trusted roots, media types.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <chrono>
#include <random>

#include "internal/mq/mq.hpp"

namespace mq {

std::string brokerURL(const std::string& protocol, const std::string& address,
                      const std::string& port) {
  std::string url = protocol + "://" + address;
  if (!port.empty()) url += ":" + port;
  return url;
}

bool topicMatches(const std::string& filter, const std::string& topic) {
  // Filters that start with a wildcard do not match the broker's own "$" topics.
  if (!topic.empty() && topic[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#')) {
    return false;
  }
  std::size_t f = 0, t = 0;
  while (true) {
    const std::size_t fe = filter.find('/', f);
    const std::string_view flevel(filter.data() + f, (fe == std::string::npos ? filter.size() : fe) - f);
    if (flevel == "#") return true;  // the parent level and everything below
    const std::size_t te = topic.find('/', t);
    const std::string_view tlevel(topic.data() + t, (te == std::string::npos ? topic.size() : te) - t);
    if (flevel != "+" && flevel != tlevel) return false;
    if (fe == std::string::npos) return te == std::string::npos;
    if (te == std::string::npos) {
      // The topic ends here: only a trailing "/#" still matches.
      return filter.compare(fe, std::string::npos, "/#") == 0;
    }
    f = fe + 1;
    t = te + 1;
  }
}

std::string Broker::getClientID(const std::string& base) {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::mutex mu;
  static std::mt19937_64 seededRand(
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string id = base + "_";
  std::lock_guard lock(mu);
  for (int i = 0; i < 5; ++i) id.push_back(kAlphabet[pick(seededRand)]);
  return id;
}

std::string trustedRootsPEM(const std::string& pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::string out;
  std::size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string::npos) {
    const std::size_t end = pem.find(kEnd, pos + kBegin.size());
    if (end == std::string::npos) break;
    const std::string block = pem.substr(pos, end + kEnd.size() - pos) + "\n";
    pos = end + kEnd.size();
    BIO* in = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    X509* cert = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(in);
    if (!cert) continue;  // does not parse: skipped
    BIO* o = BIO_new(BIO_s_mem());
    if (o && PEM_write_bio_X509(o, cert) == 1) {
      char* data = nullptr;
      long n = BIO_get_mem_data(o, &data);
      out.append(data, static_cast<std::size_t>(n));
    }
    BIO_free(o);
    X509_free(cert);
  }
  return out;
}

std::string escapePathSegment(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
        c == '+' || c == '=' || c == ':' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  // "." and ".." would be resolved as path steps, not sent as a name.
  if (out == "." || out == "..") {
    std::string dots;
    for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

namespace {

bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::size_t tokenLength(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}

}  // namespace

errors::Result<std::string> parseMediaType(const std::string& contentType) {
  std::string_view v(contentType);
  const auto semi = v.find(';');
  std::string_view base = trim(v.substr(0, semi));
  const auto slash = base.find('/');
  if (base.empty()) return errors::make("mime: no media type");
  if (slash == std::string_view::npos) return errors::make("mime: expected slash after first token");
  const std::string_view type = base.substr(0, slash), sub = base.substr(slash + 1);
  if (type.empty() || tokenLength(type) != type.size()) {
    return errors::make("mime: expected token after slash");
  }
  if (sub.empty() || tokenLength(sub) != sub.size()) {
    return errors::make("mime: expected token after slash");
  }
  // Parameters: "; name=value", the value a token or a quoted string.
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : v.substr(semi);
  while (!(rest = trim(rest)).empty()) {
    if (rest.front() != ';') return errors::make("mime: invalid media parameter");
    rest = trim(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";" is tolerated
    const std::size_t nameLen = tokenLength(rest);
    if (nameLen == 0 || nameLen >= rest.size() || rest[nameLen] != '=') {
      return errors::make("mime: invalid media parameter");
    }
    rest = rest.substr(nameLen + 1);
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      while (i < rest.size() && rest[i] != '"') i += rest[i] == '\\' ? 2 : 1;
      if (i >= rest.size()) return errors::make("mime: invalid media parameter");
      rest = rest.substr(i + 1);
    } else {
      const std::size_t valueLen = tokenLength(rest);
      if (valueLen == 0) return errors::make("mime: invalid media parameter");
      rest = rest.substr(valueLen);
    }
  }
  std::string out(base);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace mq
