// SSH keys: the OpenSSH private-key container (unencrypted, one key), signing with the key type's
// default SSH algorithm, the one-line authorized-keys form of a public key, and verification of a
// signature blob against a public key. Key types: ssh-ed25519, ecdsa-sha2-nistp256/384/521, ssh-rsa.
//
// Signatures are bare blobs, without the SSH algorithm name around them: Ed25519 the 64 signature
// bytes; ECDSA r and s as two SSH mpints (SHA-256/384/512 by curve); RSA PKCS #1 v1.5 with SHA-1.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"

namespace sshkey {

// The block type of the OpenSSH private-key container's marker lines.
inline constexpr std::string_view kOpenSSHBlockType = "OPENSSH PRIVATE KEY";

struct PemBlock {
  std::string type;   // the text between "-----BEGIN " and "-----"
  std::string bytes;  // the decoded body
};

// The first well-formed PEM block of `text`, or nothing when there is none.
std::optional<PemBlock> decodeFirstPem(std::string_view text);

// A private key ready to sign. Movable, not copyable; the key material stays inside OpenSSL and
// the parsed bytes are wiped.
class Signer {
 public:
  // Parses `text` (a whole key file) as an unencrypted OpenSSH private key. Errors start "ssh: ".
  static errors::Result<Signer> parse(std::string_view text);

  Signer(Signer&&) noexcept;
  Signer& operator=(Signer&&) noexcept;
  ~Signer();

  // "ssh-ed25519", "ecdsa-sha2-nistp256", ..., "ssh-rsa".
  [[nodiscard]] const std::string& type() const { return type_; }
  // The public key in SSH wire format.
  [[nodiscard]] const std::string& publicBlob() const { return public_blob_; }
  // "<type> <base64 of the wire blob>", without comment or line feed.
  [[nodiscard]] std::string authorizedKey() const;
  // The signature blob over `data`; randomness, where the algorithm needs it, comes from OpenSSL's
  // generator (seeded by the operating system).
  [[nodiscard]] errors::Result<std::string> sign(std::string_view data) const;
  // 32 bytes that only a holder of the private key can compute, the same for every copy of the
  // key and every call: HMAC-SHA-256 over `label`, keyed with a value derived from the private
  // key material alone (the Ed25519 seed, the ECDSA scalar, the RSA private exponent), so that a
  // key file re-written with another comment gives the same bytes. Signatures cannot stand in
  // for it: ECDSA's differ on every call. Different labels give unrelated values.
  [[nodiscard]] std::string derive(std::string_view label) const;

 private:
  struct Key;
  Signer(std::string type, std::string public_blob, std::unique_ptr<Key> key);
  std::string type_;
  std::string public_blob_;
  std::unique_ptr<Key> key_;
};

// Parses one authorized-keys line ("<type> <base64> [comment]") into the public key's wire blob.
// The type must be one of the supported ones and agree with the type inside the blob.
errors::Result<std::string> parseAuthorizedKey(std::string_view line);

// Checks `signature` (a bare blob as sign() makes it) over `data` against the public key given as
// its wire blob. Fails with the reason when the key cannot be read or the signature does not match.
errors::Status verify(std::string_view public_blob, std::string_view data, std::string_view signature);

}  // namespace sshkey
