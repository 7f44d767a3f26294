// The root search and the rules it depends on, against real folders.
#include "app/root_search.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/xplane_fixture.h"

namespace fs = std::filesystem;

namespace {

// A scratch folder; the working directory is put back after every test, since the root
// search moves it.
class StartupFolders : public ::testing::Test {
 protected:
  void TearDown() override { fs::current_path(saved_cwd_); }

  // Canonical because the working directory is reported with links resolved: with a temporary
  // folder behind a link, comparing the two would fail.
  fs::path folder(const std::string& rel) { return fs::canonical(tmp_.mkdir(rel)); }
  void file(const std::string& rel) { tmp_.write(rel, "x"); }

  // Read while the fixture is built, before a test can move the working directory. TearDown runs
  // before the members are destroyed, so the process has left the scratch folder by the time tmp_
  // goes.
  fs::path saved_cwd_ = fs::current_path();
  TempDir tmp_;
  // Must stay below tmp_: members are initialised in the order they are declared.
  fs::path base_ = fs::canonical(tmp_.path());
};

// check_XP_folders takes no path, so each case is entered as the working directory first. Every
// case has a folder of its own, so what one creates cannot satisfy another. The plain file case
// pins down that existence is enough: Resources/plugins as a file still counts.
TEST_F(StartupFolders, CheckXPFoldersWantsAllFourAndOnlyTheirExistence) {
  struct Case {
    const char* what;
    std::vector<std::string> folders, files;
    bool expected;
  };
  const Case cases[] = {
      {"all four", {"Aircraft", "Custom Scenery", "Resources/plugins", "Output/preferences"}, {}, true},
      {"never run: no Output/preferences", {"Aircraft", "Custom Scenery", "Resources/plugins", "Output"}, {}, false},
      {"no Aircraft", {"Custom Scenery", "Resources/plugins", "Output/preferences"}, {}, false},
      {"no Custom Scenery", {"Aircraft", "Resources/plugins", "Output/preferences"}, {}, false},
      {"Resources without plugins", {"Aircraft", "Custom Scenery", "Resources", "Output/preferences"}, {}, false},
      {"a plain file named like a folder", {"Aircraft", "Custom Scenery", "Output/preferences"}, {"Resources/plugins"}, true},
      {"empty folder", {}, {}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string dir = "case" + std::to_string(n++);
    // Made even when the case lists nothing, so that the empty one also has a folder to enter.
    folder(dir);
    for (const auto& f : c.folders) folder(dir + "/" + f);
    for (const auto& f : c.files) file(dir + "/" + f);
    fs::current_path(base_ / dir);
    EXPECT_EQ(check_XP_folders(), c.expected) << c.what;
  }
}

// Pins down the result, the exact output and the working directory left behind. A start in the
// root prints nothing; otherwise the program's folder is announced and entered, and the search
// stays there even when it finds nothing. Where that folder is gone, the working directory does
// not move.
TEST_F(StartupFolders, InsideXPTriesTheProgramsFolderAfterTheWorkingDirectory) {
  const XPlaneFixture root;
  const fs::path xp = fs::canonical(root.root());
  const fs::path other = folder("other");
  const fs::path bin = folder("bin");
  struct Case {
    const char* what;
    fs::path start;
    std::string argv0;
    bool found;
    std::string out;
    fs::path end;
  };
  const Case cases[] = {
      {"started in the root", xp, (bin / "updater").string(), true, "", xp},
      {"program in the root", other, (xp / "updater").string(), true, "Trying " + xp.string() + "\n", xp},
      {"program elsewhere", other, (bin / "updater").string(), false, "Trying " + bin.string() + "\n", bin},
      {"no folder part", other, "updater", false, "Trying .\n", other},
      {"program's folder gone", other, (base_ / "gone/updater").string(), false,
       "Trying " + (base_ / "gone").string() + "\n", other},
  };
  for (const Case& c : cases) {
    // Set anew for each case, since the previous search may have ended in another folder.
    fs::current_path(c.start);
    testing::internal::CaptureStdout();
    const bool found = inside_XP(c.argv0);
    std::string out = testing::internal::GetCapturedStdout();
#ifdef __APPLE__
    // On macOS a failed search can print more from "Now trying " on, which is cut before
    // comparing. Without that text find gives npos, and substr keeps everything.
    if (!c.found) out = out.substr(0, out.find("Now trying "));
#endif
    EXPECT_EQ(found, c.found) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
#ifndef __APPLE__
    EXPECT_EQ(fs::current_path(), c.end) << c.what;
#endif
  }
}

// The style is an argument, so both kinds of path are checked on any system. A bare name gives "."
// rather than an empty string, and Windows paths come back with backslashes even when given with
// slashes.
TEST(StartupPaths, ProgramFolderIsTheFolderPartOfArgvZero) {
  struct Case {
    PathStyle style;
    const char* argv0;
    const char* folder;
  };
  const Case cases[] = {
      {PathStyle::Posix, "/opt/X-Plane 12/updater", "/opt/X-Plane 12"},
      {PathStyle::Posix, "updater", "."},
      {PathStyle::Posix, "./updater", "."},
      {PathStyle::Posix, "../X-Plane 12/updater", "../X-Plane 12"},
      {PathStyle::Posix, "/updater", "/"},
      {PathStyle::Windows, "C:\\X-Plane 12\\updater.exe", "C:\\X-Plane 12"},
      {PathStyle::Windows, "C:/X-Plane 12/updater.exe", "C:\\X-Plane 12"},
      {PathStyle::Windows, "updater.exe", "."},
      {PathStyle::Windows, "..\\X-Plane 12\\updater.exe", "..\\X-Plane 12"},
  };
  for (const Case& c : cases) EXPECT_EQ(program_folder(c.argv0, c.style), c.folder) << c.argv0;
}

// Works on the text alone, as none of these folders is created. A relative path of exactly three
// parts is used up and gives ".", while "." has nothing to strip and turns into three steps up.
TEST(StartupPaths, BundleParentIsThreeLevelsAboveTheProgramsFolder) {
  struct Case {
    PathStyle style;
    const char* folder;
    const char* parent;
  };
  const Case cases[] = {
      {PathStyle::Posix, "/Applications/X-Plane 12/QuillMarten Updater.app/Contents/MacOS", "/Applications/X-Plane 12"},
      {PathStyle::Posix, "QuillMarten Updater.app/Contents/MacOS", "."},
      {PathStyle::Posix, ".", "../../.."},
      {PathStyle::Windows, "D:\\X-Plane 12\\QuillMarten Updater.app\\Contents\\MacOS", "D:\\X-Plane 12"},
      {PathStyle::Windows, ".", "..\\..\\.."},
  };
  for (const Case& c : cases) EXPECT_EQ(bundle_parent(c.folder, c.style), c.parent) << c.folder;
}

}  // namespace
