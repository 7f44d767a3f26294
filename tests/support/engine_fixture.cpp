/*
 * Gives engine tests a session, a place for repositories and add-ons in one temporary folder, and
 * helpers to look at the outcome. A repository and an add-on made with the same `sub` name the
 * same module. The event recorder is attached when the fixture is built and detached in TearDown
 * once the jobs have ended.
 */
#include "support/engine_fixture.h"

#include <filesystem>


void RecordingEvents::jobs_changed(int n_busy, bool busy) {
  std::lock_guard g(m_);
  seen_.jobs.emplace_back(n_busy, busy);
}
void RecordingEvents::downloads_changed(int) {}
void RecordingEvents::addon_job_done() {
  std::lock_guard g(m_);
  ++seen_.addon_job_done;
}
RecordingEvents::Seen RecordingEvents::seen() const {
  // Returns a copy made under the lock, so a test can examine it while further events are
  // recorded.
  std::lock_guard g(m_);
  return seen_;
}

EngineTest::EngineTest() {
  std::filesystem::create_directories(tmp.path("repo"));
  session.set_job_events(events);
  EXPECT_FALSE(session.set_download_limit(4));
}

void EngineTest::TearDown() {
  // The jobs must end before the recorder is detached, and only then can both counts be expected
  // to be zero.
  session.wait_for_jobs();
  session.set_job_events(nullptr);
  EXPECT_EQ(session.jobs_running(), 0);
  EXPECT_EQ(session.downloads_running(), 0);
}

RepoBuilder EngineTest::repo(const std::string& sub, const std::string& name) {
  return RepoBuilder(tmp.path("repo/" + sub), name, module(sub), "1.0");
}

AddonPtr EngineTest::addon(addon_type genre, const std::string& sub, const std::string& folder,
                           std::initializer_list<std::pair<std::string, std::string>> extra) {
  const std::string dir = tmp.mkdir("addons/" + folder);
  // The folder's name doubles as the add-on's name, and the `extra` pairs follow as further
  // key|value lines.
  std::string cfg = "name|" + folder + "\nmodule|" + module(sub) + "\nversion|1.0\n";
  for (const auto& [k, v] : extra) cfg += k + "|" + v + "\n";
  tmp.write("addons/" + folder + "/" + local_config_name, cfg);
  NewAddonResult r = NewAddon(session.services(), dir, genre);
  EXPECT_FALSE(r.error) << r.error.text();
  return r.addon;
}

std::string EngineTest::local(const std::string& rel, const std::string& folder) const {
  // An empty `rel` gives the add-on's folder itself, without a slash at the end.
  return tmp.path("addons/" + folder + (rel.empty() ? "" : "/" + rel));
}

int EngineTest::requests_for(const std::string& path) const {
  int n = 0;
  for (const SeenRequest& r : server.stats().requests) n += r.path == path;
  return n;
}

::testing::AssertionResult HasStatus(const Addon& a, const StatusIs& want) {
  // One copy serves both the comparison and the message, so a failure prints the very status that
  // was compared.
  const Status s = a.view().status;
  if (s.code == want.code && s.txt == want.txt && s.err == want.err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "status is {" << status_name(s.code) << " \"" << s.txt << "\" \"" << s.err
                                       << "\"}, want {" << status_name(want.code) << " \"" << want.txt << "\" \"" << want.err
                                       << "\"}";
}

std::set<std::string> planned_keys(const Addon& a) {
  std::set<std::string> keys;
  // Without a checked plan the set is empty, just as for a plan that fetches nothing.
  if (const FetchPlan* plan = a.checked_plan())
    for (const FetchPlan::File& f : plan->fetch) keys.insert(f.key);
  return keys;
}
