/*
 * Shifts split a number into bytes appended to a string, lowest first, and the readers rebuild it
 * from exactly 4 or 8 readable bytes: 0x01020304 is stored as 04 03 02 01.
 */
#pragma once
// Numbers in the program's own binary files: little-endian, whatever the machine.
#include <cstdint>
#include <string>

inline void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}
inline void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
}
inline std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  // Without the unsigned cast, a byte from 0x80 up could sign-extend and overwrite the higher
  // bits.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}
inline std::uint64_t get_u64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}
