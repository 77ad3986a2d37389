// TLS of broker connections: which URLs speak it, and the trusted roots handed to Paho.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <unistd.h>

#include "internal/mq/paho_client.hpp"

namespace mq {

// Parses each certificate block and writes it out again, so the result holds only what OpenSSL
// could read, without any text between the blocks. It is empty when nothing parses.
std::string trustedRootsPEM(const std::string& pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::string out;
  std::size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string::npos) {
    const std::size_t end = pem.find(kEnd, pos + kBegin.size());
    if (end == std::string::npos) break;
    const std::string block = pem.substr(pos, end + kEnd.size() - pos) + "\n";
    // Moves on before parsing, or a block skipped below would be found again forever.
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

bool usesTLS(const std::string& url) {
  for (const char* scheme : {"ssl://", "mqtts://", "wss://"}) {
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test. It is case-sensitive.
    if (url.rfind(scheme, 0) == 0) return true;
  }
  return false;
}

errors::Result<mqtt::ssl_options> loadTLSConfig(const std::string& cert, int& caFd) {
  mqtt::ssl_options tls;
  tls.set_enable_server_cert_auth(true);
  tls.set_verify(true);
  if (cert.empty()) return tls;  // the system's roots
  const std::string roots = trustedRootsPEM(cert);
  int fd = ::memfd_create("mqtt-trusted-roots", MFD_CLOEXEC);
  if (fd < 0) return errors::make("trusted roots: memfd_create failed");
  std::size_t off = 0;
  while (off < roots.size()) {
    // A write may take fewer bytes than asked, so the loop continues from what was accepted.
    auto n = ::write(fd, roots.data() + off, roots.size() - off);
    if (n <= 0) {
      ::close(fd);
      return errors::make("trusted roots: write failed");
    }
    off += static_cast<std::size_t>(n);
  }
  // The previous descriptor is closed only once the new file is complete, so a failure above
  // leaves caFd as it was. The new one must stay open while Paho may read the path below.
  if (caFd >= 0) ::close(caFd);
  caFd = fd;
  tls.set_trust_store("/proc/self/fd/" + std::to_string(fd));
  return tls;
}

}  // namespace mq
