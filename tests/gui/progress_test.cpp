// How far a running update has come, as the list row, the detail page and the status bar
// show it, and how fast it goes.
#include <gtest/gtest.h>

#include "gui/transfer_rate.h"
#include "gui/update_batch.h"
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
    Pace pace;
    int percent;
    const char* text;
    const char* brief;  // in a list row, beside the status that tells what remains
  };
  const Case cases[] = {
      {updating(4, 4096, 4, 0), {}, 0, "0/4 files, 0 of 4.00 kiB, — left", "— left"},
      // Inside the first file: the bytes move before any file is done.
      {updating(1, 6 << 20, 1, 3 << 20), {100 * 1024.0}, 50, "0/1 files, 3.00 MiB of 6.00 MiB, 100.00 kiB/s, 31 s left",
       "100.00 kiB/s, 31 s left"},
      {updating(4, 4096, 1, 3072), {1024.0}, 75, "3/4 files, 3.00 kiB of 4.00 kiB, 1024 bytes/s, 1 s left",
       "1024 bytes/s, 1 s left"},
      {updating(4, 4096, 0, 4096), {2048.0}, 100, "4/4 files, 4.00 kiB of 4.00 kiB, 2.00 kiB/s, 0 s left",
       "2.00 kiB/s, 0 s left"},
      // Minutes and hours; a stalled transfer cannot tell when it ends.
      {updating(1, 600 << 20, 1, 0), {double(2 << 20)}, 0, "0/1 files, 0 of 600.00 MiB, 2.00 MiB/s, 5 min 0 s left",
       "2.00 MiB/s, 5 min 0 s left"},
      {updating(1, 600 << 20, 1, 0), {100 * 1024.0}, 0, "0/1 files, 0 of 600.00 MiB, 100.00 kiB/s, 1 h 42 min left",
       "100.00 kiB/s, 1 h 42 min left"},
      {updating(2, 2048, 2, 1024), {0.0}, 50, "0/2 files, 1024 bytes of 2.00 kiB, 0 bytes/s, — left",
       "0 bytes/s, — left"},
      // Sizes unknown: by files alone.
      {updating(5, 0, 4, 300), {10.0}, 20, "1/5 files", "1/5 files"},
      // A day or more is no estimate: a wait in line, or a stall.
      {updating(1, 600 << 20, 1, 0), {5.0}, 0, "0/1 files, 0 of 600.00 MiB, 5 bytes/s, — left",
       "5 bytes/s, — left"},
      // Sharing the downloads with other updates: the time left at its share, no own rate.
      {updating(4, 4096, 1, 3072), {512.0, true}, 75, "3/4 files, 3.00 kiB of 4.00 kiB, 2 s left at the shared rate",
       "2 s left at the shared rate"},
      {updating(4, 4096, 4, 0), {std::nullopt, true}, 0, "0/4 files, 0 of 4.00 kiB, — left at the shared rate",
       "— left at the shared rate"},
      // A retry can put counts back above what the update set out to fetch, and the bytes
      // of an unlisted size past it: never below 0 nor above all.
      {updating(2, 100, 3, 150), {}, 100, "0/2 files, 100 bytes of 100 bytes, — left", "— left"},
      {updating(2, 100, 2, -5), {}, 0, "0/2 files, 0 of 100 bytes, — left", "— left"},
  };
  for (const auto& c : cases) {
    const auto p = update_progress(c.view, c.pace);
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
      {"too short to tell", {{0ms, 0}, {500ms, 1000}, {1500ms, 5000}}, std::nullopt},
      {"steady", {{0ms, 0}, {1000ms, 1000}, {2000ms, 2000}}, 1000.0},
      // Bursts a few seconds apart, as a shared speed limit lets them through: smoothed.
      {"bursts", {{0ms, 0}, {2000ms, 0}, {2200ms, 8000}, {4000ms, 8000}, {4200ms, 16000}, {8000ms, 16000}}, 2000.0},
      // A burst long ago no longer counts: only the last eight seconds or so.
      {"old burst forgotten",
       {{0ms, 0}, {200ms, 100000}, {2000ms, 100000}, {4000ms, 102000}, {6000ms, 104000}, {8000ms, 106000},
        {10000ms, 108000}, {12000ms, 110000}},
       1000.0},
      {"stalled", {{0ms, 7000}, {1000ms, 7000}, {2000ms, 7000}}, 0.0},
      // A failed attempt takes its bytes back: the count starts over rather than going negative.
      {"count went back", {{0ms, 0}, {1000ms, 9000}, {1200ms, 100}, {1600ms, 500}}, std::nullopt},
      {"count went back, then steady", {{0ms, 0}, {1000ms, 9000}, {1200ms, 0}, {3200ms, 4000}}, 2000.0},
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

TEST(UpdateProgress, StatusBarTotalTellsTheTimeLeft) {
  EXPECT_EQ(bytes_text(2 << 20, 4 << 20, 2048.0, true).toStdString(), "2.00 MiB of 4.00 MiB, 2.00 kiB/s, 17 min 4 s left");
  EXPECT_EQ(bytes_text(0, 4 << 20, std::nullopt, true).toStdString(), "0 of 4.00 MiB, — left");
}

// Three updates under one speed limit, then the checks before the last one, then nothing.
TEST(UpdateBatch, CountsEveryPlannedByteUntilTheLastJobEndsAndSharesTheRate) {
  UpdateBatch batch;
  AddonView a = updating(1, 1000, 1, 0), b = updating(1, 3000, 1, 0), c = updating(1, 6000, 1, 0);
  const std::vector<UpdateBatch::Row> rows = {{&a, &a}, {&b, &b}, {&c, &c}};
  const UpdateBatch::Clock::time_point t0{};
  auto pass = [&](std::chrono::milliseconds at, bool jobs = true) { return batch.sample(t0 + at, rows, jobs); };

  EXPECT_FALSE(batch.totals());
  auto paces = pass(0ms);
  ASSERT_TRUE(batch.totals());
  EXPECT_EQ(batch.totals()->bytes, 10000);
  EXPECT_FALSE(batch.totals()->rate);
  EXPECT_TRUE(paces[0].shared && !paces[0].rate) << "no wild figure before the rate is known";

  // 600 bytes a second together, a share of 200 each, whatever each one got on its own.
  a.received = 300, b.received = 300, c.received = 0;
  pass(1000ms);
  a.received = 600, b.received = 0 + 300, c.received = 300;
  paces = pass(2000ms);
  ASSERT_TRUE(batch.totals()->rate);
  EXPECT_DOUBLE_EQ(*batch.totals()->rate, 600.0);
  for (const Pace& p : paces) {
    EXPECT_TRUE(p.shared);
    ASSERT_TRUE(p.rate);
    EXPECT_DOUBLE_EQ(*p.rate, 200.0);
  }

  // A ends whole, B is cancelled after 500 bytes: the total keeps A's bytes and B's that came.
  a.updating = false, a.status.code = StatusCode::Updated, a.stats.update_bytes = 0, a.received = 0;
  b.received = 500;
  pass(3000ms);
  b.updating = false, b.status.code = StatusCode::Cancelled, b.stats.update_bytes = 0, b.received = 0;
  c.received = 1000;
  paces = pass(4000ms);
  EXPECT_EQ(batch.totals()->bytes, 1000 + 500 + 6000);
  EXPECT_EQ(batch.totals()->done, 1000 + 500 + 1000);
  EXPECT_FALSE(paces[0].rate || paces[1].rate);
  EXPECT_FALSE(paces[2].shared) << "alone now: its own rate";
  ASSERT_TRUE(paces[2].rate);

  // C ends; a check still runs before another update: the batch goes on.
  c.updating = false, c.status.code = StatusCode::Updated, c.stats.update_bytes = 0, c.received = 0;
  pass(5000ms);
  ASSERT_TRUE(batch.totals());
  EXPECT_EQ(batch.totals()->done, batch.totals()->bytes);
  pass(6000ms, false);
  EXPECT_FALSE(batch.totals());
}

}  // namespace
