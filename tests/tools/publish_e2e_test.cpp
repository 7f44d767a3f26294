// From the developer's folder to the pilot's: updater-repo publishes an add-on, a real web
// server serves it, and the engine checks and updates an installed copy from it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "addon_fixture.h"
#include "support/check_aids.h"
#include "support/child_process.h"
#include "addons/addon.h"
#include "session/session.h"
#include "nginx_server.h"
#include "support/xplane_fixture.h"

namespace fs = std::filesystem;

namespace {

const std::string tool = UPDATER_REPO_PATH;

// Every file below `folder` with its content, but the add-on's own configuration, what the
// updater keeps only to check faster, and its undo folder.
std::map<std::string, std::string> files_below(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (auto e = fs::recursive_directory_iterator(folder); e != fs::recursive_directory_iterator(); ++e) {
    const std::string key = e->path().lexically_relative(folder).generic_string();
    if (key == undo_folder_name) e.disable_recursion_pending();
    if (e->is_regular_file() && key != local_config_name && !is_check_aid(key))
      out[key] = read_file(e->path().string());
  }
  return out;
}

void publish(const TempDir& dev, const std::string& url, const std::string& version, bool previous) {
  std::vector<std::string> args = {tool,      "build",  dev.path("src"), dev.path("repo"), "--name", "Fixture",
                                   "--version", version, "--module",      url};
  if (previous) args.insert(args.end(), {"--previous", dev.path("repo")});
  const RunResult r = run_program(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Checks and updates the add-on as a fresh session of the updater would.
AddonView update(Session& session, const std::string& folder) {
  auto [addon, error] = NewAddon(session.services(), folder, Aircraft);
  EXPECT_FALSE(error) << error.text();
  if (error) return {};
  addon->check_for_updates(true);
  return addon->view();
}

AddonView check(Session& session, const std::string& folder) {
  auto [addon, error] = NewAddon(session.services(), folder, Aircraft);
  if (error) return {};
  addon->check_for_updates(false);
  return addon->view();
}

struct Server {
  const char* name;
  // Starts serving `repo`; the returned object keeps the server alive, `url` gets its address.
  std::function<std::shared_ptr<void>(const TempDir& dev, std::string& url)> start;
};

const Server servers[] = {
    {"nginx",
     [](const TempDir& dev, std::string& url) {
       auto nginx = std::make_shared<NginxServer>(dev.path("repo"));
       url = nginx->url();
       EXPECT_NE(url, "") << nginx->error_log();
       return std::shared_ptr<void>(nginx);
     }},
    {"updater-repo serve",
     [](const TempDir& dev, std::string& url) {
       auto serve = std::make_shared<ChildProcess>(
           std::vector<std::string>{tool, "serve", dev.path("repo"), "--port", "0"}, dev.path("serve.err"));
       const std::string line = serve->read_line();
       url = line.substr(std::min(line.size(), line.find(" at ") + 4));
       EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << line;
       return std::shared_ptr<void>(serve);
     }},
};

TEST(PublishEndToEnd, InstalledCopyFollowsEachPublishedVersion) {
  for (const Server& server : servers) {
    SCOPED_TRACE(server.name);
    XPlaneFixture xp;
    Session session(xp.root());
    ASSERT_FALSE(session.set_download_limit(4));
    TempDir dev;
    write_fixture(dev, "src");
    dev.mkdir("repo");
    std::string url;
    const auto running = server.start(dev, url);
    ASSERT_NE(url, "");
    publish(dev, url, "1", false);

    // The pilot's copy: only the configuration, pointing at the served repository.
    const std::string addon =
        xp.addon("Aircraft/Fixture", {{"name", "Fixture"}, {"module", url}, {"zone", "custom"}, {"version", "0"}});
    AddonView v = update(session, addon);
    EXPECT_EQ(v.status.txt, "All files successfully updated or repaired") << v.status.err;
    EXPECT_EQ(files_below(addon), fixture_files());
    EXPECT_EQ(v.version, "1");
    EXPECT_EQ(check(session, addon).status.txt, "All files are up to date");

    // Version 2 drops a folder tree and a file, changes one and adds one.
    fs::remove_all(dev.path("src/a"));
    fs::remove(dev.path("src/readme.txt"));
    dev.write("src/empty.txt", "not empty any more");
    dev.write("src/new folder/n\xC3\xBC.txt", "new");
    publish(dev, url, "2", true);
    auto expected = fixture_files();
    expected.erase("a/b/c/deep.txt");
    expected.erase("readme.txt");
    expected["empty.txt"] = "not empty any more";
    expected["new folder/n\xC3\xBC.txt"] = "new";

    v = update(session, addon);
    EXPECT_EQ(v.status.txt, "All files successfully updated or repaired") << v.status.err;
    EXPECT_EQ(files_below(addon), expected);
    EXPECT_FALSE(fs::exists(addon + "/a")) << "emptied folders go too";
    EXPECT_EQ(v.version, "2");
    EXPECT_EQ(check(session, addon).status.txt, "All files are up to date");
  }
}

}  // namespace
