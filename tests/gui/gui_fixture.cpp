/*
 * Builds a throwaway X-Plane folder for each test, makes it the current directory and opens a
 * session with its log there. Tests write add-on configurations into it as "key|value" lines and
 * then scan again, since writing alone does not change the session's list. Waiting is done by
 * running the event loop on the test's own thread.
 */
#include "gui_fixture.h"

#include <fstream>
#include <sstream>

void XPlaneFolder::SetUp() {
  ASSERT_TRUE(dir_.isValid());
  root = dir_.path().toStdString();
  for (const char* d : {"Aircraft", "Custom Scenery", "Resources/plugins", "Output/preferences"})
    fs::create_directories(fs::path(root) / d);
  old_cwd_ = fs::current_path();
  fs::current_path(root);
  session = std::make_unique<Session>(root);
  // A true result from open() means an error, so false is the success here.
  ASSERT_FALSE(session->log().open(path("quillmarten_updater_log.txt")));
  session->log().install();
  discover();
}

void XPlaneFolder::TearDown() {
  session.reset();
  // The process leaves the folder before the fixture's QTemporaryDir is destroyed, which removes
  // it.
  fs::current_path(old_cwd_);
}

void XPlaneFolder::add(const AddonFiles& a) {
  const fs::path folder = fs::path(root) / a.folder;
  fs::create_directories(folder);
  const auto write = [](const fs::path& p, const std::map<std::string, std::string>& m) {
    std::ofstream out(p);
    for (const auto& [k, v] : m) out << k << '|' << v << '\n';
  };
  write(folder / local_config_name, a.local);
  if (!a.beta.empty()) write(folder / beta_config_name, a.beta);
}

void XPlaneFolder::discover() { session->build_addons_list(); }

std::string XPlaneFolder::path(const std::string& rel) const { return (fs::path(root) / rel).string(); }

std::string XPlaneFolder::read(const std::string& rel) const {
  std::ifstream in(path(rel));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer t;
  t.start();
  // The condition is tested before the time, so one that already holds succeeds without handling
  // any event.
  while (!done()) {
    if (t.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

namespace {
AddonFiles make(const std::string& folder, const std::string& name, const std::string& version) {
  return {folder, {{"name", name}, {"module", "http://127.0.0.1:9/" + name + "/"}, {"zone", "custom"}, {"version", version}}, {}};
}
}  // namespace

AddonFiles aircraft(const std::string& name, const std::string& version) { return make("Aircraft/" + name, name, version); }
AddonFiles scenery(const std::string& name, const std::string& version) {
  return make("Custom Scenery/" + name, name, version);
}
AddonFiles plugin(const std::string& name, const std::string& version) {
  return make("Resources/plugins/" + name, name, version);
}
