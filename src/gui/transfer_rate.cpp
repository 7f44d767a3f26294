/*
 * Keeps a sliding window of samples and divides the growth between its two ends by the time
 * between them.
 */
#include "gui/transfer_rate.h"

void TransferRate::sample(Clock::time_point now, std::int64_t bytes) {
  if (!samples_.empty() && bytes < samples_.back().second) samples_.clear();
  samples_.emplace_back(now, bytes);
  // One sample older than the span stays as its start.
  while (samples_.size() > 2 && now - samples_[1].first >= span) samples_.pop_front();
}

std::optional<double> TransferRate::bytes_per_second() const {
  if (samples_.size() < 2) return std::nullopt;
  const auto& [t0, b0] = samples_.front();
  const auto& [t1, b1] = samples_.back();
  const std::chrono::duration<double> took = t1 - t0;
  if (took < least) return std::nullopt;
  // Counts of 0 and 6000 taken 3 s apart give 2000; the check above also rules out a zero divisor.
  return double(b1 - b0) / took.count();
}
