#include "addons/discovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <unordered_set>

#include "addons/name_fold.h"
#include "session/session.h"
#include "support/xplane_fixture.h"

namespace {

namespace fs = std::filesystem;

// Discovery changes the working directory; each test gets a fresh X-Plane folder and
// session, and leaves the working directory as it found it.
class Discovery : public ::testing::Test {
 protected:
  Discovery() : cwd_(fs::current_path()) { log.set_verbose(true); }
  ~Discovery() override { fs::current_path(cwd_); }

  // Base paths of a list, relative to the X-Plane root where they lie below it.
  std::vector<std::string> paths(const AddonListPtr& list) const {
    std::vector<std::string> out;
    for (const AddonPtr& a : *list) {
      const std::string& p = a->base_path;
      out.push_back(p.rfind(xp.root() + "/", 0) == 0 ? p.substr(xp.root().size() + 1) : p);
    }
    return out;
  }
  std::vector<std::string> names(const AddonListPtr& list) const {
    std::vector<std::string> out;
    for (const AddonPtr& a : *list) out.push_back(a->view().name);
    return out;
  }

  XPlaneFixture xp;
  LogCapture log;
  Session session{xp.root()};

 private:
  fs::path cwd_;
};

using Paths = std::vector<std::string>;

TEST_F(Discovery, DepthsPerRoot) {
  xp.addon("Aircraft/Airliners/Heavy/Model", "Deep3");
  xp.addon("Aircraft/1/2/3/4/5/6/7/8/9/10", "Level10");
  xp.addon("Aircraft/a/2/3/4/5/6/7/8/9/10/11", "Level11");
  xp.addon("Custom Scenery/Pack", "Pack");
  xp.addon("Custom Scenery/Group/Inner", "TooDeep");
  xp.addon("Resources/plugins/Tool", "Tool");
  xp.addon("Resources/plugins/Set/Inner", "TooDeepPlugin");
  session.build_addons_list();
  EXPECT_EQ(paths(session.list_addons()), (Paths{"Aircraft/1/2/3/4/5/6/7/8/9/10", "Aircraft/Airliners/Heavy/Model",
                                         "Custom Scenery/Pack", "Resources/plugins/Tool"}));
  const std::string text = log.text();
  EXPECT_NE(text.find("Base directory for build_addons_list() " + xp.root() + "\n"), std::string::npos);
  EXPECT_NE(text.find("scan_dir depth 11 : " + xp.root() + "/Aircraft\n"), std::string::npos);
  EXPECT_NE(text.find("scan_dir depth 2 : " + xp.root() + "/Custom Scenery\n"), std::string::npos);
  EXPECT_NE(text.find("scan_dir depth 1 : " + xp.root() + "/Aircraft/a/2/3/4/5/6/7/8/9/10\n"), std::string::npos);
  EXPECT_NE(text.find("Found addon at " + xp.root() + "/Custom Scenery/Pack\n"), std::string::npos);
  EXPECT_EQ(fs::current_path(), fs::path(xp.root()));
}

TEST_F(Discovery, MarkersAndAircraftFilesStopTheDescent) {
  // An aircraft file, in any case, hides the folders below it.
  xp.write("Aircraft/Plane/Model.ACF", "");
  xp.addon("Aircraft/Plane/liveries/Blue", "Livery");
  xp.write("Aircraft/Lower/model.acf", "");
  xp.addon("Aircraft/Lower/sub", "Hidden");
  // A folder with both the marker and an aircraft file is an add-on, whatever the order.
  xp.addon("Aircraft/Both", "Both");
  xp.write("Aircraft/Both/A.acf", "");
  // Add-ons never nest.
  xp.addon("Aircraft/Outer", "Outer");
  xp.addon("Aircraft/Outer/Inner", "Inner");
  // Not markers: another letter case, a folder carrying the marker's name, "acf" without a dot.
  xp.write("Aircraft/Cap/Quillmarten_updater.cfg", "name|Cap\nmodule|m\nversion|1\n");
  xp.addon("Aircraft/Named/quillmarten_updater.cfg", "UnderFolderNamedLikeMarker");
  xp.write("Aircraft/NoDot/acf", "");
  xp.addon("Aircraft/NoDot/Sub", "NoDot");
  session.build_addons_list();
  EXPECT_EQ(paths(session.list_addons()), (Paths{"Aircraft/Both", "Aircraft/Named/quillmarten_updater.cfg",
                                         "Aircraft/NoDot/Sub", "Aircraft/Outer"}));
}

TEST_F(Discovery, MarkerInTheSceneryRootHidesEveryPack) {
  xp.write("Custom Scenery/quillmarten_updater.cfg", "name|All\nmodule|m\nversion|1\n");
  xp.addon("Custom Scenery/Pack", "Pack");
  session.build_addons_list();
  EXPECT_EQ(paths(session.list_addons()), (Paths{"Custom Scenery"}));
  EXPECT_EQ(session.list_addons()->front()->genre, Scenery);
}

TEST_F(Discovery, BrokenAddonIsSkippedWithItsSubFolders) {
  xp.write("Aircraft/Broken/quillmarten_updater.cfg", "name|B\nmodule|m\n");
  xp.addon("Aircraft/Broken/Inner", "Inner");
  xp.addon("Aircraft/Good", "Good");
  session.build_addons_list();
  EXPECT_EQ(paths(session.list_addons()), (Paths{"Aircraft/Good"}));
  EXPECT_NE(log.text().find("Addon skipped at " + xp.root() + "/Aircraft/Broken\n"), std::string::npos);
}

TEST_F(Discovery, SymlinksAreFollowedToTheirTarget) {
  TempDir other;  // another disk, as far as the simulator knows
  other.write("Pack/quillmarten_updater.cfg", "name|Linked\nmodule|m\nversion|1\n");
  xp.symlink(other.path("Pack"), "Custom Scenery/Linked");
  xp.symlink(xp.path("nowhere"), "Custom Scenery/Dangling");
  xp.symlink("Self", "Custom Scenery/Self");
  xp.symlink(other.path("Pack/quillmarten_updater.cfg"), "Custom Scenery/FileLink");
  // A pack linked twice is one add-on.
  xp.symlink(other.path("Pack"), "Custom Scenery/Linked again");
  // A loop back to a folder already walked.
  xp.mkdir("Aircraft/Loop");
  xp.symlink("..", "Aircraft/Loop/up");
  xp.addon("Aircraft/Real", "Real");
  session.build_addons_list();
  const std::string resolved = fs::canonical(other.path("Pack")).string();
  const Paths found = paths(session.list_addons());
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.back(), resolved);
  EXPECT_EQ(std::count(found.begin(), found.end(), resolved), 1);
  EXPECT_NE(log.text().find("Symlink src " + xp.root() + "/Custom Scenery/Linked\n"), std::string::npos);
  EXPECT_NE(log.text().find("Symlink dst " + resolved + "\n"), std::string::npos);
  // The loop leads back to Aircraft, which is not walked again: Real is reached once.
  EXPECT_EQ(std::count(found.begin(), found.end(), "Aircraft/Real"), 1);
  EXPECT_EQ(log.text().find("Addon already listed at"), std::string::npos);
}

// Folders that link back to their own folder make a tree that grows threefold at every
// level; each folder is walked once, and what is found and its order stay the same.
TEST_F(Discovery, LinkLoopsWalkEachFolderOnce) {
  for (const char* link : {"Aircraft/l1", "Aircraft/l2", "Aircraft/l3", "Aircraft/B/back"})
    xp.symlink(std::string(link).ends_with("back") ? ".." : ".", link);
  xp.addon("Aircraft/A", "A");
  xp.addon("Aircraft/B/C", "C");
  xp.addon("Aircraft/m", "M");
  session.build_addons_list();
  EXPECT_EQ(paths(session.list_addons()), (Paths{"Aircraft/A", "Aircraft/B/C", "Aircraft/m"}));
  // Aircraft, A, B, B/C, m, and the two other roots.
  const std::string text = log.text();
  std::size_t walks = 0;
  for (std::size_t at = text.find("scan_dir depth "); at != std::string::npos; at = text.find("scan_dir depth ", at + 1))
    ++walks;
  EXPECT_EQ(walks, 7u) << text;
}

// A folder first reached through a link deep down, with little depth left, is walked
// again when its own place, with more depth left, comes: nothing below it is lost.
TEST_F(Discovery, AFolderReachedAgainWithMoreDepthIsWalkedAgain) {
  xp.addon("Aircraft/x/y", "Y");
  xp.symlink(xp.path("Aircraft/x"), "Aircraft/a/2/3/4/5/6/7/8/9/to-x");
  session.build_addons_list();
  EXPECT_EQ(paths(session.list_addons()), (Paths{"Aircraft/x/y"}));
  EXPECT_NE(log.text().find("scan_dir depth 1 : " + xp.path("Aircraft/x") + "\n"), std::string::npos);
}

// A configuration file that cannot be one (a pipe, or larger than 1 MiB) is refused with
// the reason: the add-on is skipped and the search goes on.
TEST_F(Discovery, ConfigurationThatIsNoSmallFileSkipsTheAddon) {
  xp.mkdir("Aircraft/Piped");
  const std::string piped = xp.path("Aircraft/Piped/quillmarten_updater.cfg");
  ASSERT_EQ(::mkfifo(piped.c_str(), 0600), 0);
  // A writer holds the pipe open: a read of it would wait for more.
  const int writer = ::open(piped.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  const std::string huge = xp.write("Aircraft/Huge/quillmarten_updater.cfg",
                                    config_text({{"name", "Huge"}, {"module", "m"}, {"version", "1"}}) +
                                        std::string(1 << 20, '#'));
  xp.addon("Aircraft/Beta", "Beta");
  const std::string beta = xp.path("Aircraft/Beta/quillmarten_updater_beta.cfg");
  ASSERT_EQ(::mkfifo(beta.c_str(), 0600), 0);
  xp.addon("Aircraft/Good", "Good");

  session.build_addons_list();
  ::close(writer);

  EXPECT_EQ(paths(session.list_addons()), (Paths{"Aircraft/Good"}));
  const std::string text = log.text();
  for (const std::string& line : {"Error reading " + piped + " " + piped + " is not a regular file",
                                  "Error reading " + huge + " " + huge + " is larger than 1 MiB",
                                  "Error reading " + beta + " " + beta + " is not a regular file"})
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line;
  for (const char* folder : {"Piped", "Huge", "Beta"})
    EXPECT_NE(text.find("Addon skipped at " + xp.path("Aircraft/") + folder + "\n"), std::string::npos) << folder;
}

// Discovery takes an add-on's optional files from its folder's listing: those listed are
// read, and a folder without them has none.
TEST_F(Discovery, OptionalFilesInTheListingAreRead) {
  xp.addon("Aircraft/Plain", "Plain");
  xp.addon("Aircraft/Extras", "Extras");
  xp.write("Aircraft/Extras/quillmarten_updater_beta.cfg", config_text({{"module", "beta-module"}}));
  xp.write("Aircraft/Extras/quillmarten_updater_ignore.txt", "skip/me.txt\n");

  session.build_addons_list();

  const AddonListPtr list = session.list_filtered();
  ASSERT_EQ(names(list), (Paths{"Extras", "Plain"}));
  const Addon& extras = *(*list)[0];
  const Addon& plain = *(*list)[1];
  EXPECT_TRUE(extras.view().beta_installed);
  EXPECT_EQ(extras.ignore, (KeySet{"skip/me.txt"}));
  EXPECT_FALSE(plain.view().beta_installed);
  EXPECT_TRUE(plain.ignore.empty());
}

TEST_F(Discovery, UnreadableFoldersAreLoggedAndSkipped) {
  fs::remove_all(xp.path("Resources/plugins"));
  xp.addon("Aircraft/A", "A");
  xp.addon("Aircraft/Locked/B", "B");
  const bool root = ::geteuid() == 0;  // permissions do not stop root
  if (!root) ::chmod(xp.path("Aircraft/Locked").c_str(), 0);
  session.build_addons_list();
  EXPECT_EQ(paths(session.list_addons()), root ? (Paths{"Aircraft/A", "Aircraft/Locked/B"}) : (Paths{"Aircraft/A"}));
  const std::string text = log.text();
  EXPECT_NE(text.find("Working directory " + xp.root() + "\n"), std::string::npos);
  EXPECT_NE(text.find("Error reading " + xp.root() + "/Resources/plugins open " + xp.root() +
                      "/Resources/plugins: No such file or directory\n"),
            std::string::npos)
      << text;
  if (!root) {
    EXPECT_NE(text.find("Error reading " + xp.root() + "/Aircraft/Locked open "), std::string::npos);
  }
}

TEST_F(Discovery, FilteredListSortsByNameWhateverTheCase) {
  xp.addon("Aircraft/6", "KSEA Seattle");
  xp.addon("Aircraft/7", "King Air");
  xp.addon("Aircraft/1", "beta");
  xp.addon("Aircraft/2", "Same");
  xp.addon("Aircraft/3", "Zulu");
  xp.addon("Aircraft/4", "Ab");
  xp.addon("Aircraft/5", "A");
  xp.addon("Custom Scenery/1", "Same");
  xp.addon("Resources/plugins/1", "alpha");
  xp.addon("Resources/plugins/2", "Same");
  session.build_addons_list();
  // Upper and lower case alike.
  EXPECT_EQ(names(session.list_filtered()),
            (Paths{"A", "Ab", "alpha", "beta", "King Air", "KSEA Seattle", "Same", "Same", "Same", "Zulu"}));
  // Equal names keep discovery order: aircraft, then scenery, then plugin.
  EXPECT_EQ(paths(session.list_filtered())[6], "Aircraft/2");
  EXPECT_EQ(paths(session.list_filtered())[7], "Custom Scenery/1");
  EXPECT_EQ(paths(session.list_filtered())[8], "Resources/plugins/2");
}

TEST(FoldName, LowerCaseWithoutAccentsAndOtherCharactersAsTheyAre) {
  const std::pair<const char*, const char*> cases[] = {
      {"King Air C90", "king air c90"}, {"Zürich", "zurich"},   {"ÉCOLE", "ecole"},     {"Straße", "strasse"},
      {"Łódź", "lodz"},                 {"Æsir Œuvre", "aesir oeuvre"}, {"東京 Tokyo", "東京 tokyo"},
      // A cut-off character is kept as it is, never read past the end.
      {"Zu\xC3", "zu\xC3"},
  };
  for (const auto& [name, folded] : cases) EXPECT_EQ(fold_name(name), folded) << name;
}

TEST_F(Discovery, KindFilters) {
  xp.addon("Aircraft/A", "a");
  xp.addon("Custom Scenery/S", "s");
  xp.addon("Resources/plugins/P", "p");
  session.build_addons_list();
  struct Case {
    bool aircraft, sceneries, plugins;
    Paths shown;
  };
  const Case cases[] = {
      {true, true, true, {"a", "p", "s"}}, {true, false, false, {"a"}}, {false, true, false, {"s"}},
      {false, false, true, {"p"}},         {false, true, true, {"p", "s"}}, {false, false, false, {}},
  };
  const AddonListPtr all = session.list_addons();
  for (const Case& c : cases) {
    session.set_filter({.aircraft = c.aircraft, .sceneries = c.sceneries, .plugins = c.plugins, .name = {}});
    EXPECT_EQ(names(session.list_filtered()), c.shown);
    EXPECT_EQ(session.list_addons(), all);  // the full list is not rebuilt by a filter
  }
}

TEST_F(Discovery, NameSearchWithinTheKindsShown) {
  xp.addon("Aircraft/A", "Boeing 737");
  xp.addon("Aircraft/B", "Airbus A320");
  xp.addon("Custom Scenery/S", "EDDM Munich Airport");
  xp.addon("Custom Scenery/U", "Zürich ÄRZTE");
  xp.addon("Resources/plugins/P", "Airport Tools");
  session.build_addons_list();
  struct Case {
    const char* name;
    bool sceneries;
    Paths shown;
  };
  const Case cases[] = {
      {"", true, {"Airbus A320", "Airport Tools", "Boeing 737", "EDDM Munich Airport", "Zürich ÄRZTE"}},
      {"air", true, {"Airbus A320", "Airport Tools", "EDDM Munich Airport"}},
      {"AIRPORT", true, {"Airport Tools", "EDDM Munich Airport"}},
      {"airport", false, {"Airport Tools"}},
      {"t To", true, {"Airport Tools"}},
      {"737 ", true, {}},
      // Accents and case fold for Latin letters; other characters match as they are.
      {"zürich", true, {"Zürich ÄRZTE"}},
      {"zur", true, {"Zürich ÄRZTE"}},
      {"ZUR", true, {"Zürich ÄRZTE"}},
      {"arzte", true, {"Zürich ÄRZTE"}},
      {"ÄRZTE", true, {"Zürich ÄRZTE"}},
      {"ärzte", true, {"Zürich ÄRZTE"}},
      {"ü", true, {"Airbus A320", "EDDM Munich Airport", "Zürich ÄRZTE"}},
      {"ärzte!", true, {}},
  };
  for (const Case& c : cases) {
    session.set_filter({.aircraft = true, .sceneries = c.sceneries, .plugins = true, .name = c.name});
    EXPECT_EQ(names(session.list_filtered()), c.shown) << c.name;
  }
}

TEST_F(Discovery, ListsArePublishedWhole) {
  for (int i = 0; i < 20; ++i) xp.addon("Aircraft/A" + std::to_string(i), "A" + std::to_string(i));
  session.build_addons_list();
  const AddonListPtr held = session.list_filtered();
  std::atomic<bool> stop{false};
  std::atomic<int> partial{0};
  std::thread reader([&] {
    while (!stop) {
      const AddonListPtr l = session.list_filtered();
      if (l->size() != 20) ++partial;
      for (const AddonPtr& a : *l) (void)a->view();
    }
  });
  for (int i = 0; i < 5; ++i) session.build_addons_list();
  stop = true;
  reader.join();
  EXPECT_EQ(partial, 0);
  // A rescan makes new records; a holder of the old list keeps valid ones.
  EXPECT_NE(session.list_filtered()->front(), held->front());
  EXPECT_EQ(held->front()->view().name, "A0");
}

}  // namespace
