/*
 * Turns OpenSSH private keys and SSH public key blobs into OpenSSL keys, and signs and verifies
 * with them in SSH's encodings. Signer::parse takes the container out of its PEM block, walks it
 * with a Reader, builds the OpenSSL key through ec_key, rsa_key or the raw Ed25519 call, and
 * rebuilds the public blob from the private section's fields. parseAuthorizedKey and verify both
 * go through parse_public. The kAlgorithms table ties a key type to its curve names and digest.
 * Reader hands out views, so the buffer it reads must outlive what was read from it.
 */
#include "internal/sshkey/sshkey.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "internal/base64/base64.hpp"

namespace sshkey {

namespace {

using errors::Error;

Error ssh_error(std::string_view text) { return errors::make("ssh: " + std::string(text)); }

// OpenSSL's own reason for the last failure, after `what`; clears OpenSSL's error queue.
Error openssl_error(std::string_view what) {
  std::string text = "ssh: " + std::string(what);
  // ERR_get_error takes the earliest queued entry. The rest are dropped below, so that a later
  // failure does not report a reason left over from this one.
  unsigned long code = ERR_get_error();
  if (code != 0) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    text += " (" + std::string(buf.data()) + ")";
  }
  ERR_clear_error();
  return errors::make(std::move(text));
}

// Bytes that hold key material: wiped when they go.
struct Secret {
  // Copying is deleted, and moving with it, so a Secret cannot be duplicated into a second buffer
  // that would need wiping.
  std::string bytes;
  Secret() = default;
  explicit Secret(std::string b) : bytes(std::move(b)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// Reads the SSH wire encoding: uint32, string, mpint.
class Reader {
 public:
  // The views handed out point into `s`. A failed read may already have consumed a length field,
  // so callers give up at the first false instead of trying another field.
  explicit Reader(std::string_view s) : s_(s) {}
  bool u32(std::uint32_t& out) {
    if (s_.size() < 4) return false;
    out = 0;
    // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the higher
    // bits. 00 00 01 02 gives 258.
    for (int i = 0; i < 4; ++i) out = out << 8 | static_cast<unsigned char>(s_[i]);
    s_.remove_prefix(4);
    return true;
  }
  bool str(std::string_view& out) {
    std::uint32_t n = 0;
    if (!u32(n) || s_.size() < n) return false;
    out = s_.substr(0, n);
    s_.remove_prefix(n);
    return true;
  }
  // A non-negative mpint as its magnitude (big-endian, without leading zero bytes).
  bool mpint(std::string_view& out) {
    if (!str(out)) return false;
    // The top bit of the first byte is the sign: a lone 80 is refused, while 00 80 passes and
    // comes out as 80. Zero comes out as an empty view.
    if (!out.empty() && (static_cast<unsigned char>(out[0]) & 0x80) != 0) return false;  // negative
    while (!out.empty() && out[0] == '\0') out.remove_prefix(1);
    return true;
  }
  [[nodiscard]] std::string_view rest() const { return s_; }
  [[nodiscard]] bool empty() const { return s_.empty(); }

 private:
  std::string_view s_;
};

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift & 0xFF));
}
void put_str(std::string& out, std::string_view s) {
  // The length field has 32 bits, so `s` must be shorter than 4 GiB.
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}
// `magnitude` is big-endian without sign; a zero byte goes first when its top bit is set.
void put_mpint(std::string& out, std::string_view magnitude) {
  while (!magnitude.empty() && magnitude[0] == '\0') magnitude.remove_prefix(1);
  // Without the zero byte a reader would take the number for a negative one: magnitude 80 is
  // written as length 2 and 00 80, magnitude 7F as length 1 and 7F. An empty magnitude, zero,
  // becomes length 0 with no bytes.
  bool pad = !magnitude.empty() && (static_cast<unsigned char>(magnitude[0]) & 0x80) != 0;
  put_u32(out, static_cast<std::uint32_t>(magnitude.size() + (pad ? 1 : 0)));
  if (pad) out.push_back('\0');
  out.append(magnitude);
}

std::string bn_bytes(const BIGNUM* bn) {
  // BN_num_bytes is 0 for the number zero, which gives an empty string, the form put_mpint writes
  // as length 0.
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

const unsigned char* uc(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
// Private numbers go to the parameters' secure block, which OSSL_PARAM_free wipes.
struct ParamsFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
// Wipes the number before freeing it. Bn is used for public numbers too, so that one owner type
// fits both.
struct BnClearFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnClearFree>;
struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};

Bn to_bn(std::string_view magnitude) {
  return Bn(BN_bin2bn(uc(magnitude), static_cast<int>(magnitude.size()), nullptr));
}
// A private number: flagged secure, so that OpenSSL keeps its copies apart and wipes them.
Bn to_secret_bn(std::string_view magnitude) {
  // BN_bin2bn would allocate an ordinary number if given none, so the secure one is made first and
  // filled. A failed fill resets it to null, which is what callers test for.
  Bn bn(BN_secure_new());
  if (bn && BN_bin2bn(uc(magnitude), static_cast<int>(magnitude.size()), bn.get()) == nullptr) bn.reset();
  return bn;
}

enum class Kind { ed25519, ecdsa, rsa };

// One supported key type. `type` is matched exactly against the name inside keys and blobs;
// `curve` and `group` name the same curve for SSH and for OpenSSL, as nistp256 and prime256v1 do.
// `digest` is a function because OpenSSL's digests are fetched by a call at run time, which a
// constexpr table cannot hold.
struct Algorithm {
  std::string_view type;
  Kind kind;
  std::string_view curve;  // the SSH curve name inside ECDSA keys
  std::string_view group;  // OpenSSL's group name
  const EVP_MD* (*digest)();
};

// Ed25519 hashes internally, and OpenSSL wants a null digest for it when signing or verifying.
const EVP_MD* no_digest() { return nullptr; }

constexpr std::array<Algorithm, 5> kAlgorithms{{
    {"ssh-ed25519", Kind::ed25519, "", "", no_digest},
    {"ecdsa-sha2-nistp256", Kind::ecdsa, "nistp256", "prime256v1", EVP_sha256},
    {"ecdsa-sha2-nistp384", Kind::ecdsa, "nistp384", "secp384r1", EVP_sha384},
    {"ecdsa-sha2-nistp521", Kind::ecdsa, "nistp521", "secp521r1", EVP_sha512},
    {"ssh-rsa", Kind::rsa, "", "", EVP_sha1},
}};

// The pointer leads into the static table, so parsed keys may keep it for as long as they live.
// Null means the type is not supported.
const Algorithm* find_algorithm(std::string_view type) {
  for (const auto& a : kAlgorithms) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

// Makes a key from OpenSSL parameters; `selection` tells whether private parts are included.
errors::Result<Pkey> from_params(const char* name, OSSL_PARAM_BLD* bld, int selection) {
  // This step copies the values that the builder has merely pointed to, so the caller's numbers
  // and strings must live until here. The builder itself remains the caller's.
  std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return openssl_error("key parameters");
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, name, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) <= 0) {
    return openssl_error("unusable key");
  }
  return Pkey(raw);
}

// Builds a public key when `priv` is empty and a key pair otherwise, so a caller that means a
// private key must refuse an empty number first, as Signer::parse does.
errors::Result<Pkey> ec_key(const Algorithm& a, std::string_view point, std::string_view priv) {
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  Bn d;
  if (!priv.empty()) d = to_secret_bn(priv);
  // The copy provides the terminating NUL that OpenSSL needs, as a length of 0 makes it measure
  // the string. It has to stay alive until from_params has run, because the builder stores the
  // pointer.
  std::string group(a.group);
  if (!bld || (!priv.empty() && !d) ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.c_str(), 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ||
      (d && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()))) {
    return openssl_error("key parameters");
  }
  return from_params("EC", bld.get(), d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
}

// Views into the buffer the key was read from, in the order of the private container: n, e, d,
// iqmp, p, q. The public blob has e before n.
struct RsaParts {
  std::string_view n, e, d, iqmp, p, q;
};

errors::Result<Pkey> rsa_key(const RsaParts& k, bool with_private) {
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  Bn n = to_bn(k.n), e = to_bn(k.e);
  if (!bld || !n || !e || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    return openssl_error("key parameters");
  }
  // Declared outside the branch because the builder refers to them until from_params converts it;
  // inside, they would be freed too early.
  Bn d, p, q, iqmp, dmp1, dmq1;
  if (with_private) {
    d = to_secret_bn(k.d), p = to_secret_bn(k.p), q = to_secret_bn(k.q), iqmp = to_secret_bn(k.iqmp);
    dmp1 = Bn(BN_secure_new()), dmq1 = Bn(BN_secure_new());
    // Copies that become p-1 and q-1 in the condition below, leaving p and q intact for their own
    // parameters. With the toy key p = 11, q = 3, d = 7 the exponents are 7 mod 10 = 7 and 7 mod 2
    // = 1. BN_dup gives null for null, so a failed p or q is caught by the null tests, which come
    // before the arithmetic.
    Bn p1(BN_dup(p.get())), q1(BN_dup(q.get()));
    std::unique_ptr<BN_CTX, BnCtxFree> bn_ctx(BN_CTX_new());
    // The CRT exponents are not stored in the container: d mod (p-1) and d mod (q-1).
    if (!d || !p || !q || !iqmp || !dmp1 || !dmq1 || !p1 || !q1 || !bn_ctx ||
        !BN_sub_word(p1.get(), 1) || !BN_sub_word(q1.get(), 1) ||
        !BN_mod(dmp1.get(), d.get(), p1.get(), bn_ctx.get()) ||
        !BN_mod(dmq1.get(), d.get(), q1.get(), bn_ctx.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get())) {
      return openssl_error("key parameters");
    }
  }
  return from_params("RSA", bld.get(), with_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
}

// The public key's wire blob from its parts.
std::string ec_blob(const Algorithm& a, std::string_view point) {
  // The order type, curve, point is the one parse_public reads back.
  std::string out;
  put_str(out, a.type);
  put_str(out, a.curve);
  put_str(out, point);
  return out;
}

// The parsed public key of a wire blob.
struct PublicKey {
  const Algorithm* algorithm = nullptr;
  Pkey key;
};

// Reads the type name first and lets it choose the layout of the rest. Each layout must use up the
// blob exactly: bytes left over make it malformed, so a key cannot carry extra data.
errors::Result<PublicKey> parse_public(std::string_view blob) {
  Reader r(blob);
  std::string_view type;
  if (!r.str(type)) return ssh_error("short public key");
  const Algorithm* a = find_algorithm(type);
  if (a == nullptr) return ssh_error("unknown key algorithm: " + std::string(type));
  PublicKey out{a, nullptr};
  switch (a->kind) {
    case Kind::ed25519: {
      std::string_view pub;
      if (!r.str(pub) || !r.empty() || pub.size() != 32) return ssh_error("malformed ed25519 public key");
      out.key = Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, uc(pub), pub.size()));
      if (!out.key) return openssl_error("unusable key");
      break;
    }
    case Kind::ecdsa: {
      std::string_view curve, point;
      // The curve is named twice in the blob, in the type and on its own, and both must agree:
      // ecdsa-sha2-nistp256 with nistp384 inside is refused.
      if (!r.str(curve) || !r.str(point) || !r.empty() || curve != a->curve) {
        return ssh_error("malformed ecdsa public key");
      }
      auto k = ec_key(*a, point, {});
      if (!k.ok()) return k.error();
      out.key = std::move(*k);
      break;
    }
    case Kind::rsa: {
      RsaParts parts;
      if (!r.mpint(parts.e) || !r.mpint(parts.n) || !r.empty()) return ssh_error("malformed rsa public key");
      auto k = rsa_key(parts, false);
      if (!k.ok()) return k.error();
      out.key = std::move(*k);
      break;
    }
  }
  return out;
}

// HMAC-SHA-256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), uc(data), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &len);
  out.resize(len);
  return out;
}

// The key of derive(): one-way from the private material, so that no key material is kept
// outside OpenSSL.
std::string derivation_key(std::string_view type, std::string_view private_material) {
  // The private material is the HMAC key and the type is part of the message, so the same bytes
  // under another type give another result. Changing this text, or the form in which parse passes
  // the material, changes what derive returns for existing keys.
  return hmac_sha256(private_material, "sshkey derivation key\n" + std::string(type));
}

}  // namespace

// What a Signer holds privately: `pkey` serves sign and `derivation` serves derive, while
// `algorithm` points into kAlgorithms. A Signer that was moved from has no Key left, so neither
// method may be called on it.
struct Signer::Key {
  const Algorithm* algorithm = nullptr;
  Pkey pkey;
  Secret derivation;
};

Signer::Signer(std::string type, std::string public_blob, std::unique_ptr<Key> key)
    : type_(std::move(type)), public_blob_(std::move(public_blob)), key_(std::move(key)) {}
// Defaulted here, after Key is defined, because destroying the owned Key needs its complete type.
Signer::Signer(Signer&&) noexcept = default;
Signer& Signer::operator=(Signer&&) noexcept = default;
Signer::~Signer() = default;

// Tries one BEGIN marker after another and returns the first block that is well formed and
// decodes. A broken candidate is passed over, not reported, so text or damaged blocks ahead of a
// good one do no harm.
std::optional<PemBlock> decodeFirstPem(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::size_t from = 0;
  for (;;) {
    std::size_t at = text.find(kBegin, from);
    if (at == std::string_view::npos) return std::nullopt;
    // Moved on before the checks, so that each `continue` below searches further and the loop
    // ends.
    from = at + 1;
    if (at != 0 && text[at - 1] != '\n') continue;  // a marker starts a line
    std::size_t type_start = at + kBegin.size();
    std::size_t line_end = text.find('\n', type_start);
    std::string_view line = text.substr(type_start, line_end == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : line_end - type_start);
    // Drops the CR of files with CRLF line ends, which would otherwise hide the closing dashes.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    if (line.size() < kDashes.size() || line.substr(line.size() - kDashes.size()) != kDashes ||
        line_end == std::string_view::npos) {
      continue;
    }
    std::string type(line.substr(0, line.size() - kDashes.size()));
    std::string end_marker = "-----END " + type + "-----";
    std::size_t end = text.find(end_marker, line_end + 1);
    // The END marker must start a line as well. `end` is at least line_end + 1, so reading the
    // byte before it stays inside the text.
    if (end == std::string_view::npos || text[end - 1] != '\n') continue;
    // Body lines; "Name: value" headers, when present, end at the first empty line.
    std::string_view body = text.substr(line_end + 1, end - line_end - 1);
    std::string b64;
    // A colon is not a base64 character, so one found anywhere in the body means that headers come
    // first.
    bool in_headers = body.find(':') != std::string_view::npos;
    while (!body.empty()) {
      std::size_t nl = body.find('\n');
      std::string_view l = body.substr(0, nl);
      body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
      std::string_view trimmed = l;
      while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == ' ' || trimmed.back() == '\t')) {
        trimmed.remove_suffix(1);
      }
      if (in_headers) {
        if (trimmed.empty()) in_headers = false;
        continue;
      }
      b64.append(trimmed);
    }
    auto bytes = base64::decode(b64);
    if (!bytes.ok()) continue;
    return PemBlock{std::move(type), std::move(*bytes)};
  }
}

errors::Result<Signer> Signer::parse(std::string_view text) {
  auto block = decodeFirstPem(text);
  if (!block) return ssh_error("no key found");
  // From here the container is wiped on each return. The readers and views below, RsaParts
  // included, point into these bytes, so `container` must outlive them.
  Secret container(std::move(block->bytes));
  if (block->type != kOpenSSHBlockType) return ssh_error("unsupported key type \"" + block->type + "\"");

  // The length is given because the NUL belongs to the magic; measured as a C string it would come
  // out as 14.
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  std::string_view all = container.bytes;
  if (all.substr(0, kMagic.size()) != kMagic) return ssh_error("invalid openssh private key format");
  Reader r(all.substr(kMagic.size()));
  std::string_view cipher, kdf, kdf_options, public_key, private_section;
  std::uint32_t count = 0;
  if (!r.str(cipher) || !r.str(kdf) || !r.str(kdf_options) || !r.u32(count)) {
    return ssh_error("invalid openssh private key format");
  }
  // The private section can be read as it stands when neither a cipher nor a key derivation was
  // applied to it.
  if (cipher != "none" || kdf != "none") return ssh_error("this private key is passphrase protected");
  if (count != 1) return ssh_error("multi-key files are not supported");
  if (!r.str(public_key) || !r.str(private_section) || !r.empty()) {
    return ssh_error("invalid openssh private key format");
  }

  Reader p(private_section);
  // The same number stored twice at the head of the private section; a difference shows that the
  // section is damaged or was not in plain form.
  std::uint32_t check1 = 0, check2 = 0;
  if (!p.u32(check1) || !p.u32(check2)) return ssh_error("invalid openssh private key format");
  if (check1 != check2) return ssh_error("checkint mismatch");
  std::string_view type;
  if (!p.str(type)) return ssh_error("invalid openssh private key format");
  const Algorithm* a = find_algorithm(type);
  if (a == nullptr) return ssh_error("unhandled key type " + std::string(type));

  auto key = std::make_unique<Key>();
  key->algorithm = a;
  std::string blob;
  switch (a->kind) {
    case Kind::ed25519: {
      // The private field is the 32-byte seed followed by the 32-byte public key.
      std::string_view pub, priv;
      if (!p.str(pub) || !p.str(priv) || pub.size() != 32 || priv.size() != 64) {
        return ssh_error("malformed ed25519 private key");
      }
      if (priv.substr(32) != pub) return ssh_error("ed25519 private key does not match its public key");
      // Just the 32-byte seed is passed, as OpenSSL works out the public half from it.
      key->pkey = Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, uc(priv), 32));
      if (!key->pkey) return openssl_error("unusable key");
      key->derivation.bytes = derivation_key(a->type, priv.substr(0, 32));
      put_str(blob, a->type);
      put_str(blob, pub);
      break;
    }
    case Kind::ecdsa: {
      std::string_view curve, point, d;
      // mpint strips leading zeros, so `d` reaches derivation_key in one form whether or not it
      // was stored with a sign byte. An empty `d`, zero, is refused here because ec_key would take
      // it as a request for a public key.
      if (!p.str(curve) || !p.str(point) || !p.mpint(d) || curve != a->curve || d.empty()) {
        return ssh_error("malformed ecdsa private key");
      }
      auto k = ec_key(*a, point, d);
      if (!k.ok()) return k.error();
      key->pkey = std::move(*k);
      key->derivation.bytes = derivation_key(a->type, d);
      blob = ec_blob(*a, point);
      break;
    }
    case Kind::rsa: {
      RsaParts parts;
      // An empty p or q stands for zero and is refused before rsa_key reduces d modulo p-1 and
      // q-1.
      if (!p.mpint(parts.n) || !p.mpint(parts.e) || !p.mpint(parts.d) || !p.mpint(parts.iqmp) ||
          !p.mpint(parts.p) || !p.mpint(parts.q) || parts.n.empty() || parts.p.empty() ||
          parts.q.empty()) {
        return ssh_error("malformed rsa private key");
      }
      auto k = rsa_key(parts, true);
      if (!k.ok()) return k.error();
      key->pkey = std::move(*k);
      key->derivation.bytes = derivation_key(a->type, parts.d);
      put_str(blob, a->type);
      // e goes before n here, the reverse of the private section just read, since this is the
      // order of the public blob.
      put_mpint(blob, parts.e);
      put_mpint(blob, parts.n);
      break;
    }
  }
  // Read to get past it to the padding; the comment's text is not kept.
  std::string_view comment;
  if (!p.str(comment)) return ssh_error("invalid openssh private key format");
  // Padding to the block size: 1, 2, 3, ...
  std::string_view pad = p.rest();
  // Unencrypted sections are padded to a multiple of 8 bytes, so 0 to 7 bytes may remain. Three of
  // them must read 01 02 03.
  if (pad.size() >= 8) return ssh_error("padding not as expected");
  for (std::size_t i = 0; i < pad.size(); ++i) {
    if (static_cast<unsigned char>(pad[i]) != i + 1) return ssh_error("padding not as expected");
  }
  return Signer(std::string(a->type), std::move(blob), std::move(key));
}

// Depends on nothing but the key and the label: the same pair gives the same 32 bytes again, also
// after the key is parsed anew.
std::string Signer::derive(std::string_view label) const {
  return hmac_sha256(key_->derivation.bytes, label);
}

std::string Signer::authorizedKey() const { return type_ + " " + base64::encode(public_blob_); }

// Returns the bare signature, without the algorithm name in front, which is the form verify takes.
// The one-shot EVP_DigestSign is used because Ed25519 does not support feeding data in pieces.
errors::Result<std::string> Signer::sign(std::string_view data) const {
  const Algorithm& a = *key_->algorithm;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  // The call with a null buffer asks for the largest possible size. The second call signs and sets
  // `len` to the real size, which can be smaller for ECDSA, hence the resize.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, a.digest(), nullptr, key_->pkey.get()) <= 0 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, uc(data), data.size()) <= 0) {
    return openssl_error("sign");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, uc(data),
                     data.size()) <= 0) {
    return openssl_error("sign");
  }
  sig.resize(len);
  if (a.kind != Kind::ecdsa) return sig;
  // OpenSSL gives ECDSA signatures in DER; SSH carries r and s as two mpints.
  const unsigned char* der = uc(sig);
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets the separate `der` and not the
  // string's own.
  std::unique_ptr<ECDSA_SIG, SigFree> parsed(d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(sig.size())));
  if (!parsed) return openssl_error("sign");
  std::string blob;
  // r and s remain owned by `parsed` and are not freed here. For nistp256 an r of 32 bytes with
  // its top bit set takes 37 bytes: 4 of length, the zero byte and the 32.
  put_mpint(blob, bn_bytes(ECDSA_SIG_get0_r(parsed.get())));
  put_mpint(blob, bn_bytes(ECDSA_SIG_get0_s(parsed.get())));
  return blob;
}

// Takes the first two words of the line, type and base64 blob, and ignores what follows, such as a
// comment. A line that begins with options fails, because its first word is not a key type.
errors::Result<std::string> parseAuthorizedKey(std::string_view line) {
  auto field = [&line]() {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // Line breaks end a word but are not skipped before one, so the blob must stand on the same
    // line as the type.
    std::size_t end = line.find_first_of(" \t\r\n");
    std::string_view f = line.substr(0, end);
    line.remove_prefix(f.size());
    return f;
  };
  std::string_view type = field();
  std::string_view encoded = field();
  if (find_algorithm(type) == nullptr) return ssh_error("unknown key algorithm: " + std::string(type));
  auto blob = base64::decode(encoded);
  if (!blob.ok()) return blob.error().wrap("ssh: public key");
  Reader r(*blob);
  std::string_view inner;
  // The blob names its type again; without this test a line could announce one type and carry a
  // key of another.
  if (!r.str(inner) || inner != type) return ssh_error("public key type does not match its blob");
  // Parsed to check that OpenSSL accepts the key; the result is dropped and the blob itself is
  // returned.
  auto key = parse_public(*blob);
  if (!key.ok()) return key.error();
  return std::move(*blob);
}

errors::Status verify(std::string_view public_blob, std::string_view data, std::string_view signature) {
  auto key = parse_public(public_blob);
  if (!key.ok()) return key.error();
  const Algorithm& a = *key->algorithm;
  std::string der;
  // Views either the caller's signature or `der`, which is declared at this level so that it is
  // still alive when EVP_DigestVerify reads it.
  std::string_view checked = signature;
  if (a.kind == Kind::ecdsa) {
    Reader r(signature);
    std::string_view rs, ss;
    if (!r.mpint(rs) || !r.mpint(ss) || !r.empty()) return ssh_error("malformed ecdsa signature");
    std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
    BIGNUM* rb = BN_bin2bn(uc(rs), static_cast<int>(rs.size()), nullptr);
    BIGNUM* sb = BN_bin2bn(uc(ss), static_cast<int>(ss.size()), nullptr);
    // On success ECDSA_SIG_set0 takes over both numbers and `sig` frees them. On failure they
    // still belong to this function, and BN_free accepts the null of one that was not made.
    if (!sig || rb == nullptr || sb == nullptr || ECDSA_SIG_set0(sig.get(), rb, sb) != 1) {
      BN_free(rb);
      BN_free(sb);
      return openssl_error("verify");
    }
    // The first call measures the DER form, the second writes it and advances `out`, so `out` is a
    // copy of the buffer's address.
    int n = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (n <= 0) return openssl_error("verify");
    der.resize(static_cast<std::size_t>(n));
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_ECDSA_SIG(sig.get(), &out);
    checked = der;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, a.digest(), nullptr, key->key.get()) <= 0) {
    return openssl_error("verify");
  }
  // The result is 1 for a match, 0 for a mismatch and possibly negative for an error; whatever is
  // not 1 counts as not verified. The queue is cleared so that a refused signature leaves no
  // reason behind for a later openssl_error.
  int ok = EVP_DigestVerify(ctx.get(), uc(checked), checked.size(), uc(data), data.size());
  ERR_clear_error();
  if (ok != 1) return ssh_error("signature did not verify");
  return {};
}

}  // namespace sshkey
