#pragma once
// Keys and signatures in minisign's formats, over libsodium: Ed25519 signatures of the
// BLAKE2b-512 of the signed bytes ("ED"), a trusted comment under a second signature, and
// keys named by an 8-byte id. A file signed here verifies with `minisign -V`, and one that
// `minisign -S` signed verifies here.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
  KeyId id{};
  std::array<unsigned char, 32> key{};
  bool operator==(const PublicKey&) const = default;
};

// The id as minisign prints it: 16 upper-case hex digits.
std::string key_id_text(const KeyId& id);

// A public key from its one-line text form ("RW..."), or from a minisign public key file
// (an "untrusted comment:" line, then that line).
Error parse_public_key(std::string_view text, PublicKey& out);
// The one-line text form, as an add-on's configuration names it.
std::string public_key_text(const PublicKey& k);
// The public key file minisign writes.
std::string public_key_file(const PublicKey& k);

// A secret key in memory, wiped when it goes.
class SecretKey {
 public:
  SecretKey() = default;
  ~SecretKey();
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;

  KeyId id{};
  std::array<unsigned char, 64> key{};
  PublicKey public_key() const;
};

// A new random key.
void generate_key(SecretKey& out);

// The cost of turning a password into the key that encrypts a secret key file (scrypt). The
// file records it, so a key written with one cost reads with any.
struct KdfCost {
  std::uint64_t ops = 0, memory = 0;
};
// What the publishing tool uses: about half a second and 128 MiB.
inline constexpr KdfCost strong_kdf{8388608, 134217728};

// The secret key file minisign reads, encrypted with `password`.
Error secret_key_file(const SecretKey& k, std::string_view password, std::string& out, KdfCost cost = strong_kdf);
// Whether a secret key file needs a password to be read.
bool secret_key_needs_password(std::string_view file_text);
// Reads a secret key file; `password` is used only when the file is encrypted. A wrong
// password is told as such.
Error read_secret_key(std::string_view file_text, std::string_view password, SecretKey& out);

// A signature file (".minisig") as parsed, not yet verified.
struct Signature {
  KeyId id{};
  std::array<unsigned char, 64> sig{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_sig{};
};
Error parse_signature(std::string_view file_text, Signature& out);

// Signs `message` as `minisign -S` does: the file to write beside it.
std::string sign_message(std::string_view message, const SecretKey& k, std::string_view trusted_comment,
                         std::string_view untrusted_comment = "signature from minisign secret key");

// The BLAKE2b-512 of a message, hashed as it comes: what a signature signs.
class MessageHash {
 public:
  MessageHash();
  ~MessageHash();
  MessageHash(const MessageHash&) = delete;
  MessageHash& operator=(const MessageHash&) = delete;
  void update(std::string_view bytes);
  std::array<unsigned char, 64> finish();

  // libsodium's state, on the heap for its alignment (see DigestStream).
  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Verifies a signature of the message whose BLAKE2b-512 is `prehash` (from MessageHash):
// the key ids agree, the signature is the key's, and so is the one over the trusted comment.
Error verify_signature(const std::array<unsigned char, 64>& prehash, const Signature& s, const PublicKey& k);
Error verify_message(std::string_view message, const Signature& s, const PublicKey& k);

// A plain Ed25519 signature of a short text, in base64, and its check: a key vouching for
// another.
std::string sign_text(std::string_view text, const SecretKey& k);
bool verify_text(std::string_view text, std::string_view signature_base64, const PublicKey& k);
