/*
 * Finds the newest change time below a folder, then rewrites a probe file there until the probe's
 * own change time is later.
 */
#include "support/file_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/files.h"

namespace fs = std::filesystem;

void wait_for_clock_past(const std::string& folder) {
  std::int64_t newest = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (const auto s = file_stamp(e.path().string())) newest = std::max(newest, s->changed_ns);
  const std::string probe = folder + "/.clock probe";
  for (;;) {
    ASSERT_FALSE(replace_file(probe, ""));
    const auto s = file_stamp(probe);
    ASSERT_TRUE(s);
    // Strictly later, since an equal stamp could belong to the same clock tick.
    if (s->changed_ns > newest) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fs::remove(probe);
}
