#pragma once
// How far a running update has come, for the list row and the detail page.
#include <QString>
#include <optional>

#include "core/addon.h"

struct UpdateProgress {
  int percent = 0;  // 0..100, by bytes when the sizes are known, else by files
  QString text;     // "3 of 10 files, 1.2 MB of 4.0 MB"
};

// Nothing while the add-on is not updating or the update has not yet counted its work.
std::optional<UpdateProgress> update_progress(const AddonView& v);
