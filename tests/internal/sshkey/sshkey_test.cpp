/*
 * Holds the sshkey library against keys made by ssh-keygen and signatures checked by ssh-keygen
 * and openssl, so an error shared by its own signer and verifier still shows. The parameterized
 * tests run once per key type, each in a fresh temporary directory: parse the key, compare its
 * public form with the .pub file, sign, verify, derive. The later tests take a good key or
 * hand-written PEM text, spoil one thing at a time and expect a refusal. The small byte-writing
 * helpers build the SSH wire format that the signature check and the spoiled containers are packed
 * in.
 */
#include "internal/sshkey/sshkey.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>

#include "internal/base64/base64.hpp"
#include "tests/support/keygen/keygen.hpp"

namespace {

using testsupport::makeKey;
using testsupport::readFile;
using testsupport::run;
using testsupport::TempDir;
using testsupport::writeFile;

// Appends four bytes, most significant first, as the SSH wire format wants: 6 becomes 00 00 00 06.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift & 0xFF));
}
// A wire string is its length and then its bytes, with no terminator: "test" becomes 00 00 00 04
// and the four letters, and an empty string is still four zero bytes.
void put_str(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

std::string armor(std::string_view type, std::string_view bytes) {
  std::string b64 = base64::encode(bytes);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  // 100 bytes encode to 136 characters, which gives a line of 70 and one of 66.
  for (std::size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  return out + "-----END " + std::string(type) + "-----\n";
}

// The first two fields of an authorized-keys line.
std::string typeAndKey(const std::string& line) {
  auto second = line.find(' ');
  // A line without a comment ends its key at the newline, hence both characters in the search.
  auto end = line.find_first_of(" \n", second + 1);
  return line.substr(0, end);
}

// Checks a signature made by the signer with OpenSSH's own tools: ssh-keygen verifies an
// "SSH SIGNATURE" file for Ed25519 and ECDSA keys (it refuses SHA-1 RSA signatures there), and
// openssl verifies the PKCS #1 v1.5 SHA-1 signature of an RSA key against the public key that
// ssh-keygen exports.
void verifyWithOpenSSH(const sshkey::Signer& signer, const std::filesystem::path& key,
                       const std::filesystem::path& dir) {
  const std::string message = "message signed for an independent check";
  auto message_path = dir / "message";
  writeFile(message_path, message);
  if (signer.type() == "ssh-rsa") {
    auto sig = signer.sign(message);
    // An ASSERT_ leaves only this helper, which must therefore return void; the calling test goes
    // on.
    ASSERT_TRUE(sig.ok()) << sig.error().message;
    writeFile(dir / "rsa.sig", *sig);
    // The export goes to standard output, which run() stores in rsa.pem for openssl to read.
    ASSERT_EQ(run({"ssh-keygen", "-e", "-m", "PKCS8", "-f", key.string() + ".pub"}, {}, dir / "rsa.pem"), 0);
    EXPECT_EQ(run({"openssl", "dgst", "-sha1", "-verify", (dir / "rsa.pem").string(), "-signature",
                   (dir / "rsa.sig").string(), message_path.string()}),
              0);
    return;
  }
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int hash_len = 0;
  ASSERT_EQ(EVP_Digest(message.data(), message.size(), hash, &hash_len, EVP_sha512(), nullptr), 1);
  // What gets signed is not the message but this wrapper around its hash. The leading magic stands
  // bare, without the length that the other fields carry.
  std::string signed_data = "SSHSIG";
  put_str(signed_data, "test");
  put_str(signed_data, "");
  put_str(signed_data, "sha512");
  put_str(signed_data, std::string_view(reinterpret_cast<char*>(hash), hash_len));
  auto blob = signer.sign(signed_data);
  ASSERT_TRUE(blob.ok()) << blob.error().message;
  // sign() returns the bare signature, so the algorithm name is put in front here, and the pair
  // then goes into the file as one string.
  std::string signature;
  put_str(signature, signer.type());
  put_str(signature, *blob);
  std::string file = "SSHSIG";
  // Format version, then the public key. Namespace, reserved field and hash name must repeat those
  // signed above, because ssh-keygen rebuilds the signed data from them.
  put_u32(file, 1);
  put_str(file, signer.publicBlob());
  put_str(file, "test");
  put_str(file, "");
  put_str(file, "sha512");
  put_str(file, signature);
  writeFile(dir / "message.sig", armor("SSH SIGNATURE", file));
  // check-novalidate tests the signature without a list of allowed signers. The message comes on
  // standard input, and -n must match the namespace in the file.
  EXPECT_EQ(run({"ssh-keygen", "-Y", "check-novalidate", "-n", "test", "-s", (dir / "message.sig").string()},
                message_path),
            0);
}

// `args` go to ssh-keygen; `type` is the algorithm name the parsed key must then report.
struct KeyCase {
  const char* name;
  std::vector<std::string> args;
  const char* type;
};
// GoogleTest finds this by argument lookup and prints the case's name as the parameter value.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class EveryKeyType : public ::testing::TestWithParam<KeyCase> {};

TEST_P(EveryKeyType, ParsesSignsAndVerifies) {
  const auto& c = GetParam();
  TempDir dir;
  auto path = makeKey(dir.path(), "key", c.args);
  auto signer = sshkey::Signer::parse(readFile(path));
  ASSERT_TRUE(signer.ok()) << signer.error().message;
  EXPECT_EQ(signer->type(), c.type);

  auto pub_line = readFile(path.string() + ".pub");
  EXPECT_EQ(signer->authorizedKey(), typeAndKey(pub_line)) << "the public form ssh-keygen wrote, no comment";
  auto blob = sshkey::parseAuthorizedKey(pub_line);
  ASSERT_TRUE(blob.ok()) << blob.error().message;
  EXPECT_EQ(*blob, signer->publicBlob());

  // The explicit 17 keeps the bytes from the NUL on; built from the literal alone, the string
  // would end after "challenge".
  for (std::string data : {std::string(), std::string("challenge\0\xff bytes", 17)}) {
    auto sig = signer->sign(data);
    ASSERT_TRUE(sig.ok()) << sig.error().message;
    auto ok = sshkey::verify(signer->publicBlob(), data, *sig);
    EXPECT_TRUE(ok.ok()) << ok.error().message;
    EXPECT_FALSE(sshkey::verify(signer->publicBlob(), data + "x", *sig).ok()) << "other data";
    EXPECT_FALSE(sshkey::verify(signer->publicBlob(), data, "").ok()) << "empty signature";
  }
  verifyWithOpenSSH(*signer, path, dir.path());

  // The same arguments give a key of the same type, so the refusal is due to the key and not to a
  // type mismatch.
  auto other = sshkey::Signer::parse(readFile(makeKey(dir.path(), "other", c.args)));
  ASSERT_TRUE(other.ok());
  auto sig = signer->sign("data");
  ASSERT_TRUE(sig.ok());
  EXPECT_FALSE(sshkey::verify(other->publicBlob(), "data", *sig).ok()) << "another key's signature";
}

// The derived value is the key's, not the file's: the same for every copy, also one that
// ssh-keygen wrote again with another comment (new check numbers), and another for another label
// or another key.
TEST_P(EveryKeyType, DerivesOneValuePerKeyAndLabel) {
  const auto& c = GetParam();
  TempDir dir;
  auto path = makeKey(dir.path(), "key", c.args);
  auto signer = sshkey::Signer::parse(readFile(path));
  ASSERT_TRUE(signer.ok()) << signer.error().message;
  const auto value = signer->derive("label");
  EXPECT_EQ(value.size(), 32u);
  EXPECT_EQ(signer->derive("label"), value);
  EXPECT_NE(signer->derive("other label"), value);

  const auto before = readFile(path);
  ASSERT_EQ(run({"ssh-keygen", "-q", "-c", "-C", "another comment", "-f", path.string()}), 0);
  // Without a changed file, the equal value below would prove nothing.
  ASSERT_NE(readFile(path), before);
  auto rewritten = sshkey::Signer::parse(readFile(path));
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().message;
  EXPECT_EQ(rewritten->derive("label"), value);

  auto other = sshkey::Signer::parse(readFile(makeKey(dir.path(), "other", c.args)));
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->derive("label"), value);
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Keys, EveryKeyType,
    ::testing::Values(KeyCase{"ed25519", {"-t", "ed25519"}, "ssh-ed25519"},
                      KeyCase{"p256", {"-t", "ecdsa", "-b", "256"}, "ecdsa-sha2-nistp256"},
                      KeyCase{"p384", {"-t", "ecdsa", "-b", "384"}, "ecdsa-sha2-nistp384"},
                      KeyCase{"p521", {"-t", "ecdsa", "-b", "521"}, "ecdsa-sha2-nistp521"},
                      KeyCase{"rsa", {"-t", "rsa", "-b", "2048"}, "ssh-rsa"}),
    [](const auto& info) { return std::string(info.param.name); });

// The container of a fresh Ed25519 key, to be altered by a test.
std::string ed25519Container(const TempDir& dir) {
  auto block = sshkey::decodeFirstPem(readFile(makeKey(dir.path(), "ed", {"-t", "ed25519"})));
  // ASSERT_ cannot be used in a function that returns a value, so a failure is recorded and an
  // empty string returned.
  EXPECT_TRUE(block.has_value());
  return block ? block->bytes : std::string();
}

// Offset of the private section's first check-int inside a one-key container.
std::size_t checkIntOffset(const std::string& c) {
  // Expects a whole container. For an unencrypted Ed25519 key the offset goes 15, 23, 31, 35 past
  // the three strings, 39 past the count, 94 past the 51-byte public key, and 98 past the private
  // section's length.
  std::size_t at = 15;  // "openssh-key-v1\0"
  auto skip_str = [&] {
    std::uint32_t n = 0;
    // The cast keeps a byte above 0x7F from being sign-extended over the higher bits.
    for (int i = 0; i < 4; ++i) n = n << 8 | static_cast<unsigned char>(c[at + i]);
    at += 4 + n;
  };
  skip_str();  // cipher
  skip_str();  // kdf
  skip_str();  // kdf options
  at += 4;     // key count
  skip_str();  // public key
  return at + 4;
}

TEST(SignerParse, RefusesWhatIsNotOneUnencryptedOpenSSHKey) {
  TempDir dir;
  std::string container = ed25519Container(dir);
  std::string mismatched = container;
  // Four bytes on is the second check-int; one flipped bit makes the pair differ and leaves every
  // length intact.
  mismatched[checkIntOffset(container) + 4] ^= 0x01;
  // The cut falls inside the private section, whose stated length now runs past the end.
  std::string truncated = container.substr(0, container.size() - 40);

  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // The altered containers are armored again, so the PEM layer accepts them and the refusal comes
  // from the container itself. For the wrong magic, substr(14) keeps the NUL, so only the version
  // digit changes.
  const Case cases[] = {
      {"passphrase",
       readFile(makeKey(dir.path(), "locked", {"-t", "ed25519"}, "secret phrase")),
       "ssh: this private key is passphrase protected"},
      {"old PEM RSA", readFile(makeKey(dir.path(), "pem", {"-t", "rsa", "-b", "2048", "-m", "PEM"})),
       "ssh: unsupported key type \"RSA PRIVATE KEY\""},
      {"no PEM block", "just some text\n", "ssh: no key found"},
      {"check-ints differ", armor("OPENSSH PRIVATE KEY", mismatched), "ssh: checkint mismatch"},
      {"truncated", armor("OPENSSH PRIVATE KEY", truncated), "ssh: invalid openssh private key format"},
      {"wrong magic", armor("OPENSSH PRIVATE KEY", "openssh-key-v2" + container.substr(14)),
       "ssh: invalid openssh private key format"},
  };
  for (const auto& c : cases) {
    auto s = sshkey::Signer::parse(c.text);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().message, c.error) << c.name;
  }
}

TEST(DecodeFirstPem, FindsTheFirstWellFormedBlock) {
  // The first block is not base64 and must be passed over rather than end the search. The second
  // has its data on two lines, "foo" and "bar", joined in the result. Both line endings occur.
  std::string text = "leading words\r\n-----BEGIN BROKEN-----\r\n!!!!\r\n-----END BROKEN-----\r\n" +
                     std::string("-----BEGIN FIRST-----\r\nZm9v\r\nYmFy\r\n-----END FIRST-----\r\n") +
                     "-----BEGIN SECOND-----\nYg==\n-----END SECOND-----\n";
  auto block = sshkey::decodeFirstPem(text);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->type, "FIRST");
  EXPECT_EQ(block->bytes, "foobar");

  EXPECT_FALSE(sshkey::decodeFirstPem("-----BEGIN X-----\nZm9v\n").has_value()) << "no end line";
  EXPECT_FALSE(sshkey::decodeFirstPem("text -----BEGIN X-----\nZm9v\n-----END X-----\n").has_value())
      << "a marker must start its line";
}

TEST(ParseAuthorizedKey, RefusesUnknownOrInconsistentKeys) {
  TempDir dir;
  auto ed = readFile(makeKey(dir.path(), "ed", {"-t", "ed25519"}).string() + ".pub");
  auto b64 = ed.substr(ed.find(' ') + 1);
  b64 = b64.substr(0, b64.find(' '));
  // Dropping four base64 characters removes exactly three bytes and leaves valid base64, so it is
  // the key field, still claiming 32 bytes with 29 left, that is refused.
  const std::string cases[] = {
      "ssh-dss " + b64,                                // unsupported type
      "ecdsa-sha2-nistp256 " + b64,                    // type differs from the blob's
      "ssh-ed25519 " + b64.substr(0, b64.size() - 4),  // blob cut short
      "ssh-ed25519",                                   // no blob
  };
  for (const auto& line : cases) EXPECT_FALSE(sshkey::parseAuthorizedKey(line).ok()) << line;
}

}  // namespace
