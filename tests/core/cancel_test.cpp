// The user's cancel of a running update or check.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/check_aids.h"
#include "support/engine_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Cancel = EngineTest;

// Every file in the add-on's folder, below it too, temporary files included; what only
// speeds the next check aside, and the old files kept for undo left out.
std::vector<std::string> files_in(const std::string& folder) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == undo_folder_name) it.disable_recursion_pending();
    if (it->is_regular_file() && !is_check_aid(it->path().filename().string()))
      out.push_back(fs::relative(it->path(), folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string key(int i) { return "f" + std::to_string(i) + ".bin"; }

// Forty files, four at a time, each taking about a second.
TEST_F(Cancel, UpdateEndsQuicklyKeepsFinishedFilesAndRecordsNoVersion) {
  RepoBuilder r = repo();
  for (int i = 0; i < 40; ++i) r.file(key(i), std::string(5 * 1024, char('a' + i % 26)));
  r.config("version", "2.0").publish();
  AddonPtr a = addon();
  const std::string config_before = read_file(a->file.local);
  ASSERT_FALSE(session.set_download_limit(4));
  for (int i = 0; i < 40; ++i) server.set_fault(key(i), Fault::Slow(512, 100ms));

  session.update_one(a);
  // Files in place, not the counters: the check's own list fetches are in flight too, while
  // its counters still grow.
  const auto in_place = [&] {
    int n = 0;
    for (int i = 0; i < 40; ++i) n += fs::exists(local(key(i)));
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return in_place() >= 4 && server.stats().in_flight >= 2; }))
      << "some files are done, others on their way";
  const auto asked = std::chrono::steady_clock::now();
  session.cancel(a);
  session.wait_for_jobs();
  // A correctness bound, far above the second it takes.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);

  std::vector<std::string> kept;
  for (int i = 0; i < 40; ++i)
    if (fs::exists(local(key(i)))) {
      kept.push_back(key(i));
      EXPECT_EQ(read_file(local(key(i))), std::string(5 * 1024, char('a' + i % 26))) << "only whole files";
    }
  std::sort(kept.begin(), kept.end());
  EXPECT_GE(kept.size(), 4u);
  EXPECT_LT(kept.size(), 40u);
  EXPECT_TRUE(HasStatus(*a, {StatusCode::Cancelled, "Update cancelled: " + std::to_string(40 - kept.size()) + " files left", ""}));
  EXPECT_FALSE(a->view().updating);
  kept.insert(kept.begin(), local_config_name);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(files_in(local("")), kept) << "no temporary file";
  EXPECT_EQ(read_file(a->file.local), config_before) << "no version recorded";
  EXPECT_LT(server.stats().requests.size(), 40u) << "queued files never start";
  EXPECT_NE(log.text().find("User action: Cancel " + a->base_path), std::string::npos);
  EXPECT_TRUE(a->failed_files().first.empty()) << "a cancelled file did not fail";

  // The next update checks again and fetches only what is left.
  server.clear_faults();
  server.reset_stats();
  session.update_one(a);
  session.wait_for_jobs();
  EXPECT_TRUE(HasStatus(*a, {StatusCode::Updated, "All files successfully updated or repaired", ""}));
  EXPECT_EQ(a->view().version, "2.0");
  for (const std::string& k : kept) {
    if (k != local_config_name) {
      EXPECT_EQ(requests_for(k), 0) << k << " was finished before";
    }
  }
  EXPECT_EQ(files_in(local("")).size(), 41u);
}

// A check cut short by the user, wherever it is, leaves the add-on as it was.
TEST_F(Cancel, CheckLeavesTheAddonAsBefore) {
  struct Row {
    const char* name;
    const char* stalled;  // the repository object that never comes
  };
  const Row rows[] = {{"remote configuration", local_config_name},
                      {"whitelist", whitelist_name},
                      {"sizes list", sizeslist_name}};
  repo().file("a.bin", "new").config("version", "2.0").publish();
  AddonPtr a = addon();
  a->check_for_updates(false);
  const AddonView before = a->view();
  ASSERT_EQ(before.status.txt, "Version 2.0 available, 1 Files to download: 3 bytes");

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.set_fault(row.stalled, Fault::StallAfter(1, 60s));
    server.reset_stats();
    session.check_one(a);
    // Its answer is being sent, and stalls for a minute.
    ASSERT_TRUE(wait_until([&] { return requests_for(row.stalled) > 0 && server.stats().in_flight > 0; }));
    const auto asked = std::chrono::steady_clock::now();
    session.cancel(a);
    session.wait_for_jobs();
    // A correctness bound: the stalled answer alone would take a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
    const AddonView after = a->view();
    EXPECT_EQ(after.status.txt, before.status.txt);
    EXPECT_EQ(after.status.code, before.status.code);
    EXPECT_EQ(after.stats.missing, before.stats.missing);
    EXPECT_EQ(after.stats.download, before.stats.download);
    EXPECT_FALSE(after.disabled);
    server.clear_faults();
  }
  // And the add-on works on as before.
  session.update_one(a);
  session.wait_for_jobs();
  EXPECT_EQ(read_file(local("a.bin")), "new");
}

// Files waiting for their second attempt are still to fetch, not failed.
TEST_F(Cancel, FilesPausedBeforeTheirRetryAreLeftNotFailed) {
  RepoBuilder r = repo();
  for (int i = 0; i < 10; ++i) r.file(key(i), "x");
  r.config("version", "2.0").publish();
  AddonPtr a = addon();
  for (int i = 0; i < 10; ++i) server.set_fault(key(i), Fault::Status(404));
  session.update_one(a);
  // The four lists, then the first attempts of the eight files under way with four slots
  // (a file waiting for its retry holds no slot). Their answers are in once no download
  // runs: they wait for their retry, and the last two for a file to end.
  ASSERT_TRUE(wait_until([&] { return server.stats().requests.size() >= 4 + 8 && session.downloads_running() == 0; }));
  session.cancel(a);
  session.wait_for_jobs();
  EXPECT_TRUE(HasStatus(*a, {StatusCode::Cancelled, "Update cancelled: 10 files left", ""}));
  EXPECT_TRUE(a->failed_files().first.empty());
  int attempts = 0;
  for (int i = 0; i < 10; ++i) {
    EXPECT_LE(requests_for(key(i)), 1) << "no second attempt after the cancel";
    attempts += requests_for(key(i));
  }
  EXPECT_EQ(attempts, 8) << "no file started after the cancel";
}

// Closing the window ends the session the same way: the downloads under way go with their
// temporary files before the session is over.
TEST_F(Cancel, TheSessionsEndRemovesTheTemporaryFilesOfRunningDownloads) {
  RepoBuilder r = repo();
  for (int i = 0; i < 8; ++i) r.file(key(i), std::string(50 * 1024, 's'));
  r.config("version", "2.0").publish();
  AddonPtr a = addon();
  const std::string config_before = read_file(a->file.local);
  for (int i = 0; i < 8; ++i) server.set_fault(key(i), Fault::Slow(1024, 100ms));
  session.update_one(a);
  // Bodies have begun: their temporary files are there.
  ASSERT_TRUE(wait_until([&] { return files_in(local("")).size() > 1; }));
  session.stop();
  EXPECT_EQ(files_in(local("")), std::vector<std::string>{local_config_name});
  EXPECT_EQ(read_file(a->file.local), config_before);
}

// A retry's pause and a running transfer end on their transfer thread while the user's
// cancel may be running their wake-up callback on the window's thread; ending one then
// waits for its callback to return, and that wait must always end. Many rounds of that
// race, on two threads that take turns.
TEST(CancelCallbacks, EndingOneWhileTheCancelRunsItNeverHangs) {
  constexpr int rounds = 10000;
  struct Race {
    std::stop_source sources[2];  // two, so that one is renewed while the other is in use
    std::atomic<int> registered{-1}, ended{-1};
    std::promise<void> over;
  };
  // Shared with both threads, which outlive a failed test that stops waiting for them.
  auto race = std::make_shared<Race>();
  std::future<void> over = race->over.get_future();
  std::thread([race] {
    for (int i = 0; i < rounds; ++i) {
      const std::stop_source& source = race->sources[i % 2];
      {
        std::stop_callback wake(source.get_token(), [] { std::this_thread::yield(); });
        race->registered = i;
        while (!source.stop_requested()) std::this_thread::yield();
      }  // ended here, perhaps while the cancel still runs it
      race->ended = i;
    }
  }).detach();
  std::thread([race] {
    for (int i = 0; i < rounds; ++i) {
      while (race->registered != i) std::this_thread::yield();
      race->sources[i % 2].request_stop();
      while (race->ended != i) std::this_thread::yield();
      race->sources[i % 2] = std::stop_source();
    }
    race->over.set_value();
  }).detach();
  // A correctness bound: the rounds take a few seconds under wine.
  EXPECT_EQ(over.wait_for(60s), std::future_status::ready) << "a callback's end waited forever";
}

TEST_F(Cancel, NothingHappensWithoutAJob) {
  repo().file("a.bin", "x").publish();
  AddonPtr a = addon();
  session.cancel(a);
  EXPECT_EQ(log.text().find("User action: Cancel"), std::string::npos);
  // A cancel that came to nothing does not reach the next job.
  session.update_one(a);
  session.wait_for_jobs();
  EXPECT_EQ(read_file(local("a.bin")), "x");
}

}  // namespace
