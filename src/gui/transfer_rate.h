#pragma once
// How fast a running count of bytes grows, from the samples the window's monitor takes.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

class TransferRate {
 public:
  using Clock = std::chrono::steady_clock;
  // The rate is taken over about this long, so one slow or quick moment does not swing it.
  // Under a speed limit shared by several updates, a download's bytes come in bursts a
  // few seconds apart: a shorter span swings from nothing to several times the limit.
  static constexpr std::chrono::milliseconds span{8000};
  // Less than this is too little to tell a rate from a burst.
  static constexpr std::chrono::milliseconds least{2000};

  // Adds the count seen at `now`. A count that went back (a failed attempt taken out)
  // starts the samples over.
  void sample(Clock::time_point now, std::int64_t bytes);
  // Bytes a second over the last `span`; nothing until the samples cover `least`.
  std::optional<double> bytes_per_second() const;

 private:
  std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
};
