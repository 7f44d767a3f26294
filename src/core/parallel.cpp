#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

unsigned file_reading_width() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

void for_each_index(std::size_t n, unsigned width, const std::function<bool(std::size_t)>& fn) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  const auto work = [&] {
    for (std::size_t i; !stop.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < n;)
      if (!fn(i)) stop.store(true, std::memory_order_relaxed);
  };
  // A helper for an item or two costs more than it saves.
  const std::size_t helpers = std::min<std::size_t>(width > 0 ? width - 1 : 0, n / 2);
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  try {
    for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
  } catch (const std::system_error&) {
    // Out of threads: the ones started and the caller's do the work.
  }
  work();
  for (std::thread& t : threads) t.join();
}
