#include "support/cache_forgery.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "addons/check_cache.h"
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
    if (s->changed_ns > newest) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fs::remove(probe);
}

::testing::AssertionResult vouch_for(const std::string& folder, const std::string& key, std::uint32_t crc,
                                     const std::function<void()>& between) {
  CheckCacheWriter w(folder);
  if (!w.is_open()) return ::testing::AssertionFailure() << "no cache can be begun in " << folder;
  if (between) between();
  const auto stamp = file_stamp(folder + "/" + key);
  if (!stamp) return ::testing::AssertionFailure() << "no stamp for " << key;
  w.add(key, *stamp, crc);
  if (Error e = w.commit()) return ::testing::AssertionFailure() << e.text();
  return ::testing::AssertionSuccess();
}
