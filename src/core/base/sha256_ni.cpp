/*
 * Computes SHA-256 with the x86 SHA instructions. update() gathers input into 64-byte blocks and
 * passes them to hash_blocks, which runs 64 rounds per block over the eight state words; bytes
 * that fill no block wait in pending_ for the next piece. finish() feeds the padding through
 * update() as if it were input and then writes the state out, so it can be called once only.
 * sha256_ni_available() must have returned true before either is used.
 */
#include "base/sha256_ni.h"

#ifdef QM_SHA256_NI
#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace {

// Enables the instructions for the marked functions alone; sha256_ni_available() goes without it,
// since it must run on a CPU that lacks them.
#define SHA_NI __attribute__((target("sha,sse4.1")))

// The alignment is required by the aligned load in four_rounds.
alignas(16) const std::uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The quarter'th four of a block's sixteen words, as numbers.
SHA_NI inline __m128i load_words(const unsigned char* block, int quarter, __m128i big_endian) {
  // Reverses the bytes within each 32-bit word: 61 62 63 80 in memory becomes the number
  // 0x61626380.
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block) + quarter), big_endian);
}

// Four rounds on the message words w, the quarter'th four of the block's 64.
SHA_NI inline void four_rounds(__m128i& abef, __m128i& cdgh, __m128i w, int quarter) {
  __m128i wk = _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(round_constants) + quarter));
  // Each instruction does two rounds with the low two words of wk and returns the new ABEF; the
  // old ABEF serves as the new CDGH. The two variables therefore swap roles here and swap back in
  // the second call, so that after four rounds each holds what its name says.
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
  // Moves the upper two words down, where the next two rounds look for them.
  wk = _mm_shuffle_epi32(wk, 0x0e);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
}

// The next four message words from the sixteen before them, oldest first in w0.
SHA_NI inline __m128i next_words(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
  // For words 16 to 19, msg1 combines words 0 to 4, the alignr picks words 9 to 12 out of w2 and
  // w3, and msg2 adds the part that depends on the two words before each new one.
  return _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4)), w3);
}

SHA_NI void hash_blocks(std::uint32_t state[8], const unsigned char* data, std::size_t blocks) {
  // The words are big-endian in the message; the instructions keep the state as ABEF and
  // CDGH rather than ABCD and EFGH.
  const __m128i big_endian = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xb1);
  const __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1b);
  // From the highest lane down, the shuffles gave C D A B and E F G H; joining their halves gives
  // A B E F here and C D G H below.
  __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8);
  __m128i cdgh = _mm_blend_epi16(hgfe, dcba, 0xf0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef_before = abef, cdgh_before = cdgh;
    __m128i w0 = load_words(data, 0, big_endian), w1 = load_words(data, 1, big_endian),
            w2 = load_words(data, 2, big_endian), w3 = load_words(data, 3, big_endian);
    four_rounds(abef, cdgh, w0, 0);
    four_rounds(abef, cdgh, w1, 1);
    four_rounds(abef, cdgh, w2, 2);
    four_rounds(abef, cdgh, w3, 3);
    // The four vectors form a ring: each new one overwrites the oldest, so the arguments move on
    // by one place per call. Three passes of sixteen rounds follow the first sixteen.
    for (int quarter = 4; quarter < 16; quarter += 4) {
      w0 = next_words(w0, w1, w2, w3);
      four_rounds(abef, cdgh, w0, quarter);
      w1 = next_words(w1, w2, w3, w0);
      four_rounds(abef, cdgh, w1, quarter + 1);
      w2 = next_words(w2, w3, w0, w1);
      four_rounds(abef, cdgh, w2, quarter + 2);
      w3 = next_words(w3, w0, w1, w2);
      four_rounds(abef, cdgh, w3, quarter + 3);
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }
  // Undoes the reordering made on entry, so state is again A to H in memory order between calls.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xf0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace

bool sha256_ni_available() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // Kept before the second query overwrites c. SSSE3 provides the byte shuffle and alignr, SSE4.1
  // the blend.
  const bool ssse3_and_sse41 = (c & bit_SSSE3) && (c & bit_SSE4_1);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3_and_sse41 && (b & bit_SHA);
}

void Sha256Ni::update(std::string_view bytes) {
  if (bytes.empty()) return;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t size = bytes.size();
  total_ += size;
  // Completes a begun block first. With 50 bytes pending and a piece of 100, 14 bytes fill the
  // block, one further block is hashed straight from the input, and 22 bytes stay pending.
  if (pending_size_ > 0) {
    const std::size_t take = std::min(size, sizeof pending_ - pending_size_);
    std::memcpy(pending_ + pending_size_, data, take);
    pending_size_ += take;
    data += take;
    size -= take;
    if (pending_size_ < sizeof pending_) return;
    hash_blocks(state_, pending_, 1);
    pending_size_ = 0;
  }
  hash_blocks(state_, data, size / 64);
  pending_size_ = size % 64;
  std::memcpy(pending_, data + size - pending_size_, pending_size_);
}

std::array<unsigned char, 32> Sha256Ni::finish() {
  // The message ends with a 1 bit, zeros up to 8 bytes short of a block's end, and its
  // length in bits, big-endian.
  const std::uint64_t bits = total_ * 8;
  unsigned char tail[128] = {0x80};
  // The tail ends exactly on a block boundary. With 55 bytes pending it is 9 bytes, the 0x80 and
  // the length; with 56 it is 72 and runs into a second block.
  const std::size_t tail_size = (pending_size_ < 56 ? 64 : 128) - pending_size_;
  for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  // This adds the tail to total_, so the bit count has to be taken before it.
  update(std::string_view(reinterpret_cast<const char*>(tail), tail_size));
  std::array<unsigned char, 32> d;
  for (std::size_t i = 0; i < 8; ++i)
    for (std::size_t j = 0; j < 4; ++j) d[4 * i + j] = static_cast<unsigned char>(state_[i] >> (24 - 8 * j));
  return d;
}

#endif
