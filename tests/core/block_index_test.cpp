/*
 * Checks the block index, which describes a file as fixed-size blocks with a weak and a strong sum
 * each, plus a checksum of the whole file. The tests follow its life: choosing a block size,
 * rolling the weak sum, building from memory or from disk, then formatting and parsing. Indexes
 * built in one piece from memory serve as the reference for the other ways of building. The last
 * test feeds damaged or contradictory bytes to the parser and expects a specific error for each.
 */
#include "repository/block_index.h"

#include <gtest/gtest.h>

#include "base/checksum.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"

namespace {

// Builds the reference index in a single update. The builder is told the total size up front, then
// takes the bytes, and finish hands over the result.
BlockIndex index_of(const std::string& bytes, std::uint32_t block_size) {
  BlockIndexBuilder b(bytes.size(), block_size);
  b.update(bytes);
  return b.finish();
}

TEST(BlockIndex, BlockSizeKeepsTheIndexSmallAndTheBlocksFew) {
  struct Case {
    std::uint64_t file_size;
    std::uint32_t block_size;
  };
  const std::uint64_t MiB = 1 << 20;
  // The sizes sit at or near the points where the block size changes. 128 MiB in 8 KiB blocks
  // makes 16384 blocks, and one MiB more moves to 16 KiB. 16384 MiB in 64 KiB blocks makes 262144,
  // exactly the largest count allowed.
  for (const Case c : {Case{8 * MiB, 8 << 10}, Case{128 * MiB, 8 << 10}, Case{129 * MiB, 16 << 10},
                       Case{512 * MiB, 32 << 10}, Case{2048 * MiB, 64 << 10}, Case{16384 * MiB, 64 << 10},
                       Case{65536 * MiB, 256 << 10}, Case{std::uint64_t{1} << 50, max_block_size}}) {
    SCOPED_TRACE(c.file_size);
    const std::uint32_t size = block_size_for(c.file_size);
    EXPECT_EQ(size, c.block_size);
    if (c.file_size > (std::uint64_t{1} << 40)) continue;  // past what an index can describe
    const std::uint64_t count = block_count(c.file_size, size);
    EXPECT_LE(count, max_block_count);
    const double ratio = double(block_index_header_bytes + count * block_index_entry_bytes) / double(c.file_size);
    EXPECT_LT(ratio, 0.005);
  }
}

// The rolled sum of every window equals the sum made afresh, through bytes of every value.
TEST(BlockIndex, RollingTheWeakSumMatchesSummingAfresh) {
  // The long runs of 0xFF and zero bytes push the sums to extremes: 3000 bytes of 255 add up to
  // 765000, far past the 16 bits kept for each half.
  const std::string bytes = random_bytes(70000, 3) + std::string(3000, '\xFF') + std::string(3000, '\0');
  const auto* d = reinterpret_cast<const unsigned char*>(bytes.data());
  for (const std::uint32_t n : {1u, 7u, 256u, 4096u}) {
    WeakRoller r;
    r.start(d, n);
    for (std::size_t at = 0;; ++at) {
      ASSERT_EQ(r.sum(), weak_sum(std::string_view(bytes).substr(at, n))) << "n " << n << " at " << at;
      // Leaves before the last roll, which would read one byte past the end. Otherwise roll takes
      // the byte leaving the window and the byte entering it.
      if (at + n == bytes.size()) break;
      r.roll(d[at], d[at + n]);
    }
  }
  // a = 1 + 2 + 3, b = 3 * 1 + 2 * 2 + 1 * 3
  EXPECT_EQ(weak_sum("\x01\x02\x03"), 6u | 10u << 16);
  // By the definition, over lengths that are and are not whole runs of 16 or 32 bytes.
  for (const std::size_t n : {16, 31, 32, 33, 47, 95, 4096, 65536 + 5}) {
    // Starts one byte into the data, so the block does not begin where the buffer does.
    const std::string_view block = std::string_view(bytes).substr(1, n);
    std::uint64_t a = 0, b = 0;
    for (std::size_t i = 0; i < n; ++i) {
      a += static_cast<unsigned char>(block[i]);
      // The first byte weighs n and the last weighs 1. The 64-bit totals cannot wrap at these
      // lengths, so reducing them modulo 65536 at the end is exact.
      b += (n - i) * static_cast<unsigned char>(block[i]);
    }
    EXPECT_EQ(weak_sum(block), (a % 65536) | (b % 65536) << 16) << n;
  }
}

TEST(BlockIndex, PiecesOfAnySizeGiveTheSameIndex) {
  const std::string bytes = random_bytes(10 * 1024 + 300, 7);
  const BlockIndex whole = index_of(bytes, 1024);
  // 10540 bytes make ten blocks of 1024 and a last one of 300. That short block is summed over its
  // 300 bytes alone, without padding, as the strong sum check below shows.
  ASSERT_EQ(whole.blocks.size(), 11u);
  EXPECT_EQ(whole.crc, crc32_update(0, bytes.data(), bytes.size()));
  EXPECT_EQ(whole.blocks[3].weak, weak_sum(std::string_view(bytes).substr(3072, 1024)));
  EXPECT_EQ(whole.blocks[10].strong, strong_sum(std::string_view(bytes).substr(10240)));
  // 1023 and 1025 make the piece edges drift across the block edges, so the builder has to carry
  // partial blocks from one update to the next.
  for (const std::size_t piece : {1, 100, 1023, 1025, 4096}) {
    BlockIndexBuilder b(bytes.size(), 1024);
    for (std::size_t at = 0; at < bytes.size(); at += piece) b.update(std::string_view(bytes).substr(at, piece));
    EXPECT_EQ(b.finish(), whole) << piece;
  }

  // A file is read in pieces of whole blocks by two threads: sizes that end inside a piece
  // or on its edge, and a block size that does not divide the pieces' megabyte.
  TempDir dir;
  struct Case {
    std::size_t size;
    std::uint32_t block_size;  // 0: block_size_for the size
  };
  for (const Case c : {Case{(9 << 20) + 5, 0}, Case{2 << 20, 8192}, Case{(3 << 20) + 777, 1000}, Case{300, 1000}}) {
    SCOPED_TRACE(c.size);
    const std::string path = dir.write("f", random_bytes(c.size, 2));
    BlockIndex from_file;
    ASSERT_FALSE(build_block_index(path, from_file, c.block_size));
    EXPECT_EQ(from_file, index_of(read_file(path), c.block_size ? c.block_size : block_size_for(c.size)));
  }
  BlockIndex from_file;
  // The file still holds the 300 bytes of the last case above. Without a block size argument the
  // size is chosen from the file, here 8 KiB.
  ASSERT_FALSE(build_block_index(dir.path("f"), from_file));
  EXPECT_EQ(from_file.block_size, 8u << 10);
  // A missing file and a directory must both give an error.
  EXPECT_TRUE(build_block_index(dir.path("none"), from_file));
  EXPECT_TRUE(build_block_index(dir.path(), from_file));
}

TEST(BlockIndex, FormatAndParseRoundTrip) {
  // Covers an empty file, a single byte, one exactly full block, and 5000 bytes, which end in a
  // short block of 904.
  for (const std::size_t size : {0, 1, 1024, 5000}) {
    const BlockIndex index = index_of(random_bytes(size, 11), 1024);
    const std::string bytes = format_block_index(index);
    EXPECT_EQ(bytes.size(), block_index_header_bytes + index.blocks.size() * block_index_entry_bytes);
    BlockIndex parsed;
    ASSERT_FALSE(parse_block_index(bytes, parsed)) << size;
    EXPECT_EQ(parsed, index);
  }
  EXPECT_EQ(block_index_key("Objects/big file.dds"), ".quillmarten~blocks/Objects/big file.dds.blocks");
}

// Lowest byte first: le(1024, 4) gives 00 04 00 00. At most 8 bytes may be asked for, since a
// larger shift of a 64-bit value is undefined.
std::string le(std::uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i) & 0xFF);
  return s;
}

// Makes a 28-byte header by hand, so that a case can state sizes and counts the builder would
// never produce. The four bytes after the file size stay zero.
std::string header(std::uint64_t file_size, std::uint32_t block_size, std::uint64_t count) {
  return "QMBLOCK1" + le(file_size, 8) + le(0, 4) + le(block_size, 4) + le(count, 4);
}

TEST(BlockIndex, ParseRefusesWhatIsNotAWholeSaneIndex) {
  const std::string good = format_block_index(index_of(random_bytes(3000, 5), 1024));
  const std::string entry(block_index_entry_bytes, 'e');
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  // Most cases break one rule and keep the rest consistent. 3000 bytes in blocks of 255 really
  // make 12 blocks, so only the block size is at fault. Four entries follow the header that claims
  // 4 blocks, so the length fits, but 3000 bytes in blocks of 1024 make 3. 256 MiB in blocks of
  // 256 make exactly 1048576, which agrees with the header yet exceeds the limit.
  const Case cases[] = {
      {"empty", "", "not a block index"},
      {"wrong magic", "QMBLOCK2" + good.substr(8), "not a block index"},
      {"an error page", "<html>" + std::string(100, ' '), "not a block index"},
      {"header cut short", good.substr(0, 20), "not a block index"},
      {"cut short", good.substr(0, good.size() - 1), "cut short"},
      {"trailing bytes", good + "x", "past its end"},
      {"block size 0", header(3000, 0, 3) + entry + entry + entry, "block size of 0"},
      {"block size too small", header(3000, 255, 12), "block size of 255"},
      {"block size huge", header(3000, 0xFFFFFFFF, 1) + entry, "block size of 4294967295"},
      {"more blocks than the size makes", header(3000, 1024, 4) + entry + entry + entry + entry, "4 blocks for 3000"},
      {"fewer blocks than the size makes", header(3000, 1024, 2) + entry + entry, "2 blocks for 3000"},
      {"absurd block count", header(std::uint64_t{1} << 40, 256, 0xFFFFFFFF), "blocks for"},
      {"absurd size for its count", header(~std::uint64_t{0}, max_block_size, 1) + entry, "1 blocks for"},
      {"more blocks than an index may have", header(std::uint64_t{256} << 20, 256, 1 << 20), "more than the 262144"},
      {"bigger than the cap", header(std::uint64_t{256} << 20, 256, 1 << 20) + std::string(max_block_index_bytes, 'e'),
       "more than the"},
  };
  for (const Case& c : cases) {
    BlockIndex out;
    // A marker value that none of the headers carry, so any write to the output before the refusal
    // would show.
    out.file_size = 77;
    const Error e = parse_block_index(c.bytes, out);
    ASSERT_TRUE(e) << c.what;
    EXPECT_NE(e.text().find(c.error), std::string::npos) << c.what << ": " << e.text();
    EXPECT_EQ(out.file_size, 77u) << c.what << ": a refused index leaves the output alone";
  }
}

}  // namespace
