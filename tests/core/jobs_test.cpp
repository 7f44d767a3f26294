#include "session/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "addons/discovery.h"
#include "support/engine_fixture.h"

namespace {

namespace fs = std::filesystem;

using Jobs = EngineTest;

using JobCounts = std::vector<std::pair<int, bool>>;

TEST_F(Jobs, SingleJobIsCountedAndReported) {
  repo().file("a.txt", "a").publish();
  AddonPtr a = addon();
  session.check_one(a);
  session.wait_for_jobs();
  const RecordingEvents::Seen seen = events->seen();
  EXPECT_EQ(seen.jobs, (JobCounts{{1, true}, {0, false}}));
  EXPECT_EQ(seen.addon_job_done, 1);
  EXPECT_EQ(a->view().stats.missing, 1);
  EXPECT_FALSE(a->claimed());
}

TEST_F(Jobs, StartersSkipAddonsSwitchedOffButRefreshesRunOnThem) {
  repo().publish();
  AddonList off{addon(Aircraft, "", "A", {{"disabled", "true"}}), addon(Aircraft, "", "B", {{"disabled", "true"}})};
  session.check_all(off);
  session.update_all(off);
  session.check_one(off[0]);
  session.update_one(off[0]);
  session.wait_for_jobs();
  EXPECT_TRUE(events->seen().jobs.empty());
  EXPECT_TRUE(server.stats().requests.empty());

  session.refresh_one(off[0]);
  session.wait_for_jobs();
  EXPECT_EQ(events->seen().jobs, (JobCounts{{1, true}, {0, false}}));
  EXPECT_EQ(events->seen().addon_job_done, 1);
  EXPECT_TRUE(HasStatus(*off[0], {StatusCode::LockedByUser, "Addon locked by user", ""}));
}

// The refreshes run one after another on the calling thread, each counted in and out.
TEST_F(Jobs, RefreshAllRunsOnTheCallingThread) {
  AddonList list{addon(Aircraft, "", "A"), addon(Aircraft, "", "B")};
  for (const AddonPtr& a : list) a->state(StatusCode::RemoteError, "stale", "");
  session.refresh_all(list);
  EXPECT_EQ(session.jobs_running(), 0);
  EXPECT_EQ(events->seen().jobs, (JobCounts{{1, true}, {0, false}, {1, true}, {0, false}}));
  for (const AddonPtr& a : list) EXPECT_EQ(a->view().status.txt, "Information from local configuration");
  session.refresh_all({});
  EXPECT_EQ(events->seen().jobs.size(), 4u);
}

// A second request for an add-on that a job holds is not started, not counted, and the
// switches are refused meanwhile.
TEST_F(Jobs, OneJobPerAddon) {
  repo().file("slow.bin", std::string(400, 's')).publish();
  AddonPtr a = addon();
  server.set_fault("slow.bin", Fault::Slow(50, std::chrono::milliseconds(50)));

  session.update_one(a);
  EXPECT_TRUE(a->claimed());
  session.update_one(a);
  session.check_all({a});
  session.refresh_all({a});
  EXPECT_FALSE(AddonClaim(*a).held());
  session.wait_for_jobs();

  EXPECT_EQ(requests_for("slow.bin"), 1);
  EXPECT_EQ(requests_for("quillmarten_updater.cfg"), 1);
  EXPECT_EQ(events->seen().jobs, (JobCounts{{1, true}, {0, false}}));
  EXPECT_NE(log.text().find("Skipping busy addon " + local("")), std::string::npos);
  EXPECT_TRUE(AddonClaim(*a).held());
}

// Every job starts at once: add-ons whose repositories answer slowly hold up no other
// add-on's check, and every job counts as running from the start. Five slow ones and the
// fast one stay within the connections one host gets at once.
TEST_F(Jobs, SlowRepositoriesHoldUpNoOtherJob) {
  repo("slow/").file("a.txt", "a").publish();
  repo("fast/").file("a.txt", "a").publish();
  // About 80 bytes, 10 every half second: each slow check takes seconds.
  server.set_fault("slow/quillmarten_updater.cfg", Fault::Slow(10, std::chrono::milliseconds(500)));
  AddonList slow;
  for (int i = 0; i < 5; ++i) slow.push_back(addon(Aircraft, "slow/", "S" + std::to_string(i)));
  const AddonPtr fast = addon(Aircraft, "fast/", "Fast");
  AddonList all = slow;
  all.push_back(fast);

  session.check_all(all);
  EXPECT_EQ(session.jobs_running(), 6);
  // A ceiling only a hang reaches: the slow checks themselves take seconds.
  for (int i = 0; i < 3000 && (fast->claimed() || fast->view().stats.missing != 1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fast->view().stats.missing, 1) << "the fast add-on's check has ended";
  for (const AddonPtr& a : slow) EXPECT_TRUE(a->claimed()) << "while the slow ones still run";
  session.wait_for_jobs();

  EXPECT_EQ(requests_for("slow/quillmarten_updater.cfg"), 5);
  EXPECT_EQ(events->seen().addon_job_done, 0);
  for (const AddonPtr& a : slow) EXPECT_EQ(a->view().stats.missing, 1);
}

// "Check all" of many add-ons of one developer opens no more connections to its server at
// once than the download limit or six, whichever is more; the rest wait their turn.
TEST_F(Jobs, CheckAllKeepsToTheConnectionsOneHostGets) {
  repo().file("a.txt", "a").publish();
  server.set_fault("quillmarten_updater.cfg", Fault::Slow(20, std::chrono::milliseconds(20)));
  AddonList many;
  for (int i = 0; i < 20; ++i) many.push_back(addon(Aircraft, "", "A" + std::to_string(i)));
  session.check_all(many);
  session.wait_for_jobs();
  for (const AddonPtr& a : many) EXPECT_EQ(a->view().stats.missing, 1);
  EXPECT_GE(server.stats().max_in_flight, 2) << "the checks ran side by side";
  EXPECT_LE(server.stats().max_in_flight, 6);
  EXPECT_LE(server.stats().connections, 6);
}

// What the window reads of an add-on while its job runs (the row, the page, the record in
// a verbose log line) never races the job's writes: ThreadSanitizer watches this one.
TEST_F(Jobs, TheAddonIsReadWhileItsJobsRunWithVerboseLogging) {
  log.set_verbose(true);
  repo().file("a.txt", "a").file("b/c.txt", "c").publish();
  server.set_fault("quillmarten_updater_whitelist.txt", Fault::Slow(8, std::chrono::milliseconds(5)));
  AddonPtr a = addon();
  for (const bool update : {false, true}) {
    if (update)
      session.update_one(a);
    else
      session.check_one(a);
    std::size_t reads = 0;
    do {
      const AddonView v = a->view();
      LogDebug("one_enable\t.OnChanged", *a);
      reads += v.name.size() + (v.status.txt.empty() ? 0 : 1) + a->files_remaining() + a->failed_files().first.size();
    } while (session.jobs_running() > 0);
    session.wait_for_jobs();
    EXPECT_GT(reads, 0u);
  }
  EXPECT_EQ(a->view().status.txt, "All files successfully updated or repaired");
  EXPECT_NE(log.text().find("one_enable\t.OnChanged {0 "), std::string::npos);
}

// The remaining count sums the files still to fetch of the shown add-ons whose update runs.
TEST_F(Jobs, RemainingDownloadsCountsUpdatingAddonsOfTheShownList) {
  const std::string root = tmp.mkdir("xp");
  for (const char* d : {"Aircraft", "Custom Scenery", "Resources/plugins", "Output/preferences"})
    fs::create_directories(root + "/" + d);
  for (const char* name : {"A", "B"})
    tmp.write(std::string("xp/Aircraft/") + name + "/" + local_config_name,
              std::string("name|") + name + "\nmodule|" + module() + "\nversion|1.0\n");
  const fs::path cwd = fs::current_path();
  Session xp(root);
  xp.set_job_events(events);
  xp.build_addons_list();
  fs::current_path(cwd);
  AddonListPtr shown = xp.list_filtered();
  ASSERT_EQ(shown->size(), 2u);
  (*shown)[0]->change_state([](AddonState& s) {
    s.updating = true;
    s.stats.total = 7;
  });
  (*shown)[1]->change_state([](AddonState& s) { s.stats.total = 100; });  // checked, not updating
  EXPECT_EQ(xp.remaining_downloads(), 7);
}

}  // namespace
