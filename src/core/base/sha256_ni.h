#pragma once
// SHA-256 on the CPU's SHA instructions (x86-64 `sha`, with SSE4.1): about 1.5 GB/s on this
// project's machine, three to five times libsodium's portable code. The program is built
// for any x86-64 CPU; only these functions use the instructions, so call them only where
// sha256_ni_available() says the CPU has them. Other processors have none of it:
// QM_SHA256_NI is defined only where it is built.
#if defined(__x86_64__) || defined(__i386__)
#define QM_SHA256_NI 1
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

bool sha256_ni_available();

// Hashes bytes as they come, piece by piece.
class Sha256Ni {
 public:
  void update(std::string_view bytes);
  // The hash of everything given; the object is spent.
  std::array<unsigned char, 32> finish();

 private:
  std::uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // A block begun by one piece and to be ended by the next.
  unsigned char pending_[64];
  std::size_t pending_size_ = 0;
  std::uint64_t total_ = 0;
};

#endif
