#pragma once
// BLAKE2b-256, the strong hash a signed repository gives for every file and list. A CRC-32
// only finds damage: other bytes with a chosen CRC-32 are made in microseconds, while no one
// can make other bytes with a given BLAKE2b-256.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

using Digest = std::array<unsigned char, 32>;

// Hashes bytes as they come, piece by piece.
class DigestStream {
 public:
  DigestStream();
  void update(std::string_view bytes);
  // The hash of everything given; the stream is spent.
  Digest finish();

 private:
  // libsodium's state, kept opaque so that its header stays out of every user of this one.
  alignas(64) unsigned char state_[384];
};

Digest digest_of(std::string_view bytes);

struct DigestResult {
  Digest digest{};
  Error error;
};
// Streams a regular file through the hash.
DigestResult digest_of_file(const std::string& path);

// As 64 lower-case hex digits, and back; nothing when the text is not that.
std::string digest_hex(const Digest& d);
std::optional<Digest> digest_from_hex(std::string_view hex);
