#include "support/cache_forgery.h"

#include "addons/check_cache.h"
#include "base/files.h"

::testing::AssertionResult vouch_for(const std::string& folder, const std::string& key, std::uint32_t crc,
                                     const std::function<void()>& between) {
  const CheckCacheReader none;
  CheckCacheWriter w(folder, none);
  if (!w.begin()) return ::testing::AssertionFailure() << "no cache can be begun in " << folder;
  if (between) between();
  const auto stamp = file_stamp(folder + "/" + key);
  if (!stamp) return ::testing::AssertionFailure() << "no stamp for " << key;
  // A file too new to be vouched for is left out, as a check leaves it.
  w.add(cache_key(key), *stamp, crc);
  if (Error e = w.commit()) return ::testing::AssertionFailure() << e.text();
  return ::testing::AssertionSuccess();
}
