#pragma once
// How far a running update or check has come, for the list row, the detail page and the
// status bar.
#include <QString>
#include <cstdint>
#include <optional>

#include "addons/addon.h"

struct UpdateProgress {
  int percent = 0;  // 0..100, by bytes when the sizes are known, else by files
  // "3/10 files, 3.21 MiB of 6.00 MiB, 98.50 kiB/s, 38 s left", sizes by NiceSize; for a
  // check "1200/5000 files checked"
  QString text;
  // The same, short enough for a list row beside the status that tells the files and bytes
  // remaining: "98.50 kiB/s, 38 s left", or "38 s left at the shared rate"
  QString brief;
};

// How fast an update goes, as far as the window can tell.
struct Pace {
  // Bytes a second, smoothed over several seconds; nothing until known. When `shared`,
  // the update's share of what all the running updates receive together.
  std::optional<double> rate;
  // Several updates run at once and share the downloads and the speed limit: one of them
  // may wait its turn for a while, so its time left is taken at its share, not its own rate.
  bool shared = false;
  friend bool operator==(const Pace&, const Pace&) = default;
};

// Nothing while the add-on neither updates nor checks, or before the work is counted.
std::optional<UpdateProgress> update_progress(const AddonView& v, Pace pace = {});

// The bytes received of what the update set out to fetch, never more than all of it.
std::int64_t bytes_done(const AddonView& v);

// "3.21 MiB of 6.00 MiB, 98.50 kiB/s", then ", 38 s left" when `time_left`; while the
// rate is unknown "3.21 MiB of 6.00 MiB, — left" (or no more than the sizes). A time
// left past a day is "— left" too.
QString bytes_text(std::int64_t done, std::int64_t total, std::optional<double> rate, bool time_left);
