// The command line run as a script runs it: the built program in an X-Plane folder whose
// add-ons point at a repository on 127.0.0.1. Every run has no display at all (DISPLAY,
// WAYLAND_DISPLAY and QT_QPA_PLATFORM taken out): a program that started the window
// library would end there.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "addons/addon.h"
#include "base/checksum.h"
#include "base/files.h"
#include "support/child_process.h"
#include "support/engine_fixture.h"
#include "support/repo_builder.h"
#include "support/repo_server.h"
#include "support/temp_dir.h"
#include "support/xplane_fixture.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

const std::vector<std::string> no_display = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
const char* const log_name = "quillmarten_updater_log.txt";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The add-ons' lines, which come as their jobs end, in name order; the summary stays last.
std::vector<std::string> sorted_lines(const std::string& out) {
  std::vector<std::string> lines = lines_of(out);
  if (!lines.empty()) std::sort(lines.begin(), lines.end() - 1);
  return lines;
}

// Four add-ons of every kind and fate: Plane has a new version waiting, Mesh is up to
// date, Radar's repository is gone, and Locked is switched off by its user.
class CommandLine : public ::testing::Test {
 protected:
  CommandLine() {
    repo("plane", "Plane", "1.1").file("a.txt", "alpha").file("b/c.txt", "gamma").publish();
    addon("Aircraft/Plane", "Plane", "plane");
    repo("mesh", "Mesh", "1.0").file("m.txt", "mesh").publish();
    xp.write("Custom Scenery/Mesh/m.txt", "mesh");
    addon("Custom Scenery/Mesh", "Mesh", "mesh");
    addon("Resources/plugins/Radar", "Radar", "gone");
    addon("Aircraft/Locked", "Locked", "plane", {{"disabled", "true"}});
  }

  RepoBuilder repo(const std::string& slug, const std::string& name, const std::string& version) {
    return RepoBuilder(repos.path(slug), name, server.url() + slug, version);
  }
  void addon(const std::string& rel, const std::string& name, const std::string& slug,
             std::initializer_list<std::pair<std::string, std::string>> extra = {}) {
    std::string cfg = config_text({{"name", name}, {"module", server.url() + slug}, {"version", "1.0"}});
    for (const auto& [k, v] : extra) cfg += k + "|" + v + "\n";
    xp.write(rel + "/" + local_config_name, cfg);
  }

  RunResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), UPDATER_EXE);
    return run_program(args, {root, no_display});
  }

  XPlaneFixture xp;
  const std::string root = fs::canonical(xp.root()).string();
  TempDir repos;
  RepoServer server{repos.path()};
};

TEST_F(CommandLine, EachCommandPrintsALinePerAddonThenASummaryAndExitsByTheOutcome) {
  const std::string plane_waiting = "Plane: Version 1.1 available, 2 Files to download: " + NiceSize(10);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> lines;  // add-on lines in name order, then the summary
  };
  const Case cases[] = {
      {{"--list"},
       0,
       {"Locked 1.0 (Aircraft/Locked): Addon locked by user",
        "Mesh 1.0 (Custom Scenery/Mesh): Information from local configuration",
        "Plane 1.0 (Aircraft/Plane): Information from local configuration",
        "Radar 1.0 (Resources/plugins/Radar): Information from local configuration", "4 add-ons"}},
      // Updates waiting are what a check is for: it succeeded. A repository it cannot
      // reach is a failure, and the locked add-on is left alone.
      {{"--check"},
       1,
       {"Locked: Addon locked by user", "Mesh: All files are up to date", plane_waiting,
        "Radar: Error retrieving remote config", "4 add-ons: 2 succeeded, 1 failed, 1 skipped (locked by you)"}},
      {{"--check", "Plane", "Mesh"}, 0, {"Mesh: All files are up to date", plane_waiting, "2 add-ons: 2 succeeded, 0 failed"}},
      {{"--verify", "Mesh"}, 0, {"Mesh: All files are up to date", "1 add-on: 1 succeeded, 0 failed"}},
      {{"--check", "Locked"}, 0, {"Locked: Addon locked by user", "1 add-on: 0 succeeded, 0 failed, 1 skipped (locked by you)"}},
      {{"--update", "Radar"}, 1, {"Radar: Error retrieving remote config", "1 add-on: 0 succeeded, 1 failed"}},
      {{"--update", "Mesh"}, 0, {"Mesh: All files successfully updated or repaired", "1 add-on: 1 succeeded, 0 failed"}},
  };
  for (const Case& c : cases) {
    const RunResult r = run(c.args);
    const std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.exit_code, c.exit_code) << what << "\n" << r.err;
    EXPECT_EQ(sorted_lines(r.out), c.lines) << what;
    EXPECT_EQ(r.err, "") << what;
  }
}

TEST_F(CommandLine, UpdateFetchesTheNewVersionAndTheNextCheckFindsNothingToDo) {
  const RunResult update = run({"--update", "Plane"});
  EXPECT_EQ(update.exit_code, 0) << update.err;
  EXPECT_EQ(lines_of(update.out),
            (std::vector<std::string>{"Plane: All files successfully updated or repaired", "1 add-on: 1 succeeded, 0 failed"}));
  EXPECT_EQ(read_file(xp.path("Aircraft/Plane/a.txt")), "alpha");
  EXPECT_EQ(read_file(xp.path("Aircraft/Plane/b/c.txt")), "gamma");

  const RunResult check = run({"--check", "Plane"});
  EXPECT_EQ(check.exit_code, 0);
  EXPECT_EQ(lines_of(check.out).at(0), "Plane: All files are up to date");
  // Same log as the window's: emptied at the start, the command line told in it.
  const std::string log = read_file(xp.path(log_name));
  EXPECT_EQ(log.find("New QuillMarten Updater session"), log.rfind("New QuillMarten Updater session"));
  EXPECT_NE(log.find("Command line: --check Plane"), std::string::npos) << log;
}

TEST_F(CommandLine, AnAddonIsNamedByItsNameOrByItsFolderHoweverWritten) {
  repo("harbour", "Harbour", "1.0").publish();
  addon("Scenery Library/Harbour", "Harbour", "harbour");
  xp.symlink(xp.path("Scenery Library/Harbour"), "Custom Scenery/Harbour link");

  struct Case {
    std::string name, line;
  };
  const Case cases[] = {
      {"Mesh", "Mesh: All files are up to date"},
      {"Custom Scenery/Mesh", "Mesh: All files are up to date"},
      {"Custom Scenery/Mesh/", "Mesh: All files are up to date"},
      {"./Custom Scenery/../Custom Scenery/Mesh", "Mesh: All files are up to date"},
      {root + "/Custom Scenery/Mesh", "Mesh: All files are up to date"},
      // A linked scenery by its link, or by the folder the link leads to.
      {"Custom Scenery/Harbour link", "Harbour: All files are up to date"},
      {"Scenery Library/Harbour", "Harbour: All files are up to date"},
  };
  for (const Case& c : cases) {
    const RunResult r = run({"--check", c.name});
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{c.line, "1 add-on: 1 succeeded, 0 failed"})) << c.name;
  }
  // Named twice, checked once.
  const RunResult twice = run({"--check", "Mesh", "Custom Scenery/Mesh"});
  EXPECT_EQ(lines_of(twice.out), (std::vector<std::string>{"Mesh: All files are up to date", "1 add-on: 1 succeeded, 0 failed"}));
}

TEST_F(CommandLine, UsageErrorsSayWhatIsWrongAndStartNoWork) {
  addon("Aircraft/Twin A", "Twin", "plane");
  addon("Aircraft/Twin B", "Twin", "plane");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> said;  // in standard error
  };
  const Case cases[] = {
      {{"--frobnicate"}, {"updater: Unknown option --frobnicate"}},
      {{"--check", "--update"}, {"updater: Choose one of --check and --update"}},
      {{"Plane"}, {"updater: No command given: --check, --update, --verify or --list"}},
      {{"--json"}, {"updater: No command given: --check, --update, --verify or --list"}},
      {{"--list", "Plane"}, {"updater: --list takes no add-on names"}},
      // Every unknown one is named, and the known one beside them is not updated.
      {{"--update", "Plane", "Nowhere", "Aircraft"},
       {"updater: Unknown add-on \"Nowhere\": name it as --list shows it, or by its folder relative to the X-Plane "
        "folder",
        "updater: Unknown add-on \"Aircraft\": name it as --list shows it, or by its folder relative to the X-Plane "
        "folder"}},
      {{"--check", "Twin"}, {"updater: Several add-ons are named \"Twin\": name one by its folder:", "  Aircraft/Twin A",
                             "  Aircraft/Twin B"}},
  };
  for (const Case& c : cases) {
    const std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    const RunResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 2) << what;
    EXPECT_EQ(r.out, "") << what;
    std::vector<std::string> want = c.said;
    want.push_back("Try 'updater --help' for more information.");
    EXPECT_EQ(lines_of(r.err), want) << what;
  }
  EXPECT_TRUE(server.stats().requests.empty());
  EXPECT_FALSE(fs::exists(xp.path("Aircraft/Plane/a.txt")));

  const RunResult help = run({"--check", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("Usage: updater [COMMAND [ADDON...]] [--json]\n", 0), 0u) << help.out;
}

TEST_F(CommandLine, JsonGivesAnObjectPerAddonThenTheSummary) {
  const RunResult r = run({"--check", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  std::vector<Json> objects;
  for (const std::string& l : lines_of(r.out)) objects.push_back(Json::parse(l));
  ASSERT_EQ(objects.size(), 5u) << r.out;
  EXPECT_EQ(objects.back(), Json::parse(R"({"summary": {"command": "check", "addons": 4, "succeeded": 2,
                                                        "failed": 1, "skipped": 1, "cancelled": 0}})"));
  objects.pop_back();
  std::sort(objects.begin(), objects.end(), [](const Json& a, const Json& b) { return a["name"] < b["name"]; });
  // The detail is the window's advice; the rest is what a script acts on.
  objects[2].erase("detail");
  EXPECT_EQ(objects[2], Json::parse(R"({"name": "Plane", "folder": "Aircraft/Plane", "kind": "aircraft",
      "version": "1.0", "status": "update-available", "text": "Version 1.1 available, 2 Files to download: )" +
                                    NiceSize(10) + R"(", "outcome": "succeeded", "files_to_fetch": 2,
      "bytes_to_fetch": 10})"));
  EXPECT_EQ(objects[0]["outcome"], "skipped");
  EXPECT_EQ(objects[1]["kind"], "scenery");
  EXPECT_EQ(objects[3]["status"], "remote-error");
  EXPECT_EQ(objects[3]["outcome"], "failed");
  EXPECT_NE(objects[3]["detail"].get<std::string>().find(server.url() + "gone/"), std::string::npos);
}

TEST_F(CommandLine, JsonOfAnUpdateNamesTheFilesThatFailed) {
  server.set_fault("plane/b/c.txt", Fault::Status(404));
  const RunResult r = run({"--update", "Plane", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  const Json plane = Json::parse(lines[0]);
  EXPECT_EQ(plane["status"], "update-errors");
  EXPECT_EQ(plane["outcome"], "failed");
  EXPECT_EQ(plane["failed_files"], Json::parse(R"([{"path": "b/c.txt", "reason": "HTTP status 404"}])"));
  EXPECT_EQ(plane["failed_files_more"], 0);
  EXPECT_EQ(Json::parse(lines[1])["summary"]["failed"], 1);
}

TEST_F(CommandLine, ARootHeldByAnotherRunIsRefusedAndLeftAlone) {
  FileLock other;
  FileLock::Outcome outcome = FileLock::Outcome::HeldElsewhere;
  ASSERT_FALSE(other.take(xp.path("quillmarten_updater.lock"), outcome));
  ASSERT_EQ(outcome, FileLock::Outcome::Taken);
  xp.write(log_name, "the other run's log\n");

  const RunResult r = run({"--update"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "QuillMarten Updater is already running in this folder\n");
  EXPECT_EQ(read_file(xp.path(log_name)), "the other run's log\n");
  EXPECT_TRUE(server.stats().requests.empty());
}

TEST_F(CommandLine, OutsideAnXPlaneFolderNothingIsFoundAndStandardOutputStaysEmpty) {
  TempDir nowhere;
  const RunResult r = run_program({UPDATER_EXE, "--list", "--json"}, {nowhere.path(), no_display});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The program's own folder was tried second, and is named as the last place looked in;
  // what the search says goes to standard error.
  const std::string program_folder = fs::path(UPDATER_EXE).parent_path().string();
  EXPECT_EQ(r.err, "Trying " + program_folder + "\nX-Plane installation not found here " + program_folder + "\n");
}

// On Linux the window is a library beside the program, which a command never loads: the
// program copied alone into the X-Plane folder still runs its commands, and asked for the
// window says what is missing instead of failing silently.
TEST_F(CommandLine, CommandsNeedNothingOfTheWindowWhichSaysWhenItsLibraryIsMissing) {
  const std::string lone = xp.path("updater");
  fs::copy_file(UPDATER_EXE, lone);
  const RunResult listed = run_program({lone, "--list"}, {root, no_display});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(lines_of(listed.out).size(), 5u) << listed.out;

  const RunResult window = run_program({lone}, {root, no_display});
  EXPECT_EQ(window.exit_code, 1);
  EXPECT_EQ(window.out, "");
  EXPECT_NE(window.err.find("Keep libupdater_window.so beside the program."), std::string::npos) << window.err;
}

TEST_F(CommandLine, CtrlCCancelsTheWorkUnderWayAndExitsWithOne) {
  repo("plane", "Plane", "1.1").file("a.txt", "alpha").file("big.bin", std::string(1 << 20, 'x')).publish();
  struct Case {
    std::string command;
    std::string slow;         // the repository's path that comes slowly, so the work is surely under way
    std::string line;         // the add-on's line, or its start when it counts files
  };
  const Case cases[] = {
      {"--update", "plane/big.bin", "Plane: Update cancelled: "},
      // Stopped before anything changed: the add-on is as it was, and the line says so.
      {"--update", "plane/quillmarten_updater_whitelist.txt", "Plane: Update cancelled"},
      {"--check", "plane/quillmarten_updater_whitelist.txt", "Plane: Check cancelled"},
  };
  for (const Case& c : cases) {
    server.clear_faults();
    server.reset_stats();
    server.set_fault(c.slow, Fault::Slow(1, std::chrono::milliseconds(100)));
    TempDir io;
    ChildProcess updater({UPDATER_EXE, c.command, "Plane"}, io.path("stderr"), {root, no_display});

    const auto slow_asked = [&] {
      for (const SeenRequest& q : server.stats().requests)
        if (q.path == c.slow) return true;
      return false;
    };
    ASSERT_TRUE(wait_until(slow_asked)) << c.slow;

    EXPECT_EQ(updater.stop(SIGINT), 1) << c.slow << "\n" << read_file(io.path("stderr"));
    const std::string line = updater.read_line();
    if (c.line.back() == ' ')
      EXPECT_EQ(line.rfind(c.line, 0), 0u) << line;
    else
      EXPECT_EQ(line, c.line);
    EXPECT_EQ(updater.read_line(), "1 add-on: 0 succeeded, 0 failed, 1 cancelled") << c.slow;
    // Nothing half-done takes a file's place or stays as a temporary (a partial download
    // stays, to be resumed), and the old version is still recorded.
    EXPECT_FALSE(fs::exists(xp.path("Aircraft/Plane/big.bin")));
    for (const auto& e : fs::recursive_directory_iterator(xp.path("Aircraft/Plane")))
      EXPECT_FALSE(is_temporary_name(e.path().filename().string())) << e.path();
    EXPECT_NE(read_file(xp.path("Aircraft/Plane/" + std::string(local_config_name))).find("version|1.0"),
              std::string::npos);
  }
}

// A run killed in the middle of a file leaves the part it had behind, and the next run
// asks only for the rest and ends with the very file.
TEST_F(CommandLine, ARunKilledMidFileIsResumedByTheNextOne) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  std::string content(64 * MiB, '\0');
  std::mt19937_64 gen(11);
  for (std::size_t i = 0; i < content.size(); i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(&content[i], &v, 8);
  }
  repo("plane", "Plane", "1.1").file("big.bin", content).publish();
  // About 16 MB a second: half the file within two seconds, and as long again to kill the
  // run before the rest arrives.
  server.set_fault("plane/big.bin", Fault::Slow(64 * 1024, std::chrono::milliseconds(4)));
  TempDir io;
  const std::string partial = partial_name(xp.path("Aircraft/Plane/big.bin"));
  {
    ChildProcess updater({UPDATER_EXE, "--update", "Plane"}, io.path("stderr"), {root, no_display});
    const auto half_kept = [&] {
      std::error_code ec;
      return fs::file_size(partial, ec) >= 32 * MiB && !ec;
    };
    ASSERT_TRUE(wait_until(half_kept));
    EXPECT_EQ(updater.stop(SIGKILL), 128 + SIGKILL);
  }
  EXPECT_FALSE(fs::exists(xp.path("Aircraft/Plane/big.bin")));
  const std::uint64_t kept = fs::file_size(partial);
  server.clear_faults();
  server.reset_stats();

  const RunResult again = run({"--update", "Plane"});

  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_LE(server.stats().body_bytes, 34 * MiB);
  for (const SeenRequest& q : server.stats().requests) {
    if (q.path != "plane/big.bin") continue;
    EXPECT_EQ(q.range, "bytes=" + std::to_string(kept) + "-");
  }
  EXPECT_TRUE(read_file(xp.path("Aircraft/Plane/big.bin")) == content) << "byte for byte";
  EXPECT_FALSE(fs::exists(partial));
}

}  // namespace
