#include "base/digest.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string>

#include "base/sha256_ni.h"
#include "support/random_bytes.h"

namespace {

// Feeds the bytes in pieces of random sizes, from nothing to a few blocks, so that pieces
// end inside, at and across the 64-byte blocks.
template <class Hash>
void feed_in_pieces(Hash& hash, std::string_view bytes, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> piece(0, 200);
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min(piece(random), bytes.size() - at);
    hash.update(bytes.substr(at, n));
    at += n;
  }
}

}  // namespace

// The standard's own examples, through whichever code this CPU takes, whole and in pieces.
TEST(Digest, GivesTheKnownSha256) {
  const struct {
    std::string message;
    std::string_view hex;
  } rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message.substr(0, 8) + " (" + std::to_string(row.message.size()) + " bytes)");
    EXPECT_EQ(digest_hex(digest_of(row.message)), row.hex);
    DigestStream pieces;
    feed_in_pieces(pieces, row.message, 1);
    EXPECT_EQ(digest_hex(pieces.finish()), row.hex);
  }
}

#ifdef QM_SHA256_NI
// The SHA instructions' code against libsodium's portable one, on lengths around the block
// and padding boundaries and on pieces that split the blocks anywhere.
TEST(Digest, ShaInstructionsAgreeWithThePortableCode) {
  if (!sha256_ni_available()) GTEST_SKIP() << "this CPU has no SHA instructions";
  const std::size_t lengths[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 65536 + 3, 3 * 1048576 + 17};
  unsigned seed = 0;
  for (const std::size_t length : lengths) {
    for (int split = 0; split < 3; ++split) {
      SCOPED_TRACE(std::to_string(length) + " bytes, split " + std::to_string(split));
      const std::string bytes = random_bytes(length, ++seed);
      Digest portable;
      crypto_hash_sha256(portable.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
      Sha256Ni ni;
      if (split == 0)
        ni.update(bytes);
      else
        feed_in_pieces(ni, bytes, seed);
      EXPECT_EQ(digest_hex(ni.finish()), digest_hex(portable));
    }
  }
}
#endif

// A manifest's hashes: exactly 64 lower-case hex digits, whatever character spoils them.
TEST(Digest, HexFormIsReadBackAndAnythingElseRefused) {
  const Digest d = digest_of("abc");
  const std::string hex = digest_hex(d);
  ASSERT_EQ(digest_from_hex(hex), d);
  // The characters just outside each run of digits, an upper-case digit and a byte past ASCII.
  for (const char bad : {'/', ':', '`', 'g', 'A', 'F', ' ', '\0', static_cast<char>(0xe0)}) {
    for (const std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{63}}) {
      std::string spoiled = hex;
      spoiled[at] = bad;
      EXPECT_FALSE(digest_from_hex(spoiled)) << "character " << static_cast<int>(bad) << " at " << at;
    }
  }
  EXPECT_FALSE(digest_from_hex(hex.substr(1)));
  EXPECT_FALSE(digest_from_hex(hex + "0"));
}
