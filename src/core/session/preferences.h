#pragma once
// The user preferences, kept as indented JSON in X-Plane's preferences folder.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

// Updates kept for undo: the last one by default, at most ten.
inline constexpr std::int64_t default_undo_kept = 1;
inline constexpr std::int64_t max_undo_kept = 10;

struct Preferences {
  std::int64_t Startup = 0;           // 0 show the list, 1 check all, 2 update all
  std::atomic<bool> Verbose{false};   // the window sets it while jobs log
  float TextSize = 16;
  std::int64_t Downloads = 16;
  // MiB a second over all downloads together; 0, and a file written before it, for none.
  double SpeedLimit = 0;
  // How many updates of each add-on keep the files they replaced or deleted, for undo; 0
  // keeps none. The jobs read it while the window may change it.
  std::atomic<std::int64_t> UndoKept{default_undo_kept};
};

// The highest speed limit taken, in MiB a second: more than any link delivers.
inline constexpr double max_speed_limit = 100000;

// "{0 false 16 16}"
std::string log_text(const Preferences& p);

// Saving and loading of the preferences record as JSON. The session serialises the calls.
namespace persist {
// Tab-indented JSON object of the members in field order, no final line end; SpeedLimit
// only when there is one.
std::string Marshal(const Preferences& p);
// Decodes the first JSON value of `bytes` into `p` by the program's lenient rules
// (exact then case-insensitive member names; a mistyped member is skipped and reported).
Error Unmarshal(std::string_view bytes, Preferences& p);
Error Save(const std::string& path, const Preferences& p);
Error Load(const std::string& path, Preferences& p);
}  // namespace persist
