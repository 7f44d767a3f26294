#include "base/digest.h"

#include <sodium.h>

#include <vector>

#include "base/files.h"
#include "base/sha256_ni.h"

#ifdef QM_SHA256_NI
namespace {
bool cpu_has_sha() {
  static const bool has = sha256_ni_available();
  return has;
}
}  // namespace

// The CPU's SHA instructions where it has them, else libsodium's portable code.
struct DigestStream::State {
  std::optional<Sha256Ni> ni;
  crypto_hash_sha256_state portable;
};

DigestStream::DigestStream() : state_(std::make_unique<State>()) {
  if (cpu_has_sha())
    state_->ni.emplace();
  else
    crypto_hash_sha256_init(&state_->portable);
}

void DigestStream::update(std::string_view bytes) {
  if (state_->ni)
    state_->ni->update(bytes);
  else
    crypto_hash_sha256_update(&state_->portable, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Digest DigestStream::finish() {
  if (state_->ni) return state_->ni->finish();
  Digest d;
  crypto_hash_sha256_final(&state_->portable, d.data());
  return d;
}
#else
// A processor without the instructions built for: libsodium's code.
struct DigestStream::State {
  crypto_hash_sha256_state portable;
};

DigestStream::DigestStream() : state_(std::make_unique<State>()) { crypto_hash_sha256_init(&state_->portable); }

void DigestStream::update(std::string_view bytes) {
  crypto_hash_sha256_update(&state_->portable, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Digest DigestStream::finish() {
  Digest d;
  crypto_hash_sha256_final(&state_->portable, d.data());
  return d;
}
#endif

DigestStream::~DigestStream() = default;
DigestStream::DigestStream(DigestStream&&) noexcept = default;
DigestStream& DigestStream::operator=(DigestStream&&) noexcept = default;

Digest digest_of(std::string_view bytes) {
  DigestStream s;
  s.update(bytes);
  return s.finish();
}

DigestResult digest_of_file(const std::string& path) {
  DigestResult r;
  FileHandle f = no_file;
  if ((r.error = open_for_reading(path, f))) return r;
  expect_sequential_reads(f);
  // A read error fails the hash: a hash of part of the file would be a wrong one.
  DigestStream s;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    std::size_t got = 0;
    if ((r.error = read_some(f, buf.data(), buf.size(), got, path)) || got == 0) break;
    s.update(std::string_view(buf.data(), got));
  }
  close_file(f);
  if (!r.error) r.digest = s.finish();
  return r;
}

std::string digest_hex(const Digest& d) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(d.size() * 2);
  for (const unsigned char b : d) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

namespace {
// Each character's value as a hex digit, or 0xff: a manifest holds tens of thousands of
// hashes, and a branch per digit costs more than the rest of its parsing.
constexpr std::array<unsigned char, 256> hex_values = [] {
  std::array<unsigned char, 256> t{};
  t.fill(0xff);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<unsigned char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<unsigned char>(c - 'a' + 10);
  return t;
}();
}  // namespace

std::optional<Digest> digest_from_hex(std::string_view hex) {
  if (hex.size() != Digest().size() * 2) return std::nullopt;
  Digest d;
  unsigned bad = 0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const unsigned hi = hex_values[static_cast<unsigned char>(hex[2 * i])];
    const unsigned lo = hex_values[static_cast<unsigned char>(hex[2 * i + 1])];
    bad |= hi | lo;
    d[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  // Any character that is not a lower-case hex digit set the high bits.
  if (bad & 0xf0) return std::nullopt;
  return d;
}
