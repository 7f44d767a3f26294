#pragma once
// An add-on folder and its repository served on 127.0.0.1, for the engine tests, and a
// JobEvents that records what the engine told the window.
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "addons/addon.h"
#include "session/session.h"
#include "support/repo_builder.h"
#include "support/repo_server.h"
#include "support/temp_dir.h"

class RecordingEvents : public JobEvents {
 public:
  void jobs_changed(int n_busy, bool busy) override;
  void downloads_changed(int n_down) override;
  void addon_job_done() override;

  struct Seen {
    std::vector<std::pair<int, bool>> jobs;
    int addon_job_done = 0;
  };
  Seen seen() const;

 private:
  mutable std::mutex m_;
  Seen seen_;
};

class EngineTest : public ::testing::Test {
  // Public: tables of cases arrange the fixture from outside it.
 public:
  EngineTest();
  // Waits for every job, then checks that the counters came back to zero.
  void TearDown() override;

  // A repository below "repo/<sub>" served at server.url() + sub, version "1.0".
  RepoBuilder repo(const std::string& sub = "", const std::string& name = "Plane");
  // An add-on folder "addons/<folder>" whose local configuration points at the repository
  // of repo(sub) with version "1.0"; `extra` lines are added to its configuration.
  AddonPtr addon(addon_type genre = Aircraft, const std::string& sub = "", const std::string& folder = "Plane",
                 std::initializer_list<std::pair<std::string, std::string>> extra = {});
  std::string module(const std::string& sub = "") const { return server.url() + sub; }
  // The add-on's folder and a file in it.
  std::string local(const std::string& rel, const std::string& folder = "Plane") const;
  // How many times the server was asked for a path.
  int requests_for(const std::string& path) const;

  TempDir tmp;
  LogCapture log;
  RepoServer server{tmp.path("repo")};
  // A session of the test's own; its root is the temporary folder, which holds no X-Plane.
  Session session{tmp.path()};
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
};

// The three parts of a status, compared in one go.
struct StatusIs {
  StatusCode code;
  std::string txt, err;
};
::testing::AssertionResult HasStatus(const Addon& a, const StatusIs& want);

// Whether `pred` came true within `limit`, looked at every 10 ms: the tests wait on the
// state they need, never on a guess of how long it takes.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The keys the add-on's last check planned to fetch; none when it left no plan.
std::set<std::string> planned_keys(const Addon& a);
