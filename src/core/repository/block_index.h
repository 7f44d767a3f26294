#pragma once
// A big file's block index, published beside the lists: the file cut into blocks of one
// size, each with a cheap rolling checksum and a strong hash. An updater holding an older
// copy of the file finds in it the blocks it already has and fetches only the others.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// Files at least this large get a block index when published (8 MiB).
inline constexpr std::uint64_t block_index_min_bytes = std::uint64_t{8} << 20;
// The reserved folder, beside the lists, that holds the indexes. Its name has the reserved
// ".quillmarten~" form, so no list may name it and nothing is ever fetched into an add-on from it.
inline constexpr std::string_view block_index_folder = ".quillmarten~blocks";
// What an index's name ends with inside that folder.
inline constexpr std::string_view block_index_suffix = ".blocks";

// The bounds an index must keep: they cap what a hostile index can make a client allocate
// (the matcher keeps two blocks of the old file and a few bytes per block).
inline constexpr std::uint32_t min_block_size = 256;
inline constexpr std::uint32_t max_block_size = std::uint32_t{4} << 20;
inline constexpr std::size_t max_block_count = std::size_t{1} << 18;

// A block's strong hash: SipHash-2-4 with its 16-byte output and a key of zeros.
using StrongSum = std::array<unsigned char, 16>;

// The published bytes: a 28-byte header, then a weak sum and a strong hash per block.
inline constexpr std::size_t block_index_header_bytes = 28;
inline constexpr std::size_t block_index_entry_bytes = 4 + StrongSum().size();
// The most bytes a fetched index may hold (the client's cap), a little over 5 MiB.
inline constexpr std::size_t max_block_index_bytes = block_index_header_bytes + max_block_count * block_index_entry_bytes;

// A whitelist key's index, as a repository path relative to the lists' base address, in the
// key's own form ("/"-separated): block_index_folder + "/" + key + ".blocks".
std::string block_index_key(std::string_view key);

struct BlockIndex {
  std::uint64_t file_size = 0;
  std::uint32_t crc = 0;         // CRC-32 of the whole file, as the lists give it
  std::uint32_t block_size = 0;  // every block but the last, which may be short
  struct Block {
    std::uint32_t weak = 0;
    StrongSum strong{};
    bool operator==(const Block&) const = default;
  };
  std::vector<Block> blocks;
  bool operator==(const BlockIndex&) const = default;
};

// Chosen so the index stays small: the smallest power of two from 8 KiB to 64 KiB that
// cuts the file into at most 16384 blocks; past 1 GiB, 64 KiB until the count would pass
// max_block_count, then doubled as needed (up to max_block_size).
std::uint32_t block_size_for(std::uint64_t file_size);
// How many blocks of `block_size` a file of `file_size` bytes has.
std::uint64_t block_count(std::uint64_t file_size, std::uint32_t block_size);

// The rolling checksum of one block of n bytes x[0..n-1]: a = sum of x[i], b = sum of
// (n - i) * x[i], both modulo 2^16, and the sum is a + b * 2^16. Moving the block one byte
// on costs two subtractions and two additions (see WeakRoller).
std::uint32_t weak_sum(std::string_view block);
StrongSum strong_sum(std::string_view block);

// The weak sum of a window of fixed length as it slides over the bytes one at a time.
struct WeakRoller {
  std::uint32_t a = 0, b = 0, length = 0;
  void start(const unsigned char* window, std::uint32_t n);
  // The window drops `out`, its first byte, and takes `in` after its last.
  void roll(unsigned char out, unsigned char in) {
    a += in - out;
    b += a - length * out;
  }
  std::uint32_t sum() const { return (a & 0xFFFF) | (b << 16); }
};

// Builds an index as its bytes stream in, in pieces of any size, on the caller's thread.
class BlockIndexBuilder {
 public:
  explicit BlockIndexBuilder(std::uint64_t file_size);
  // With a block size of the caller's choice (within min_block_size..max_block_size).
  BlockIndexBuilder(std::uint64_t file_size, std::uint32_t block_size);
  void update(std::string_view bytes);
  // Fills crc too. The index describes the bytes given, whatever file_size said.
  BlockIndex finish();

 private:
  void add_block(std::string_view block);

  BlockIndex index_;
  std::uint64_t fed_ = 0;
  std::string partial_;  // the start of a block that the pieces so far did not complete
};

// From a file on disk, read once, hashed on two threads; in blocks of `block_size` when
// given (to check an index made by another tool), else of block_size_for the file's size.
Error build_block_index(const std::string& path, BlockIndex& out, std::uint32_t block_size = 0);

std::string format_block_index(const BlockIndex& index);  // the published bytes
// Refuses anything that is not a whole, sane index: wrong magic or version, cut short,
// trailing bytes, a block size out of range, a block count that does not follow from the
// size and block size, more than max_block_index_bytes.
Error parse_block_index(std::string_view bytes, BlockIndex& out);
