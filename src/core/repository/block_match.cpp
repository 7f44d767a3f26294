#include "repository/block_match.h"

#include <algorithm>
#include <cstring>

namespace {

// Weak sums spread over all 32 bits (the multiplier is odd, so no two sums meet); the
// filter and the buckets take its top bits.
std::uint32_t spread(std::uint32_t weak) { return weak * 0x9E3779B1u; }
std::size_t top_bits(std::uint32_t weak, int shift) { return spread(weak) >> shift; }

std::string_view view(const unsigned char* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

}  // namespace

std::uint64_t DeltaPlan::missing_bytes() const {
  std::uint64_t sum = 0;
  for (const ByteRange& r : missing) sum += r.to - r.from;
  return sum;
}

BlockMatcher::BlockMatcher(const BlockIndex& index) : index_(index), block_size_(index.block_size) {
  const std::size_t n = index.blocks.size();
  local_.resize(n);
  if (n == 0 || block_size_ == 0) return;
  const std::uint64_t last = index.file_size - (n - 1) * std::uint64_t{block_size_};
  const std::size_t full = last < block_size_ ? n - 1 : n;
  if (full < n) {
    tail_size_ = static_cast<std::uint32_t>(last);
    tail_wanted_ = true;
  }
  has_full_ = full > 0;

  // About 64 filter bits per block: a window that matches nothing passes once in 64. The
  // blocks sorted by bucket then give those that pass their few candidates in one look.
  int bits = 12;
  while (bits < 24 && (std::size_t{1} << bits) < full * 64) ++bits;
  filter_.assign((std::size_t{1} << bits) / 64, 0);
  filter_shift_ = 32 - bits;
  int bucket_bits = 8;
  while (bucket_bits < 18 && (std::size_t{1} << bucket_bits) < full) ++bucket_bits;
  bucket_shift_ = 32 - bucket_bits;
  by_weak_.reserve(full);
  for (std::size_t i = 0; i < full; ++i) {
    const std::uint32_t weak = index.blocks[i].weak;
    by_weak_.emplace_back(weak, static_cast<std::uint32_t>(i));
    const std::size_t bit = top_bits(weak, filter_shift_);
    filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
  std::sort(by_weak_.begin(), by_weak_.end(),
            [](const auto& x, const auto& y) { return std::pair(spread(x.first), x.second) < std::pair(spread(y.first), y.second); });
  bucket_start_.assign((std::size_t{1} << bucket_bits) + 1, 0);
  for (const auto& [weak, i] : by_weak_) ++bucket_start_[top_bits(weak, bucket_shift_) + 1];
  for (std::size_t k = 1; k < bucket_start_.size(); ++k) bucket_start_[k] += bucket_start_[k - 1];
  // Two windows' worth: the one being checked and the bytes that arrive behind it.
  window_.resize(2 * std::size_t{has_full_ ? block_size_ : tail_size_});
}

bool BlockMatcher::match_full(std::uint64_t at, const unsigned char* window) {
  const std::uint32_t weak = full_.sum();
  const std::size_t bit = top_bits(weak, filter_shift_);
  if (!(filter_[bit / 64] >> (bit % 64) & 1)) return false;
  const std::size_t bucket = top_bits(weak, bucket_shift_);
  const StrongSum* strong = nullptr;
  StrongSum window_strong;
  bool found = false;
  // Every block with these bytes gets this place: a new file may hold a block twice.
  for (std::uint32_t k = bucket_start_[bucket]; k < bucket_start_[bucket + 1]; ++k) {
    const auto [block_weak, i] = by_weak_[k];
    if (block_weak != weak) continue;
    if (!strong) strong = &(window_strong = strong_sum(view(window, block_size_)));
    if (index_.blocks[i].strong != *strong) continue;
    found = true;
    if (!local_[i]) local_[i] = at;
  }
  return found;
}

bool BlockMatcher::match_tail(std::uint64_t at, const unsigned char* window) {
  const BlockIndex::Block& last = index_.blocks.back();
  if (tail_.sum() != last.weak || strong_sum(view(window, tail_size_)) != last.strong) return false;
  local_.back() = at;
  tail_wanted_ = false;
  return true;
}

// Rolls the windows on from `pos`, checked already, by at least one byte and past every
// window that can match nothing: whose weak sum the filter turns away (and, while the short
// last block is wanted, is not its weak sum either). The sums stay in registers here, where
// a byte-by-byte pass over a wholly new file spends its time. Returns the first window
// worth a closer look, or the last one the bytes held allow.
std::size_t BlockMatcher::roll_on(std::size_t pos, std::size_t end) {
  const unsigned char* d = window_.data();
  const std::uint32_t size = block_size_, tail = tail_size_;
  const std::size_t last = end - size;
  const std::uint64_t* filter = filter_.data();
  const int shift = filter_shift_;
  const bool with_tail = tail_wanted_;
  const std::uint32_t tail_weak = with_tail ? index_.blocks.back().weak : 0;
  std::uint32_t a = full_.a, b = full_.b, ta = tail_.a, tb = tail_.b;
  while (pos < last) {
    const unsigned char out = d[pos];
    a += d[pos + size] - out;
    b += a - size * out;
    if (with_tail) {
      ta += d[pos + tail] - out;
      tb += ta - tail * out;
    }
    ++pos;
    const std::size_t bit = top_bits((a & 0xFFFF) | b << 16, shift);
    if (filter[bit / 64] >> (bit % 64) & 1) break;
    if (with_tail && ((ta & 0xFFFF) | tb << 16) == tail_weak) break;
  }
  full_.a = a;
  full_.b = b;
  full_at_ = base_ + pos;
  if (with_tail) {
    tail_.a = ta;
    tail_.b = tb;
    tail_at_ = base_ + pos;
  }
  return pos;
}

// Checks every window from pos_ on that the bytes held allow, one byte at a time, and a
// whole block on after a match. Before the end, a window waits until a full block's bytes
// are there; at the end, the windows too close to it for a full block get the short one.
void BlockMatcher::scan(bool at_end) {
  const unsigned char* d = window_.data();
  const std::size_t size = block_size_, tail = tail_size_;
  const std::size_t need = has_full_ ? size : tail;
  std::size_t pos = pos_;
  const std::size_t end = end_;
  for (;;) {
    if (pos + need > end && !at_end) break;
    const bool full_fits = has_full_ && pos + size <= end;
    const bool tail_fits = tail_wanted_ && pos + tail <= end;
    if (!full_fits && !tail_fits) break;
    const std::uint64_t at = base_ + pos;
    if (checked_at_ != at) {
      checked_at_ = at;
      if (full_fits) {
        if (full_at_ != at) full_.start(d + pos, block_size_);
        full_at_ = at;
        if (match_full(at, d + pos)) {
          pos += size;
          continue;
        }
      }
      if (tail_fits) {
        if (tail_at_ != at) tail_.start(d + pos, tail_size_);
        tail_at_ = at;
        if (match_tail(at, d + pos)) {
          pos += tail;
          continue;
        }
      }
    }
    // One byte on, once the byte that enters the window is here.
    if (pos + need >= end && !at_end) break;
    if (full_fits && pos + size < end) {
      pos = roll_on(pos, end);
      continue;
    }
    if (tail_wanted_ && pos + tail < end) {
      tail_.roll(d[pos], d[pos + tail]);
      tail_at_ = at + 1;
    }
    ++pos;
  }
  pos_ = pos;
}

void BlockMatcher::feed(std::string_view old_bytes) {
  // Stops when there is nothing to look for: no blocks, or only a short one, found already.
  while (!old_bytes.empty() && (has_full_ || tail_wanted_)) {
    if (end_ == window_.size()) {
      // Only the bytes from the window being checked on are still needed.
      std::memmove(window_.data(), window_.data() + pos_, end_ - pos_);
      base_ += pos_;
      end_ -= pos_;
      pos_ = 0;
    }
    const std::size_t take = std::min(old_bytes.size(), window_.size() - end_);
    std::memcpy(window_.data() + end_, old_bytes.data(), take);
    end_ += take;
    old_bytes.remove_prefix(take);
    scan(false);
  }
}

DeltaPlan BlockMatcher::finish() {
  if (has_full_ || tail_wanted_) scan(true);
  DeltaPlan plan;
  plan.local = std::move(local_);
  const std::uint64_t size = block_size_;
  for (std::size_t i = 0; i < plan.local.size(); ++i) {
    if (plan.local[i]) continue;
    const ByteRange r{i * size, std::min((i + 1) * size, index_.file_size)};
    if (!plan.missing.empty() && plan.missing.back().to == r.from)
      plan.missing.back().to = r.to;
    else
      plan.missing.push_back(r);
  }
  return plan;
}
