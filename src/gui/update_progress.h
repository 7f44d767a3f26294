#pragma once
// How far a running update has come, for the list row and the detail page.
#include <QString>
#include <optional>

#include "addons/addon.h"

struct UpdateProgress {
  int percent = 0;  // 0..100, by bytes when the sizes are known, else by files
  QString text;     // "3/10 files, 1.20 MiB/4.00 MiB", sizes by NiceSize
};

// Nothing while the add-on is not updating or the update has not yet counted its work.
std::optional<UpdateProgress> update_progress(const AddonView& v);
