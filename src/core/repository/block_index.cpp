#include "repository/block_index.h"

#include <sodium.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#include <immintrin.h>
#endif

#include "base/checksum.h"
#include "base/files.h"

namespace {

// The first eight bytes of every index; the last one is the format's version.
constexpr std::string_view magic = "QMBLOCK1";
static_assert(magic.size() + 8 + 4 + 4 + 4 == block_index_header_bytes);

void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}

std::uint64_t get_le(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  return v;
}

// ISA-L's CRC-32 leaves the upper halves of the wide vector registers in use where the
// processor has them, and the SSE2 code of the sums after it then runs at half its speed or
// less (seen on an AVX-512 machine). One instruction clears them.
#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx"))) void clear_upper_halves() { _mm256_zeroupper(); }
void after_crc() {
  static const bool has_avx = __builtin_cpu_supports("avx");
  if (has_avx) clear_upper_halves();
}
#else
void after_crc() {}
#endif

// The sums of `bytes`, cut into blocks of `size` (the last may be short), into `out`.
void hash_blocks(std::string_view bytes, std::uint32_t size, BlockIndex::Block* out) {
  for (; !bytes.empty(); bytes.remove_prefix(std::min<std::size_t>(size, bytes.size()))) {
    const std::string_view block = bytes.substr(0, size);
    *out++ = {weak_sum(block), strong_sum(block)};
  }
}

}  // namespace

std::string block_index_key(std::string_view key) {
  std::string k(block_index_folder);
  k += '/';
  k += key;
  k += block_index_suffix;
  return k;
}

std::uint32_t block_size_for(std::uint64_t file_size) {
  std::uint32_t size = 8 << 10;
  while (size < (64u << 10) && block_count(file_size, size) > 16384) size *= 2;
  while (size < max_block_size && block_count(file_size, size) > max_block_count) size *= 2;
  return size;
}

std::uint64_t block_count(std::uint64_t file_size, std::uint32_t block_size) {
  return file_size / block_size + (file_size % block_size != 0);
}

std::uint32_t weak_sum(std::string_view block) {
  // Adler's way, 32 bytes a step where the processor can: b of the bytes so far, as if they
  // were the whole block, grows by 32 times the sum before the step plus the step's own
  // bytes weighted 32 down to 1. No multiply and no chain from byte to byte; modulo 2^32
  // keeps everything modulo 2^16 right.
  const auto* x = reinterpret_cast<const unsigned char*>(block.data());
  const auto n = static_cast<std::uint32_t>(block.size());
  std::uint32_t a = 0, b = 0, i = 0;
#if defined(__SSE2__) || defined(_M_X64)
  const __m128i zero = _mm_setzero_si128();
  const __m128i weights[4] = {_mm_setr_epi16(32, 31, 30, 29, 28, 27, 26, 25), _mm_setr_epi16(24, 23, 22, 21, 20, 19, 18, 17),
                              _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9), _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1)};
  __m128i sums = zero, sums_before = zero, weighted = zero;
  for (; i + 32 <= n; i += 32) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i + 16));
    sums_before = _mm_add_epi32(sums_before, sums);
    sums = _mm_add_epi32(sums, _mm_add_epi32(_mm_sad_epu8(v0, zero), _mm_sad_epu8(v1, zero)));
    weighted = _mm_add_epi32(
        weighted, _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(v0, zero), weights[0]),
                                              _mm_madd_epi16(_mm_unpackhi_epi8(v0, zero), weights[1])),
                                _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(v1, zero), weights[2]),
                                              _mm_madd_epi16(_mm_unpackhi_epi8(v1, zero), weights[3]))));
  }
  const auto lanes_sum = [](__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
  };
  a = lanes_sum(sums);
  b = 32 * lanes_sum(sums_before) + lanes_sum(weighted);
#endif
  // One more byte makes every byte so far weigh one more: b gains the new a.
  for (; i < n; ++i) {
    a += x[i];
    b += a;
  }
  return (a & 0xFFFF) | (b << 16);
}

void WeakRoller::start(const unsigned char* window, std::uint32_t n) {
  const std::uint32_t sum = weak_sum(std::string_view(reinterpret_cast<const char*>(window), n));
  a = sum & 0xFFFF;
  b = sum >> 16;
  length = n;
}

StrongSum strong_sum(std::string_view block) {
  // SipHash-2-4 with its 128-bit output and a key of zeros, which everyone can compute. It
  // only tells blocks apart: what an update assembles is held to the file's CRC-32 (and a
  // signed repository's hash) before it is used, so a forged match costs a whole fetch and
  // nothing else, and SipHash hashes three times as fast as BLAKE2b here.
  static constexpr unsigned char key[crypto_shorthash_siphashx24_KEYBYTES] = {};
  static_assert(crypto_shorthash_siphashx24_BYTES == StrongSum().size());
  StrongSum s;
  crypto_shorthash_siphashx24(s.data(), reinterpret_cast<const unsigned char*>(block.data()), block.size(), key);
  return s;
}

BlockIndexBuilder::BlockIndexBuilder(std::uint64_t file_size) : BlockIndexBuilder(file_size, block_size_for(file_size)) {}

BlockIndexBuilder::BlockIndexBuilder(std::uint64_t file_size, std::uint32_t block_size) {
  index_.file_size = file_size;
  index_.block_size = std::clamp(block_size, min_block_size, max_block_size);
  index_.blocks.reserve(std::min<std::uint64_t>(block_count(file_size, block_size), max_block_count));
  partial_.reserve(index_.block_size);
}

void BlockIndexBuilder::add_block(std::string_view block) {
  index_.blocks.push_back({weak_sum(block), strong_sum(block)});
}

void BlockIndexBuilder::update(std::string_view bytes) {
  index_.crc = crc32_update(index_.crc, bytes.data(), bytes.size());
  after_crc();
  fed_ += bytes.size();
  const std::size_t size = index_.block_size;
  if (!partial_.empty()) {
    const std::size_t take = std::min(size - partial_.size(), bytes.size());
    partial_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (partial_.size() < size) return;
    add_block(partial_);
    partial_.clear();
  }
  // Whole blocks straight from the piece, without a copy.
  const std::size_t whole = bytes.size() / size, first = index_.blocks.size();
  index_.blocks.resize(first + whole);
  hash_blocks(bytes.substr(0, whole * size), index_.block_size, index_.blocks.data() + first);
  partial_.assign(bytes.substr(whole * size));
}

BlockIndex BlockIndexBuilder::finish() {
  if (!partial_.empty()) add_block(partial_);
  partial_.clear();
  index_.file_size = fed_;
  return std::move(index_);
}

Error build_block_index(const std::string& path, BlockIndex& out, std::uint32_t block_size) {
  FileHandle f = no_file;
  if (Error e = open_for_reading(path, f)) return e;
  const std::optional<FileStamp> stamp = open_file_stamp(f);
  if (!stamp || !stamp->regular) {
    close_file(f);
    return Error(path + " is not a regular file");
  }
  expect_sequential_reads(f);
  BlockIndex index;
  index.block_size = std::clamp(block_size ? block_size : block_size_for(stamp->size), min_block_size, max_block_size);
  // Hashing costs far more than reading. Two threads take turns to read a piece of whole
  // blocks and add it to the CRC-32, under a lock that keeps both in the file's order; each
  // then hashes its own piece while the bytes are still in its processor's cache (a piece
  // handed to the other processor, or one read long before, is hashed at half the speed).
  const std::size_t piece_size = index.block_size * std::max<std::size_t>(1, (std::size_t{1} << 20) / index.block_size);
  std::mutex reading;
  bool at_end = false;
  Error error;
  std::deque<std::vector<BlockIndex::Block>> pieces;  // in file order; growing moves none
  const auto read_and_hash = [&] {
    std::vector<char> buf(piece_size);
    for (;;) {
      std::size_t got = 0;
      std::vector<BlockIndex::Block>* blocks = nullptr;
      {
        const std::lock_guard lock(reading);
        if (at_end) return;
        for (std::size_t n = 1; n != 0 && got < buf.size(); got += n) {
          if ((error = read_some(f, buf.data() + got, buf.size() - got, n, path))) {
            at_end = true;
            return;
          }
        }
        at_end = got < buf.size();
        if (got == 0) return;
        index.crc = crc32_update(index.crc, buf.data(), got);
        after_crc();
        index.file_size += got;
        blocks = &pieces.emplace_back(block_count(got, index.block_size));
      }
      hash_blocks(std::string_view(buf.data(), got), index.block_size, blocks->data());
    }
  };
  std::thread helper;
  try {
    helper = std::thread(read_and_hash);
  } catch (const std::system_error&) {
    // No thread to be had: this one does it all.
  }
  read_and_hash();
  if (helper.joinable()) helper.join();
  close_file(f);
  if (error) return error;
  if (index.file_size != stamp->size) return Error(path + " changed while it was read");
  for (const std::vector<BlockIndex::Block>& p : pieces) index.blocks.insert(index.blocks.end(), p.begin(), p.end());
  out = std::move(index);
  return {};
}

std::string format_block_index(const BlockIndex& index) {
  std::string out;
  out.reserve(block_index_header_bytes + index.blocks.size() * block_index_entry_bytes);
  out += magic;
  put_le(out, index.file_size, 8);
  put_le(out, index.crc, 4);
  put_le(out, index.block_size, 4);
  put_le(out, index.blocks.size(), 4);
  for (const BlockIndex::Block& b : index.blocks) {
    put_le(out, b.weak, 4);
    out.append(reinterpret_cast<const char*>(b.strong.data()), b.strong.size());
  }
  return out;
}

Error parse_block_index(std::string_view bytes, BlockIndex& out) {
  if (bytes.size() > max_block_index_bytes)
    return Error("the block index has " + std::to_string(bytes.size()) + " bytes, more than the " +
                 std::to_string(max_block_index_bytes) + " an index may have");
  if (bytes.size() < block_index_header_bytes || bytes.substr(0, magic.size()) != magic)
    return Error("not a block index this updater knows");
  BlockIndex index;
  index.file_size = get_le(bytes, 8, 8);
  index.crc = static_cast<std::uint32_t>(get_le(bytes, 16, 4));
  index.block_size = static_cast<std::uint32_t>(get_le(bytes, 20, 4));
  const std::uint64_t count = get_le(bytes, 24, 4);
  if (index.block_size < min_block_size || index.block_size > max_block_size)
    return Error("the block index gives a block size of " + std::to_string(index.block_size) + " bytes, outside " +
                 std::to_string(min_block_size) + " to " + std::to_string(max_block_size));
  if (count != block_count(index.file_size, index.block_size))
    return Error("the block index gives " + std::to_string(count) + " blocks for " + std::to_string(index.file_size) +
                 " bytes in blocks of " + std::to_string(index.block_size));
  if (count > max_block_count)
    return Error("the block index has " + std::to_string(count) + " blocks, more than the " +
                 std::to_string(max_block_count) + " an index may have");
  const std::uint64_t expected = block_index_header_bytes + count * block_index_entry_bytes;
  if (bytes.size() != expected)
    return Error("the block index has " + std::to_string(bytes.size()) + " bytes where its header makes " +
                 std::to_string(expected) + (bytes.size() < expected ? ": it was cut short" : ": it has bytes past its end"));
  index.blocks.resize(count);
  std::size_t at = block_index_header_bytes;
  for (BlockIndex::Block& b : index.blocks) {
    b.weak = static_cast<std::uint32_t>(get_le(bytes, at, 4));
    std::copy_n(bytes.data() + at + 4, b.strong.size(), reinterpret_cast<char*>(b.strong.data()));
    at += block_index_entry_bytes;
  }
  out = std::move(index);
  return {};
}
