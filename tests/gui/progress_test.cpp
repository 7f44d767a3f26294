// How far a running update has come, as the list row, the detail page and the status bar
// show it, and how fast it goes.
#include <gtest/gtest.h>

#include "gui/transfer_rate.h"
#include "gui/update_progress.h"

namespace {

using namespace std::chrono_literals;

AddonView updating(std::int64_t files, std::int64_t bytes, std::int64_t total, std::int64_t received) {
  AddonView v;
  v.updating = true;
  v.stats.update_files = files;
  v.stats.update_bytes = bytes;
  v.stats.total = total;
  v.received = received;
  return v;
}

TEST(UpdateProgress, NothingUntilAnUpdateHasCountedItsWork) {
  AddonView idle = updating(3, 3000, 1, 1000);
  idle.updating = false;
  EXPECT_FALSE(update_progress(idle));
  EXPECT_FALSE(update_progress(updating(0, 0, 0, 0)));
}

TEST(UpdateProgress, CountsFilesAndBytesReceived) {
  struct Case {
    AddonView view;
    std::optional<double> rate;
    int percent;
    const char* text;
    const char* brief;  // in a list row, beside the status that tells what remains
  };
  const Case cases[] = {
      {updating(4, 4096, 4, 0), std::nullopt, 0, "0/4 files, 0 of 4.00 kiB, — left", "— left"},
      // Inside the first file: the bytes move before any file is done.
      {updating(1, 6 << 20, 1, 3 << 20), 100 * 1024.0, 50, "0/1 files, 3.00 MiB of 6.00 MiB, 100.00 kiB/s, 31 s left",
       "100.00 kiB/s, 31 s left"},
      {updating(4, 4096, 1, 3072), 1024.0, 75, "3/4 files, 3.00 kiB of 4.00 kiB, 1024 bytes/s, 1 s left",
       "1024 bytes/s, 1 s left"},
      {updating(4, 4096, 0, 4096), 2048.0, 100, "4/4 files, 4.00 kiB of 4.00 kiB, 2.00 kiB/s, 0 s left",
       "2.00 kiB/s, 0 s left"},
      // Minutes and hours; a stalled transfer cannot tell when it ends.
      {updating(1, 600 << 20, 1, 0), double(2 << 20), 0, "0/1 files, 0 of 600.00 MiB, 2.00 MiB/s, 5 min 0 s left",
       "2.00 MiB/s, 5 min 0 s left"},
      {updating(1, 600 << 20, 1, 0), 100 * 1024.0, 0, "0/1 files, 0 of 600.00 MiB, 100.00 kiB/s, 1 h 42 min left",
       "100.00 kiB/s, 1 h 42 min left"},
      {updating(2, 2048, 2, 1024), 0.0, 50, "0/2 files, 1024 bytes of 2.00 kiB, 0 bytes/s, — left",
       "0 bytes/s, — left"},
      // Sizes unknown: by files alone.
      {updating(5, 0, 4, 300), 10.0, 20, "1/5 files", "1/5 files"},
      // A retry can put counts back above what the update set out to fetch, and the bytes
      // of an unlisted size past it: never below 0 nor above all.
      {updating(2, 100, 3, 150), std::nullopt, 100, "0/2 files, 100 bytes of 100 bytes, — left", "— left"},
      {updating(2, 100, 2, -5), std::nullopt, 0, "0/2 files, 0 of 100 bytes, — left", "— left"},
  };
  for (const auto& c : cases) {
    const auto p = update_progress(c.view, c.rate);
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->percent, c.percent) << c.text;
    EXPECT_EQ(p->text.toStdString(), c.text);
    EXPECT_EQ(p->brief.toStdString(), c.brief);
  }
}

// A running check counts the files it has compared of those listed; an update's counts
// win once it runs.
TEST(UpdateProgress, ACheckCountsFilesCheckedOfFilesListed) {
  AddonView checking;
  checking.check_listed = 5000;
  checking.check_done = 1200;
  const auto p = update_progress(checking);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->percent, 24);
  EXPECT_EQ(p->text.toStdString(), "1200/5000 files checked");
  EXPECT_EQ(p->brief, p->text);

  AddonView both = updating(2, 0, 1, 0);
  both.check_listed = 10;
  EXPECT_EQ(update_progress(both)->text.toStdString(), "1/2 files");
}

TEST(TransferRate, BytesASecondOverTheLastFewSeconds) {
  const TransferRate::Clock::time_point t0{};
  struct Case {
    const char* what;
    std::vector<std::pair<std::chrono::milliseconds, std::int64_t>> samples;
    std::optional<double> rate;
  };
  const Case cases[] = {
      {"no samples", {}, std::nullopt},
      {"one sample", {{0ms, 500}}, std::nullopt},
      {"too short to tell", {{0ms, 0}, {200ms, 1000}, {400ms, 5000}}, std::nullopt},
      {"steady", {{0ms, 0}, {500ms, 500}, {1000ms, 1000}}, 1000.0},
      // A burst long ago no longer counts: only the last three seconds or so.
      {"old burst forgotten",
       {{0ms, 0}, {200ms, 100000}, {1000ms, 100000}, {2000ms, 101000}, {3000ms, 102000}, {4000ms, 103000},
        {5000ms, 104000}},
       1000.0},
      {"stalled", {{0ms, 7000}, {1000ms, 7000}, {2000ms, 7000}}, 0.0},
      // A failed attempt takes its bytes back: the count starts over rather than going negative.
      {"count went back", {{0ms, 0}, {1000ms, 9000}, {1200ms, 100}, {1600ms, 500}}, std::nullopt},
      {"count went back, then steady", {{0ms, 0}, {1000ms, 9000}, {1200ms, 0}, {2200ms, 2000}}, 2000.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransferRate r;
    for (const auto& [at, bytes] : c.samples) r.sample(t0 + at, bytes);
    const auto got = r.bytes_per_second();
    ASSERT_EQ(got.has_value(), c.rate.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.rate);
    }
  }
}

TEST(UpdateProgress, StatusBarTotalHasNoTimeLeft) {
  EXPECT_EQ(bytes_text(2 << 20, 4 << 20, 2048.0, false).toStdString(), "2.00 MiB of 4.00 MiB, 2.00 kiB/s");
  EXPECT_EQ(bytes_text(0, 4 << 20, std::nullopt, false).toStdString(), "0 of 4.00 MiB");
}

}  // namespace
