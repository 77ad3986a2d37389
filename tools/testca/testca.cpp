/*
 * Creates a short-lived certificate authority with a server certificate signed by it, and
 * separately opens listening sockets. setUpServer has make generate fresh keys and certificates,
 * writes only the CA certificate to disk, and loads the server's certificate and key into the TLS
 * context from memory. The CA key is not exported, so nothing more can be signed with it once make
 * returns.
 */
#include "tools/testca/testca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>
#include <fstream>
#include <memory>

namespace testca {

namespace {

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

// Builds the extension from OpenSSL's text syntax; the context carries both certificates because
// values such as "hash" and "keyid:always" are computed from them. X509_add_ext stores a copy, so
// ext is freed here whether or not adding it worked.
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

// Returns null when a checked step fails. A null issuer means self-signed: the certificate names
// itself as issuer, and the caller passes its own key as issuer_key.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
               bool is_ca) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // A first byte of 0xF3 becomes 0x73, so the serial encodes as a positive integer in 16 bytes,
  // without a leading zero byte.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  // Versions count from zero, so 2 means X.509 v3, which extensions require. Validity starts an
  // hour ago, so a client clock slightly behind still accepts the certificate, and ends in seven
  // days.
  bool ok = sn != nullptr && X509_set_version(cert.get(), 2) == 1 &&
            X509_set_serialNumber(cert.get(), sn) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600) != nullptr &&
            X509_set_pubkey(cert.get(), key) == 1;
  ASN1_INTEGER_free(sn);
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                        0) == 1;
  X509* signer = issuer != nullptr ? issuer : cert.get();
  ok = ok && X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1;
  // The public key must be set by now, since "hash" is computed from it. The server's
  // "keyid:always" in turn copies the CA's key identifier, so the CA has to be complete first.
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
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's size, hence the comparison with zero.
  ok = ok && X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0;
  if (!ok) return nullptr;
  return cert;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO and has no terminating NUL, so it is copied by length.
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

errors::Result<Credentials> make(std::string_view ca_name) {
  Pkey ca_key(EVP_EC_gen("P-256"));
  Pkey key(EVP_EC_gen("P-256"));
  if (!ca_key || !key) return errors::make("key generation failed");
  Cert ca = make_cert(ca_key.get(), std::string(ca_name).c_str(), nullptr, ca_key.get(), true);
  if (!ca) return errors::make("CA certificate failed");
  Cert cert = make_cert(key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);
  if (!cert) return errors::make("server certificate failed");
  Credentials out;
  std::unique_ptr<BIO, BioFree> a(BIO_new(BIO_s_mem())), b(BIO_new(BIO_s_mem())),
      c(BIO_new(BIO_s_mem()));
  if (!a || !b || !c || PEM_write_bio_X509(a.get(), ca.get()) != 1 ||
      PEM_write_bio_X509(b.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(c.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return errors::make("PEM encoding failed");
  }
  out.ca_pem = bio_text(a.get());
  out.cert_pem = bio_text(b.get());
  out.key_pem = bio_text(c.get());
  return out;
}

errors::Status setUpServer(std::string_view prefix, std::string_view ca_name,
                           const std::string& ca_out, boost::asio::ssl::context& tls) {
  const std::string p(prefix);
  if (ca_out.empty()) return errors::make(p + ": a CA output path is required");
  auto creds = make(ca_name);
  if (!creds.ok()) return creds.error().wrap(p);
  {
    std::ofstream out(ca_out, std::ios::binary | std::ios::trunc);
    out << creds->ca_pem;
    if (!out) return errors::make(p + ": cannot write " + ca_out);
  }
  boost::system::error_code ec;
  tls.use_certificate_chain(boost::asio::buffer(creds->cert_pem), ec);
  // Skipped after a failed chain, as a second call would overwrite ec and lose the first error.
  if (!ec)
    tls.use_private_key(boost::asio::buffer(creds->key_pem), boost::asio::ssl::context::pem, ec);
  if (ec) return errors::make(p + ": " + ec.message());
  return {};
}

errors::Result<unsigned short> listen(std::string_view prefix, const std::string& address,
                                      boost::asio::ip::tcp::acceptor& acceptor) {
  const std::string p(prefix);
  // Splits at the last colon, since IPv6 hosts contain colons: "[::1]:8443" gives "[::1]" and
  // 8443, and the brackets are then removed for make_address.
  auto colon = address.rfind(':');
  if (colon == std::string::npos)
    return errors::make(p + ": listen address needs a port: " + address);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  try {
    boost::asio::ip::tcp::endpoint endpoint(
        boost::asio::ip::make_address(host),
        static_cast<unsigned short>(std::stoi(address.substr(colon + 1))));
    acceptor.open(endpoint.protocol());
    // Has to precede bind to take effect; it lets a restarted server take a port whose old
    // connections are still in TIME_WAIT.
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    // Read back from the socket, because with port 0 the system picks the number during bind.
    return acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return errors::make(p + ": " + e.what());
  }
}

}  // namespace testca
