#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "session/session.h"
#include "support/check_aids.h"
#include "support/engine_fixture.h"

namespace {

namespace fs = std::filesystem;

using Update = EngineTest;

const StatusIs updated{StatusCode::Updated, "All files successfully updated or repaired", ""};
const StatusIs failed{StatusCode::UpdateErrors, "Errors while downloading files, check log",
                      "Look into <X-Plane>/quillmarten_updater_log.txt for more details about errors. Your addon amy "
                      "be unusable until fully upgraded."};

// Idle after an update; what failed stays counted as still to fetch.
struct Left {
  std::int64_t missing = 0, changed = 0, download = 0;
};
void expect_idle_counters(const Addon& a, Left left = {}) {
  const AddonView v = a.view();
  EXPECT_FALSE(v.updating);
  EXPECT_EQ(v.stats.missing, left.missing);
  EXPECT_EQ(v.stats.changed, left.changed);
  EXPECT_EQ(v.stats.total, 0);
  EXPECT_EQ(v.stats.download, left.download);
  EXPECT_EQ(v.stats.errors, 0);
  EXPECT_EQ(v.stats.update_files, 0);
  EXPECT_EQ(v.stats.update_bytes, 0);
}

TEST_F(Update, FetchesWhatTheCheckLeftAndRecordsTheRepository) {
  repo().file("same.txt", "same")
      .file("sub/missing.txt", "missing")
      .file("changed.txt", "new content")
      .black("old.txt")
      .config("version", "2.0")
      .config("zone", "custom")
      .publish();
  AddonPtr a = addon(Aircraft, "", "Plane", {{"custom_key", "kept"}});
  tmp.write("addons/Plane/same.txt", "same");
  tmp.write("addons/Plane/changed.txt", "old content");
  tmp.write("addons/Plane/old.txt", "obsolete");

  a->check_for_updates(true);

  EXPECT_TRUE(HasStatus(*a, updated));
  EXPECT_EQ(read_file(local("sub/missing.txt")), "missing");
  EXPECT_EQ(read_file(local("changed.txt")), "new content");
  EXPECT_FALSE(fs::exists(local("old.txt")));
  EXPECT_EQ(requests_for("same.txt"), 0);
  EXPECT_EQ(requests_for("changed.txt"), 1);
  ConfigMap written;
  ASSERT_FALSE(ReadConfig(local(local_config_name), written));
  EXPECT_EQ(written, (ConfigMap{{"name", "Plane"}, {"module", module()}, {"version", "2.0"}, {"zone", "custom"},
                                {"disabled", "false"}, {"liveries", "true"}, {"custom_key", "kept"}}));
  EXPECT_EQ(a->view().version, "2.0");
  expect_idle_counters(*a);
  // The mark is cleared: another update request checks first and finds nothing to fetch.
  EXPECT_FALSE(a->view().checked);
  server.reset_stats();
  a->check_for_updates(true);
  EXPECT_TRUE(HasStatus(*a, updated));
  EXPECT_EQ(requests_for("quillmarten_updater.cfg"), 1);
  EXPECT_EQ(requests_for("changed.txt"), 0);
  expect_idle_counters(*a);
}

TEST_F(Update, NothingToFetchOnlyRecordsTheVersion) {
  repo().file("a.txt", "a").config("version", "1.1").publish();
  AddonPtr a = addon(Scenery);
  tmp.write("addons/Plane/a.txt", "a");
  a->check_for_updates(false);
  ASSERT_EQ(a->view().status.code, StatusCode::VersionMismatch);
  server.reset_stats();

  a->check_for_updates(true);  // takes the earlier check's lists

  EXPECT_TRUE(server.stats().requests.empty());
  EXPECT_TRUE(HasStatus(*a, updated));
  ConfigMap written;
  ASSERT_FALSE(ReadConfig(local(local_config_name), written));
  EXPECT_EQ(written.at("version"), "1.1");
  expect_idle_counters(*a);
  // The earlier check is used up: the next update request checks again, fetching nothing.
  EXPECT_FALSE(a->view().checked);
  a->check_for_updates(true);
  EXPECT_EQ(requests_for("quillmarten_updater.cfg"), 1);
  EXPECT_EQ(requests_for("a.txt"), 0);
  EXPECT_TRUE(HasStatus(*a, updated));
  expect_idle_counters(*a);
}

// A file that fails twice is left as it was, the others are fetched, the version is
// recorded anyway, and the status sends the user to the log; the add-on keeps the file
// and why it failed for its page.
TEST_F(Update, FailedFileIsRetriedOnceThenReported) {
  struct Case {
    const char* what;
    Fault fault;
    const char* reason;  // how the failed file's reason begins
  } cases[] = {
      {"not found", Fault::Status(404), "HTTP status 404"},
      {"server error", Fault::Status(500), "HTTP status 500"},
      {"cut-off body", Fault::CutAfter(10), "transfer closed"},
      {"wrong content", Fault::Content(std::string(100, 'w')), "checksum mismatch"},
      {"gzip bomb past the listed size", Fault::GzipBomb(std::size_t{1} << 30), "body larger than the listed 100 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    repo().file("bad.bin", std::string(100, 'g')).file("good.txt", "good").config("version", "2.0").publish();
    AddonPtr a = addon();
    tmp.write("addons/Plane/bad.bin", "damaged");
    fs::remove(local("good.txt"));
    server.reset_stats();
    server.set_fault("bad.bin", c.fault);

    a->check_for_updates(true);

    EXPECT_TRUE(HasStatus(*a, failed));
    const FailedFiles failures = a->failed_files();
    ASSERT_EQ(failures.first.size(), 1u);
    EXPECT_EQ(failures.first[0].path, "bad.bin");
    EXPECT_TRUE(failures.first[0].reason.starts_with(c.reason)) << failures.first[0].reason;
    EXPECT_EQ(failures.more, 0);
    EXPECT_EQ(requests_for("bad.bin"), 2);
    std::vector<std::chrono::steady_clock::time_point> attempts;
    for (const SeenRequest& r : server.stats().requests)
      if (r.path == "bad.bin") attempts.push_back(r.arrived);
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_GE(attempts[1] - attempts[0], std::chrono::seconds(1)) << "the retry waits a second";
    EXPECT_EQ(read_file(local("bad.bin")), "damaged");
    EXPECT_EQ(read_file(local("good.txt")), "good");
    EXPECT_EQ(a->view().version, "2.0");
    ConfigMap written;
    ASSERT_FALSE(ReadConfig(local(local_config_name), written));
    EXPECT_EQ(written.at("version"), "2.0");
    expect_idle_counters(*a, {.changed = 1, .download = 100});
    const std::string text = log.text();
    EXPECT_NE(text.find("Error downloading " + local("bad.bin") + " " + module() + "bad.bin"), std::string::npos);
    EXPECT_NE(text.find("Retrying bad.bin from " + module() + " to " + local("")), std::string::npos);
    server.clear_faults();
  }
}

// However many fail, the add-on keeps the first few with their reasons and counts the
// rest; the next update starts a fresh list.
TEST_F(Update, FailedFilesAreBoundedAndStartOverWithTheNextUpdate) {
  RepoBuilder r = repo();
  for (int i = 0; i < 23; ++i) r.file("f" + std::to_string(i) + ".bin", "x");
  r.config("version", "2.0").publish();
  AddonPtr a = addon();
  for (int i = 0; i < 23; ++i) server.set_fault("f" + std::to_string(i) + ".bin", Fault::Status(404));
  a->check_for_updates(true);
  FailedFiles failures = a->failed_files();
  EXPECT_EQ(failures.first.size(), FailedFiles::kept);
  EXPECT_EQ(failures.more, 3);
  for (const auto& f : failures.first) EXPECT_EQ(f.reason, "HTTP status 404") << f.path;

  server.clear_faults();
  a->check_for_updates(true);
  EXPECT_TRUE(HasStatus(*a, updated));
  failures = a->failed_files();
  EXPECT_TRUE(failures.first.empty());
  EXPECT_EQ(failures.more, 0);
}

TEST_F(Update, BlacklistRemovesOnlyWhatItMayInsideTheAddon) {
  tmp.write("outside/victim.txt", "precious");
  repo()
      .black("")
      .black("gone.txt")
      .black("empty_dir")
      .black("full_dir")
      .black("absent.txt")
      .black("through_link/victim.txt")
      .black("link_itself")
      .black("../outside/victim.txt")
      .black("ctl\x01.txt")
      .publish();
  AddonPtr a = addon();
  tmp.write("addons/Plane/gone.txt", "x");
  tmp.mkdir("addons/Plane/empty_dir");
  tmp.write("addons/Plane/full_dir/keep.txt", "x");
  tmp.write("addons/Plane/ctl\x01.txt", "x");
  fs::create_directory_symlink(tmp.path("outside"), local("through_link"));
  fs::create_directory_symlink(tmp.path("outside"), local("link_itself"));

  a->check_for_updates(true);

  EXPECT_TRUE(HasStatus(*a, updated));
  EXPECT_FALSE(fs::exists(local("gone.txt")));
  EXPECT_FALSE(fs::exists(local("empty_dir")));
  EXPECT_TRUE(fs::exists(local("full_dir/keep.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(local("link_itself"))));
  EXPECT_TRUE(fs::exists(local("ctl\x01.txt")));
  EXPECT_EQ(read_file(tmp.path("outside/victim.txt")), "precious");
  const std::string text = log.text();
  EXPECT_NE(text.find("Error removing " + local("full_dir")), std::string::npos);
  EXPECT_NE(text.find("Error removing " + local("through_link/victim.txt")), std::string::npos);
  EXPECT_EQ(text.find("absent.txt"), std::string::npos);
  EXPECT_EQ(text.find("Error removing " + local("gone.txt")), std::string::npos);
}

// A download never writes through a link that leads out of the add-on, nor makes folders
// there: the file is skipped and counted as failed. A link that stays inside, and an
// add-on folder that is itself reached through a link, download as usual.
TEST_F(Update, DownloadsNeverLeaveTheAddonThroughALink) {
  tmp.write("outside/victim.txt", "precious");
  fs::create_directories(tmp.path("elsewhere/Plane/inner"));
  fs::create_directories(tmp.path("addons"));
  fs::create_directory_symlink(tmp.path("elsewhere/Plane"), tmp.path("addons/Plane"));
  repo()
      .file("out/victim.txt", "forged")
      .file("out/sub/new.txt", "new")
      .file("in/ok.txt", "ok")
      .file("top.txt", "top")
      .publish();
  AddonPtr a = addon();
  fs::create_directory_symlink(tmp.path("outside"), local("out"));
  fs::create_directory_symlink("inner", local("in"));

  a->check_for_updates(true);

  EXPECT_TRUE(HasStatus(*a, failed));
  EXPECT_EQ(read_file(tmp.path("outside/victim.txt")), "precious");
  EXPECT_FALSE(fs::exists(tmp.path("outside/sub")));
  EXPECT_EQ(read_file(tmp.path("elsewhere/Plane/inner/ok.txt")), "ok");
  EXPECT_EQ(read_file(tmp.path("elsewhere/Plane/top.txt")), "top");
  EXPECT_EQ(requests_for("out/victim.txt"), 0);
  EXPECT_EQ(requests_for("out/sub/new.txt"), 0);
  const std::string text = log.text();
  for (const char* key : {"out/victim.txt", "out/sub/new.txt"})
    EXPECT_NE(text.find("Error downloading " + local(key) + " it lies outside the addon folder\n"), std::string::npos)
        << text;
  expect_idle_counters(*a, {.missing = 1, .changed = 1, .download = 9});
}

// With one slot the files come one after another; the window sees what the update set
// out to fetch while it runs.
TEST_F(Update, OneSlotMeansStrictlySequential) {
  RepoBuilder r = repo();
  for (int i = 0; i < 5; ++i) r.file("f" + std::to_string(i) + ".bin", std::string(200, 'a' + i));
  r.publish();
  AddonPtr a = addon();
  a->check_for_updates(false);
  ASSERT_FALSE(session.set_download_limit(1));
  server.reset_stats();
  server.set_fault(Fault::Slow(50, std::chrono::milliseconds(15)));

  std::thread job([&] { a->check_for_updates(true); });
  bool saw_progress = false;
  while (!saw_progress) {
    const AddonView v = a->view();
    if (v.updating) {
      saw_progress = true;
      EXPECT_EQ(v.stats.update_files, 5);
      EXPECT_EQ(v.stats.update_bytes, 1000);
    } else if (v.status.code == StatusCode::Updated) {
      break;
    }
    std::this_thread::yield();
  }
  job.join();

  EXPECT_TRUE(saw_progress);
  EXPECT_TRUE(HasStatus(*a, updated));
  const ServerStats s = server.stats();
  EXPECT_EQ(s.requests.size(), 5u);
  EXPECT_EQ(s.max_in_flight, 1);
  expect_idle_counters(*a);
}

// A task that ends before it fetches anything starts the next key on the same thread;
// a long run of them must neither nest ever deeper on the stack nor keep a slot.
TEST_F(Update, TasksThatEndAtOnceStartTheNextOneAfterAnother) {
  repo().file("a.txt", "a").publish();
  AddonPtr a = addon();
  a->check_for_updates(false);
  ASSERT_FALSE(session.set_download_limit(1));
  // Files that no check plans: none of them is a path inside the add-on.
  FetchPlan plan = *a->checked_plan();
  for (int i = 0; i < 200000; ++i) plan.fetch.push_back({"../out" + std::to_string(i), tmp.path("out/f" + std::to_string(i))});

  sync_wait(a->process_update(std::move(plan)));

  EXPECT_TRUE(HasStatus(*a, failed));
  EXPECT_EQ(read_file(local("a.txt")), "a");
  expect_idle_counters(*a);
  // The one slot is back: the next update gets it.
  fs::remove(local("a.txt"));
  a->check_for_updates(true);
  EXPECT_TRUE(HasStatus(*a, updated));
  EXPECT_EQ(read_file(local("a.txt")), "a");
}

// The window may close while an update pauses before its retries: the session's end
// ends the update at once, the tasks that wait handed an error, and nothing is recorded:
// the add-on's configuration stays as it was for the next update to finish the job.
TEST_F(Update, StopDuringTheRetryPauseEndsTheUpdateWithoutRecordingIt) {
  RepoBuilder r = repo();
  for (int i = 0; i < 40; ++i) r.file("f" + std::to_string(i) + ".bin", "x");
  r.publish();
  AddonPtr a = addon();
  a->check_for_updates(false);
  const std::string config_before = read_file(a->file.local);
  server.reset_stats();
  server.set_fault(Fault::Status(404));
  auto job = std::async(std::launch::async, [a] { a->check_for_updates(true); });
  // Every slot's first attempt has failed: all of them wait for their retry.
  // Every slot's first attempt has failed once they were asked and none is running.
  while (server.stats().requests.size() < 4 || session.downloads_running() > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  session.stop();
  ASSERT_EQ(job.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(read_file(a->file.local), config_before);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(local("")))
    if (!is_check_aid(e.path().filename().string())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{local_config_name});
}

// Two add-ons updating at once share the slots: never more transfers than slots.
TEST_F(Update, SlotsAreSharedBetweenAddons) {
  for (const char* sub : {"a/", "b/"}) {
    RepoBuilder r = repo(sub);
    for (int i = 0; i < 8; ++i) r.file("f" + std::to_string(i) + ".bin", std::string(300, 'x'));
    r.publish();
  }
  AddonList both{addon(Aircraft, "a/", "A"), addon(Aircraft, "b/", "B")};
  session.check_all(both);
  session.wait_for_jobs();
  server.reset_stats();
  server.set_fault(Fault::Slow(100, std::chrono::milliseconds(40)));

  session.update_all(both);
  session.wait_for_jobs();

  const ServerStats s = server.stats();
  EXPECT_EQ(s.requests.size(), 16u);
  EXPECT_LE(s.max_in_flight, 4);
  EXPECT_GE(s.max_in_flight, 2);
  for (const AddonPtr& a : both) {
    EXPECT_TRUE(HasStatus(*a, updated));
    expect_idle_counters(*a);
  }
}

// A slot that a large update could pass on to its next file goes to an update still
// waiting for its first one: a small add-on is not kept waiting until a large one is done.
TEST_F(Update, AnUpdateWaitingForItsFirstSlotGetsTheNextOne) {
  RepoBuilder big = repo("big/");
  for (int i = 0; i < 20; ++i) big.file("f" + std::to_string(i) + ".bin", std::string(100, 'b'));
  big.publish();
  repo("small/").file("s.bin", "small").publish();
  AddonPtr a = addon(Aircraft, "big/", "Big");
  AddonPtr b = addon(Aircraft, "small/", "Small");
  a->check_for_updates(false);
  b->check_for_updates(false);
  ASSERT_FALSE(session.set_download_limit(1));
  server.reset_stats();
  for (int i = 0; i < 20; ++i) server.set_fault("big/f" + std::to_string(i) + ".bin", Fault::Slow(50, std::chrono::milliseconds(50)));

  std::thread big_job([&] { a->check_for_updates(true); });
  const auto big_file = [](const SeenRequest& r) { return r.path.starts_with("big/f"); };
  for (;;) {
    const std::vector<SeenRequest> seen = server.stats().requests;
    if (std::any_of(seen.begin(), seen.end(), big_file)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  b->check_for_updates(true);
  const bool big_still_updating = a->view().updating;
  big_job.join();

  EXPECT_TRUE(HasStatus(*b, updated));
  EXPECT_TRUE(HasStatus(*a, updated));
  EXPECT_TRUE(big_still_updating);
  // The small file came between the large update's files, not after all of them.
  const std::vector<SeenRequest> seen = server.stats().requests;
  const auto small_at = std::find_if(seen.begin(), seen.end(), [](const SeenRequest& r) { return r.path == "small/s.bin"; });
  ASSERT_NE(small_at, seen.end());
  EXPECT_GT(std::count_if(small_at, seen.end(), big_file), 0);
  EXPECT_EQ(server.stats().max_in_flight, 1);
}

}  // namespace

namespace {

// What the window sees of a running update while it runs: each sample of the received
// bytes taken every few milliseconds until the update ends.
struct ReceivedSamples {
  std::vector<std::int64_t> while_updating;
  // Runs the update on its own thread and samples until it is over; `on_sample` may act
  // on the run while it goes (change the server's faults).
  static ReceivedSamples during_update(Addon& a, const std::function<void()>& on_sample = {}) {
    ReceivedSamples s;
    auto run = std::async(std::launch::async, [&a] { a.check_for_updates(true); });
    while (run.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      const AddonView v = a.view();
      if (v.updating) s.while_updating.push_back(v.received);
      if (on_sample) on_sample();
    }
    run.get();
    return s;
  }
  std::int64_t most() const {
    return while_updating.empty() ? 0 : *std::max_element(while_updating.begin(), while_updating.end());
  }
};

TEST_F(Update, ReceivedBytesRiseInsideOneSlowFile) {
  const std::string body(200 * 1024, 'b');
  repo().file("big.bin", body).config("version", "2.0").publish();
  AddonPtr a = addon();
  server.set_fault("big.bin", Fault::Slow(16 * 1024, std::chrono::milliseconds(60)));

  const ReceivedSamples s = ReceivedSamples::during_update(*a);

  EXPECT_EQ(read_file(local("big.bin")), body);
  // Seen part-way through the only file, never going back, never past the file.
  const bool inside = std::any_of(s.while_updating.begin(), s.while_updating.end(),
                                  [&](std::int64_t n) { return n > 0 && n < std::int64_t(body.size()); });
  EXPECT_TRUE(inside) << "the count moves before the file ends";
  EXPECT_TRUE(std::is_sorted(s.while_updating.begin(), s.while_updating.end()));
  EXPECT_LE(s.most(), std::int64_t(body.size()));
  EXPECT_EQ(a->view().received, 0) << "an idle add-on counts nothing";
}

TEST_F(Update, AFailedAttemptTakesItsBytesBackOut) {
  const std::string body(100 * 1024, 'r');
  repo().file("big.bin", body).config("version", "2.0").publish();
  AddonPtr a = addon();
  server.set_fault("big.bin", Fault::CutAfter(60 * 1024));
  bool retry_served = false;
  std::int64_t during_pause = -1;

  const ReceivedSamples s = ReceivedSamples::during_update(*a, [&] {
    // Once the first attempt has failed, the retry gets the whole file, slowly enough to watch.
    if (retry_served || log.text().find("Error downloading") == std::string::npos) return;
    during_pause = a->view().received;
    server.set_fault("big.bin", Fault::Slow(8 * 1024, std::chrono::milliseconds(20)));
    retry_served = true;
  });

  ASSERT_TRUE(retry_served);
  EXPECT_EQ(requests_for("big.bin"), 2);
  EXPECT_EQ(read_file(local("big.bin")), body);
  EXPECT_EQ(during_pause, 0) << "the cut attempt's bytes are no longer counted";
  // Seen past the cut during the retry; counting the cut attempt too would go past the file.
  EXPECT_GT(s.most(), std::int64_t(60 * 1024));
  EXPECT_LE(s.most(), std::int64_t(body.size())) << "the retried file is counted once";
}

// The beta repository's name, version and address end up in the local configuration;
// the beta configuration file is the user's and stays as it was.
TEST_F(Update, FromTheBetaSource) {
  repo("beta/", "Plane beta").file("a.txt", "beta build").config("version", "2.0b1").publish();
  AddonPtr a = addon();
  const std::string beta_cfg = "module|" + module("beta/") + "\n";
  tmp.write("addons/Plane/quillmarten_updater_beta.cfg", beta_cfg);
  ASSERT_FALSE(a->refresh_addon());
  ASSERT_EQ(a->base_url, module("beta/"));

  a->check_for_updates(true);

  EXPECT_TRUE(HasStatus(*a, updated));
  EXPECT_EQ(read_file(local("a.txt")), "beta build");
  ConfigMap written;
  ASSERT_FALSE(ReadConfig(local(local_config_name), written));
  EXPECT_EQ(written.at("name"), "Plane beta");
  EXPECT_EQ(written.at("module"), module("beta/"));
  EXPECT_EQ(written.at("version"), "2.0b1");
  EXPECT_EQ(read_file(local("quillmarten_updater_beta.cfg")), beta_cfg);
  EXPECT_EQ(a->base_url, module("beta/"));
}

}  // namespace
