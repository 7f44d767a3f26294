#pragma once
// SHA-256, the strong hash a signed repository gives for every file and list. A CRC-32
// only finds damage: other bytes with a chosen CRC-32 are made in microseconds, while no one
// can make other bytes with a given SHA-256.
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

using Digest = std::array<unsigned char, 32>;

// Hashes bytes as they come, piece by piece.
class DigestStream {
 public:
  DigestStream();
  ~DigestStream();
  DigestStream(DigestStream&&) noexcept;
  DigestStream& operator=(DigestStream&&) noexcept;
  void update(std::string_view bytes);
  // The hash of everything given; the stream is spent.
  Digest finish();

  // The hash's state, out of every user's sight.
  struct State;

 private:
  std::unique_ptr<State> state_;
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
