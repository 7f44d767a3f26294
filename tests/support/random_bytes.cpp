/*
 * Fills a string from a seeded 64-bit generator, eight bytes at a time.
 */
#include "support/random_bytes.h"

#include <cstdint>
#include <cstring>
#include <random>

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(size, '\0');
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  // The last 0 to 7 bytes: size 13 leaves i at 8 and copies 5.
  const std::uint64_t v = gen();
  std::memcpy(&s[i], &v, size - i);
  return s;
}
