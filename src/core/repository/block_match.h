#pragma once
// Which blocks of a new file (described by its index) an old file already holds, found at
// any offset (rolling weak checksum, confirmed by the strong hash), so inserted, removed and
// moved data is found too. Streams: it never holds the old file, only a window of it.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "repository/block_index.h"

struct ByteRange {  // [from, to) of the NEW file
  std::uint64_t from = 0, to = 0;
  bool operator==(const ByteRange&) const = default;
};

struct DeltaPlan {
  // For each block of the new file, the offset in the OLD file that holds it, or nothing
  // when it must be fetched.
  std::vector<std::optional<std::uint64_t>> local;
  // The new file's bytes to fetch: the blocks not found, adjacent ones merged, in order.
  std::vector<ByteRange> missing;
  std::uint64_t missing_bytes() const;
};

class BlockMatcher {
 public:
  explicit BlockMatcher(const BlockIndex& index);  // the index must outlive the matcher
  void feed(std::string_view old_bytes);           // the old file's bytes, in order, any piece size
  DeltaPlan finish();

 private:
  void scan(bool at_end);
  std::size_t roll_on(std::size_t pos, std::size_t end);
  bool match_full(std::uint64_t at, const unsigned char* window);
  bool match_tail(std::uint64_t at, const unsigned char* window);

  const BlockIndex& index_;
  std::uint32_t block_size_ = 0;
  std::uint32_t tail_size_ = 0;  // the last block's length when it is short, else 0
  bool has_full_ = false;        // whether any block has the full size
  bool tail_wanted_ = false;     // a short last block not found yet

  // A bit per hash of a weak sum, that tells at once that most windows match nothing, and
  // the full-size blocks as (weak sum, block) in buckets by another hash of the weak sum:
  // bucket k holds by_weak_[bucket_start_[k]] up to by_weak_[bucket_start_[k + 1]].
  std::vector<std::uint64_t> filter_;
  int filter_shift_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> by_weak_;
  std::vector<std::uint32_t> bucket_start_;
  int bucket_shift_ = 0;

  // The window over the old file: bytes [base_, base_ + end_) of it, checked up to pos_.
  std::vector<unsigned char> window_;
  std::size_t end_ = 0, pos_ = 0;
  std::uint64_t base_ = 0;
  // The offsets in the old file where the rollers stand and up to which windows were checked.
  WeakRoller full_, tail_;
  std::uint64_t full_at_ = UINT64_MAX, tail_at_ = UINT64_MAX, checked_at_ = UINT64_MAX;

  std::vector<std::optional<std::uint64_t>> local_;
};
