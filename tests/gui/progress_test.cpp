// How far a running update has come, as the list row and the detail page show it.
#include <gtest/gtest.h>

#include "gui/update_progress.h"

namespace {

AddonView updating(std::int64_t files, std::int64_t bytes, std::int64_t total, std::int64_t download) {
  AddonView v;
  v.updating = true;
  v.stats.update_files = files;
  v.stats.update_bytes = bytes;
  v.stats.total = total;
  v.stats.download = download;
  return v;
}

TEST(UpdateProgress, NothingUntilAnUpdateHasCountedItsWork) {
  AddonView idle = updating(3, 3000, 1, 1000);
  idle.updating = false;
  EXPECT_FALSE(update_progress(idle));
  EXPECT_FALSE(update_progress(updating(0, 0, 0, 0)));
}

TEST(UpdateProgress, CountsFilesAndBytesDone) {
  struct Case {
    AddonView view;
    int percent;
    const char* text;
  };
  const Case cases[] = {
      {updating(4, 4096, 4, 4096), 0, "0/4 files, 0/4.00 kiB"},
      {updating(4, 4096, 1, 1024), 75, "3/4 files, 3.00 kiB/4.00 kiB"},
      {updating(4, 4096, 0, 0), 100, "4/4 files, 4.00 kiB/4.00 kiB"},
      // Sizes unknown: by files alone.
      {updating(5, 0, 4, 0), 20, "1/5 files"},
      // A retry can put counts back above what the update set out to fetch: never below 0.
      {updating(2, 100, 3, 150), 0, "0/2 files, 0/100 bytes"},
  };
  for (const auto& c : cases) {
    const auto p = update_progress(c.view);
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->percent, c.percent) << c.text;
    EXPECT_EQ(p->text.toStdString(), c.text);
  }
}

}  // namespace
