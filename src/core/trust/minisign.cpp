/*
 * Reads, writes and checks keys and signatures in their text forms, with libsodium doing the
 * cryptography. The parsers share one path: split_lines cuts the text into bounded lines,
 * from_base64 fills a buffer of fixed size, the marker bytes are compared and the fields copied
 * out by offset. Secret key files pass through SecretKeyBytes, where seal() both encrypts and
 * decrypts and a checksum tells whether the outcome is right. Signing a message hashes it with
 * MessageHash, signs the hash, then signs that signature joined with the trusted comment;
 * verify_signature rebuilds both inputs.
 */
#include "trust/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// The longest lines minisign itself accepts, so that a hostile file costs nothing.
constexpr std::size_t max_comment_bytes = 8192;

// libsodium wants this once before keys are made; later calls do nothing.
void ready() {
  // The initializer of a local static runs once, even when several threads get here together.
  static const bool done = sodium_init() >= 0;
  (void)done;
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string to_base64(const unsigned char* data, std::size_t size) {
  // The length includes a terminating zero, which the resize below cuts off: 42 bytes need 57
  // characters here and leave 56.
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Exactly `size` bytes of base64, nothing before or after.
bool from_base64(std::string_view text, unsigned char* out, std::size_t size) {
  // The length without the terminating zero must fit exactly: 56 characters for 42 bytes, 88 for
  // 64, 212 for 158.
  if (text.size() != sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL) - 1) return false;
  std::size_t got = 0;
  const char* end = nullptr;
  // With no characters set to be ignored, decoding stops at the first one outside the alphabet.
  // Comparing `end` with the end of the text catches what was left over.
  return sodium_base642bin(out, size, text.data(), text.size(), nullptr, &got, &end,
                           sodium_base64_VARIANT_ORIGINAL) == 0 &&
         got == size && end == text.data() + text.size();
}

// The file's lines, "\r\n" taken as "\n"; at most `most` of them, each within the limit.
bool split_lines(std::string_view text, std::vector<std::string_view>& lines, std::size_t most) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines count too: with `most` at 3, a fourth line is refused even when it is empty.
    // Callers therefore drop trailing blank lines after this limit has been applied.
    if (line.size() > max_comment_bytes || lines.size() == most) return false;
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return true;
}

// Shifts instead of a memory copy give the same file on machines of either byte order: 0x0102
// becomes 02 01 and six zero bytes.
void store_le64(unsigned char* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint64_t load_le64(const unsigned char* in) {
  std::uint64_t v = 0;
  // Starts at the highest byte, so each shift makes room for the next lower one.
  for (int i = 7; i >= 0; --i) v = v << 8 | in[i];
  return v;
}

// The secret key file's bytes: algorithms, the password's salt and cost, then the key id,
// the key and its checksum, the last three encrypted together.
struct SecretKeyBytes {
  // Three two-byte markers fill the first six bytes. Each offset is the one before plus that
  // field's length: 6 + 32 = 38, 38 + 8 = 46, 46 + 8 = 54, 54 + 8 = 62, 62 + 64 = 126, 126 + 32 =
  // 158. The sealed part is the last 104 bytes.
  static constexpr std::size_t salt_at = 6, ops_at = 38, mem_at = 46, id_at = 54, key_at = 62, chk_at = 126,
                               size = 158, sealed = size - id_at;
  unsigned char b[size] = {};
  // sodium_memzero is not optimized away, as a plain memset on a dying object may be.
  ~SecretKeyBytes() { sodium_memzero(b, sizeof b); }
};

// BLAKE2b-256 over the algorithm, the key id and the key: tells a wrong password.
void key_checksum(const unsigned char* alg, const unsigned char* id, const unsigned char* key, unsigned char* out) {
  crypto_generichash_state s;
  crypto_generichash_init(&s, nullptr, 0, 32);
  crypto_generichash_update(&s, alg, 2);
  crypto_generichash_update(&s, id, 8);
  crypto_generichash_update(&s, key, 64);
  crypto_generichash_final(&s, out, 32);
}

// XORs the sealed part with the stream scrypt makes of the password.
bool seal(SecretKeyBytes& k, std::string_view password) {
  unsigned char stream[SecretKeyBytes::sealed];
  // Salt and cost come from `k` itself, so they must be in place before the call. The same
  // password, salt and cost give the same stream, and a second XOR undoes the first, which is why
  // one function serves both directions.
  const int r = crypto_pwhash_scryptsalsa208sha256(
      stream, sizeof stream, password.data(), password.size(), k.b + SecretKeyBytes::salt_at,
      load_le64(k.b + SecretKeyBytes::ops_at), static_cast<std::size_t>(load_le64(k.b + SecretKeyBytes::mem_at)));
  // When scrypt fails, `k` stays as it was.
  if (r == 0)
    for (std::size_t i = 0; i < sizeof stream; ++i) k.b[SecretKeyBytes::id_at + i] ^= stream[i];
  // Whoever has this stream and the file has the key.
  sodium_memzero(stream, sizeof stream);
  return r == 0;
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // minisign prints the id as a little-endian number.
  for (std::size_t i = id.size(); i-- > 0;) {
    // The loop runs from the last byte to the first: an id of bytes 01 02 03 04 05 06 07 08 prints
    // as "0807060504030201".
    out += digits[id[i] >> 4];
    out += digits[id[i] & 15];
  }
  return out;
}

Error parse_public_key(std::string_view text, PublicKey& out) {
  std::vector<std::string_view> lines;
  if (!split_lines(text, lines, 3)) return Error("not a public key: too long");
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // The comment line is optional; dropping it brings both accepted forms down to one line.
  if (lines.size() == 2 && lines[0].starts_with(untrusted_prefix)) lines.erase(lines.begin());
  if (lines.size() != 1) return Error("not a public key: expected one line of base64");
  // Two marker bytes, eight of key id and 32 of key.
  unsigned char b[42];
  if (!from_base64(lines[0], b, sizeof b)) return Error("not a public key: expected 56 characters of base64");
  if (b[0] != 'E' || b[1] != 'd') return Error("not an Ed25519 public key");
  // `out` is first touched here, after the last check, so a failed parse leaves it unchanged.
  std::memcpy(out.id.data(), b + 2, 8);
  std::memcpy(out.key.data(), b + 10, 32);
  return {};
}

std::string public_key_text(const PublicKey& k) {
  // These two bytes, 0x45 0x64, are what makes the text start with "RW": their first twelve bits
  // are 17 and 22 in base64.
  unsigned char b[42] = {'E', 'd'};
  std::memcpy(b + 2, k.id.data(), 8);
  std::memcpy(b + 10, k.key.data(), 32);
  return to_base64(b, sizeof b);
}

std::string public_key_file(const PublicKey& k) {
  return std::string(untrusted_prefix) + "minisign public key " + key_id_text(k.id) + "\n" + public_key_text(k) + "\n";
}

SecretKey::~SecretKey() { sodium_memzero(key.data(), key.size()); }

PublicKey SecretKey::public_key() const {
  PublicKey p;
  p.id = id;
  // libsodium keeps the public key in the second half of the 64-byte secret key, so it can be read
  // back at any time.
  crypto_sign_ed25519_sk_to_pk(p.key.data(), key.data());
  return p;
}

void generate_key(SecretKey& out) {
  ready();
  // Not returned, since public_key() recovers it from the secret key.
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_keypair(pk, out.key.data());
  // The id is drawn at random, not derived from the key: it tells keys apart but proves nothing
  // about them.
  randombytes_buf(out.id.data(), out.id.size());
}

Error secret_key_file(const SecretKey& k, std::string_view password, std::string& out, KdfCost cost) {
  ready();
  SecretKeyBytes s;
  // Ed25519 for the key, scrypt for the password, BLAKE2b for the checksum; secret_key_bytes looks
  // for the same markers.
  std::memcpy(s.b, "EdScB2", 6);
  randombytes_buf(s.b + SecretKeyBytes::salt_at, 32);
  store_le64(s.b + SecretKeyBytes::ops_at, cost.ops);
  store_le64(s.b + SecretKeyBytes::mem_at, cost.memory);
  std::memcpy(s.b + SecretKeyBytes::id_at, k.id.data(), 8);
  std::memcpy(s.b + SecretKeyBytes::key_at, k.key.data(), 64);
  // Taken over the plain id and key, so it has to come before seal() encrypts all three.
  key_checksum(s.b, k.id.data(), k.key.data(), s.b + SecretKeyBytes::chk_at);
  if (!seal(s, password)) return Error("the secret key cannot be encrypted: out of memory");
  out = std::string(untrusted_prefix) + "minisign encrypted secret key\n" + to_base64(s.b, sizeof s.b) + "\n";
  return {};
}

namespace {

// Checks the form and the markers and fills `s`; an encrypted part is still encrypted afterwards.
// Unlike in a public key, the comment line is required.
Error secret_key_bytes(std::string_view file_text, SecretKeyBytes& s) {
  std::vector<std::string_view> lines;
  if (!split_lines(file_text, lines, 3)) return Error("not a secret key file: too long");
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix) || !from_base64(lines[1], s.b, sizeof s.b))
    return Error("not a minisign secret key file");
  if (std::memcmp(s.b, "Ed", 2) != 0 || std::memcmp(s.b + 4, "B2", 2) != 0)
    return Error("not an Ed25519 secret key file");
  // Two zero bytes mark a key stored without a password.
  if (std::memcmp(s.b + 2, "Sc", 2) != 0 && std::memcmp(s.b + 2, "\0\0", 2) != 0)
    return Error("the secret key file is encrypted in a way this program does not know");
  return {};
}

}  // namespace

// Text that is not a secret key file gives false as well, so false does not mean that
// read_secret_key will succeed.
bool secret_key_needs_password(std::string_view file_text) {
  SecretKeyBytes s;
  return !secret_key_bytes(file_text, s) && std::memcmp(s.b + 2, "Sc", 2) == 0;
}

Error read_secret_key(std::string_view file_text, std::string_view password, SecretKey& out) {
  ready();
  SecretKeyBytes s;
  if (Error e = secret_key_bytes(file_text, s)) return e;
  const bool encrypted = std::memcmp(s.b + 2, "Sc", 2) == 0;
  if (encrypted) {
    // What a file asks for is bounded, so that a forged one cannot take every byte of memory.
    if (load_le64(s.b + SecretKeyBytes::mem_at) > (std::uint64_t{4} << 30))
      return Error("the secret key file asks for more than 4 GiB to decrypt it");
    if (!seal(s, password)) return Error("the secret key cannot be decrypted: out of memory");
  }
  // minisign leaves the checksum of a key without a password (minisign -W) empty.
  unsigned char chk[32];
  // From here on the sealed part is plain, either because seal() has just decrypted it or because
  // it was never encrypted.
  key_checksum(s.b, s.b + SecretKeyBytes::id_at, s.b + SecretKeyBytes::key_at, chk);
  const unsigned char* kept = s.b + SecretKeyBytes::chk_at;
  const bool checked = encrypted || !sodium_is_zero(kept, sizeof chk);
  // A wrong password yields a different stream and so a garbled id, key and checksum, which shows
  // up as a mismatch here. The comparison takes the same time wherever the bytes differ.
  if (checked && sodium_memcmp(chk, kept, sizeof chk) != 0)
    return Error(encrypted ? "wrong password for the secret key" : "the secret key file is damaged");
  std::memcpy(out.id.data(), s.b + SecretKeyBytes::id_at, 8);
  std::memcpy(out.key.data(), s.b + SecretKeyBytes::key_at, 64);
  return {};
}

// The four lines are the untrusted comment, the signature, the trusted comment and the signature
// over that comment. `out` is partly filled when the last line fails, so it may be used only after
// success.
Error parse_signature(std::string_view file_text, Signature& out) {
  std::vector<std::string_view> lines;
  if (!split_lines(file_text, lines, 5)) return Error("not a signature file: too long");
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
    return Error("not a signature file: expected four lines");
  unsigned char b[74];
  if (!from_base64(lines[1], b, sizeof b))
    return Error("not a signature file: the signature is not 100 characters of base64");
  // The case of the second letter matters: "Ed" signs the file's own bytes, "ED" their hash.
  // verify_signature is given a hash and could not check the former.
  if (std::memcmp(b, "Ed", 2) == 0)
    return Error("a signature of the whole file (minisign -l) is not accepted; sign with the file hashed");
  if (std::memcmp(b, "ED", 2) != 0) return Error("not an Ed25519 signature");
  std::memcpy(out.id.data(), b + 2, 8);
  std::memcpy(out.sig.data(), b + 10, 64);
  // Kept without its prefix and line ending, because the second signature covers exactly these
  // bytes.
  out.trusted_comment = lines[2].substr(trusted_prefix.size());
  if (!from_base64(lines[3], out.global_sig.data(), out.global_sig.size()))
    return Error("not a signature file: the trusted comment's signature is not 88 characters of base64");
  return {};
}

struct MessageHash::State {
  crypto_generichash_state s;
};

MessageHash::MessageHash() : state_(std::make_unique<State>()) { crypto_generichash_init(&state_->s, nullptr, 0, 64); }
// Defined here, where State is complete, as the unique_ptr's deleter requires.
MessageHash::~MessageHash() = default;

// The split into pieces does not matter: "ab" then "c" hashes like "abc".
void MessageHash::update(std::string_view bytes) {
  crypto_generichash_update(&state_->s, bytes_of(bytes), bytes.size());
}

// Ends the hash, so each message needs a MessageHash of its own. The length has to match the 64
// given at the start.
std::array<unsigned char, 64> MessageHash::finish() {
  std::array<unsigned char, 64> h;
  crypto_generichash_final(&state_->s, h.data(), h.size());
  return h;
}

// Neither comment may hold a line feed, as parse_signature expects exactly four lines.
std::string sign_message(std::string_view message, const SecretKey& k, std::string_view trusted_comment,
                         std::string_view untrusted_comment) {
  ready();
  MessageHash h;
  h.update(message);
  const std::array<unsigned char, 64> prehash = h.finish();
  unsigned char b[74] = {'E', 'D'};
  std::memcpy(b + 2, k.id.data(), 8);
  // Written straight behind the two marker bytes and the eight of the id, which the signature
  // itself does not cover.
  crypto_sign_detached(b + 10, nullptr, prehash.data(), prehash.size(), k.key.data());
  // The trusted comment is signed together with the signature it follows.
  std::string global(reinterpret_cast<const char*>(b + 10), 64);
  global += trusted_comment;
  unsigned char global_sig[64];
  crypto_sign_detached(global_sig, nullptr, bytes_of(global), global.size(), k.key.data());
  return std::string(untrusted_prefix) + std::string(untrusted_comment) + "\n" + to_base64(b, sizeof b) + "\n" +
         std::string(trusted_prefix) + std::string(trusted_comment) + "\n" + to_base64(global_sig, sizeof global_sig) +
         "\n";
}

Error verify_signature(const std::array<unsigned char, 64>& prehash, const Signature& s, const PublicKey& k) {
  ready();
  // Compared first so that the wrong key is reported by name. Equal ids alone prove nothing; the
  // two checks below do.
  if (s.id != k.id) return Error("signed by key " + key_id_text(s.id) + ", not by key " + key_id_text(k.id));
  if (crypto_sign_verify_detached(s.sig.data(), prehash.data(), prehash.size(), k.key.data()) != 0)
    return Error("the signature does not match the signed file");
  // The same bytes that sign_message signed: 64 of signature, then the comment. This ties the
  // comment to this one signature, so it cannot be moved to another.
  std::string global(reinterpret_cast<const char*>(s.sig.data()), s.sig.size());
  global += s.trusted_comment;
  if (crypto_sign_verify_detached(s.global_sig.data(), bytes_of(global), global.size(), k.key.data()) != 0)
    return Error("the trusted comment's signature does not match");
  return {};
}

Error verify_message(std::string_view message, const Signature& s, const PublicKey& k) {
  MessageHash h;
  h.update(message);
  return verify_signature(h.finish(), s, k);
}

// Signs the text's own bytes, without a hash step, marker or key id, so the result does not tell
// which key made it.
std::string sign_text(std::string_view text, const SecretKey& k) {
  ready();
  unsigned char sig[64];
  crypto_sign_detached(sig, nullptr, bytes_of(text), text.size(), k.key.data());
  return to_base64(sig, sizeof sig);
}

bool verify_text(std::string_view text, std::string_view signature_base64, const PublicKey& k) {
  ready();
  unsigned char sig[64];
  // The order matters: `sig` holds a signature only once the decoding has succeeded.
  return from_base64(signature_base64, sig, sizeof sig) &&
         crypto_sign_verify_detached(sig, bytes_of(text), text.size(), k.key.data()) == 0;
}
