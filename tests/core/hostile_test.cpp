// Hostile and broken repositories: whatever a server sends, an update writes nothing
// outside the add-on, keeps every file it did not replace whole, leaves no temporary file,
// and records the repository's version only when every listed file was looked at.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "session/session.h"
#include "support/engine_fixture.h"

namespace {

namespace fs = std::filesystem;

// The add-on is at version 1.0 and holds `kept.txt`; its repository, at version 2.0, lists
// `kept.txt` unchanged and `new.txt`. A row puts one fault on one list or file (and may
// arrange more around it), runs one update and states what must hold afterwards.
struct Row {
  const char* name;
  std::function<void(EngineTest&, RepoBuilder&)> arrange;
  bool version_recorded;
  // Files of the add-on afterwards and their contents; std::nullopt: must not be there.
  std::map<std::string, std::optional<std::string>> files;
  // Files outside the add-on (below the test's folder) that must not exist afterwards.
  std::vector<std::string> untouched_outside = {};
  // The most the update may add to the process's peak memory, in MiB.
  long peak_growth_mib = 200;
  // The user's own files whose names only look like temporary files: they stay.
  std::vector<std::string> lookalikes = {};
};

// Rows print as their names in the test's output.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const std::string kept = "the user's file, listed unchanged\n";
const std::string fresh = "a new file of version 2.0\n";

// Resident peak of the whole process, in MiB: growth above it is what a row may cost.
long peak_rss_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// Hidden temporary files of downloads and configuration writes below `folder`.
std::vector<std::string> temporaries(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.find(".part") != std::string::npos || name.find(".tmp") != std::string::npos)
      out.push_back(fs::relative(e.path(), folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string recorded_version(const std::string& config) {
  ConfigMap m;
  EXPECT_FALSE(ReadConfig(config, m));
  return m["version"];
}

class Hostile : public EngineTest, public ::testing::WithParamInterface<Row> {};

TEST_P(Hostile, UpdateKeepsTheAddonWhole) {
  const Row& row = GetParam();
  RepoBuilder r = repo();
  r.config("version", "2.0").file("kept.txt", kept).file("new.txt", fresh);
  if (row.arrange) row.arrange(*this, r);
  r.publish();
  AddonPtr a = addon();
  tmp.write("addons/Plane/kept.txt", kept);

  const long peak_before = peak_rss_mib();
  a->check_for_updates(true);

  EXPECT_EQ(recorded_version(a->file.local), row.version_recorded ? "2.0" : "1.0");
  for (const auto& [rel, content] : row.files) {
    if (content)
      EXPECT_EQ(read_file(local(rel)), *content) << rel;
    else
      EXPECT_FALSE(fs::exists(fs::symlink_status(local(rel)))) << rel;
  }
  for (const std::string& rel : row.untouched_outside) EXPECT_FALSE(fs::exists(tmp.path(rel))) << rel;
  EXPECT_EQ(temporaries(local("")), row.lookalikes);
  EXPECT_LE(peak_rss_mib() - peak_before, row.peak_growth_mib);
}

const Row rows[] = {
    // A repository that serves what it lists: the baseline every fault is measured against.
    {"Sound", nullptr, true, {{"kept.txt", kept}, {"new.txt", fresh}}},
    // --- network: redirects, keys in addresses, proxies
    // --- lists: size, truncation, foreign content, the blacklist
    {"WhitelistGzipBomb",
     [](EngineTest& t, RepoBuilder&) {
       t.server.set_fault(whitelist_name, Fault::GzipBomb(std::size_t{1} << 30, "a|1\n"));
     },
     false,
     {{"kept.txt", kept}, {"new.txt", std::nullopt}},
     {},
     64},
    {"WhitelistEndless",
     [](EngineTest& t, RepoBuilder&) { t.server.set_fault(whitelist_name, Fault::Endless("kept.txt|1\n")); },
     false,
     {{"kept.txt", kept}, {"new.txt", std::nullopt}},
     {},
     64},
    // Sizes only inform: the update goes on without them.
    {"SizesListGzipBomb",
     [](EngineTest& t, RepoBuilder&) {
       t.server.set_fault(sizeslist_name, Fault::GzipBomb(std::size_t{1} << 30, std::string(999, 'x') + "\n"));
     },
     true,
     {{"kept.txt", kept}, {"new.txt", fresh}},
     {},
     64},
    // Read as an empty list, it would record the version and apply the blacklist.
    {"WhitelistHtmlPage",
     [](EngineTest& t, RepoBuilder& r) {
       t.server.set_fault(whitelist_name, Fault::Content("<!DOCTYPE html>\n<html><body>Welcome</body></html>\n"));
       r.black("old.txt");
       t.tmp.write("addons/Plane/old.txt", "obsolete\n");
     },
     false,
     {{"kept.txt", kept}, {"new.txt", std::nullopt}, {"old.txt", "obsolete\n"}}},
    // Listed between kept.txt and new.txt: a list that ended there would never name new.txt.
    {"WhitelistTenMegabyteLine",
     [](EngineTest&, RepoBuilder& r) { r.listed(std::string(10 << 20, 'm'), 1); },
     false,
     {{"kept.txt", kept}, {"new.txt", std::nullopt}}},
    {"WhitelistCutMidBody",
     [](EngineTest& t, RepoBuilder&) { t.server.set_fault(whitelist_name, Fault::CutAfter(12)); },
     false,
     {{"kept.txt", kept}, {"new.txt", std::nullopt}}},
    {"BlacklistNamesWhitelistedKey",
     [](EngineTest&, RepoBuilder& r) { r.black("kept.txt"); },
     true,
     {{"kept.txt", kept}, {"new.txt", fresh}}},
    {"BlacklistCutAfterItsBodyBegan",
     [](EngineTest& t, RepoBuilder& r) {
       r.black("old.txt").black("older.txt");
       t.server.set_fault(blacklist_name, Fault::CutAfter(8));
       t.tmp.write("addons/Plane/old.txt", "obsolete\n");
     },
     true,
     {{"kept.txt", kept}, {"new.txt", fresh}, {"old.txt", "obsolete\n"}}},
    {"BlacklistOverlongLine",
     [](EngineTest& t, RepoBuilder& r) {
       r.black("old.txt").black(std::string(10 << 20, 'x')).black("older.txt");
       t.tmp.write("addons/Plane/old.txt", "obsolete\n");
     },
     true,
     {{"kept.txt", kept}, {"new.txt", fresh}, {"old.txt", "obsolete\n"}}},
    // --- files: listed sizes, links out of the add-on, temporary files
    // --- temporary files
    // A run killed mid-download and mid-write left its temporary files; the next update
    // removes them, and only them.
    {"StaleTemporaries",
     [](EngineTest&, RepoBuilder& r) {
       // The add-on's folder lies beside the repository's.
       const fs::path plane = fs::path(r.folder()) / "../addons/Plane";
       fs::create_directories(plane);
       for (const auto& [name, text] : {std::pair{".new.txt.part99999-1", "half a download"},
                                        {"quillmarten_updater.cfg.tmp99999-2", "half a configuration"},
                                        {".notours.part", "the user's"},
                                        {"x.tmp", "the user's"}})
         std::ofstream(plane / name) << text;
     },
     true,
     {{"kept.txt", kept},
      {"new.txt", fresh},
      {".new.txt.part99999-1", std::nullopt},
      {"quillmarten_updater.cfg.tmp99999-2", std::nullopt},
      {".notours.part", "the user's"},
      {"x.tmp", "the user's"}},
     {},
     200,
     {".notours.part", "x.tmp"}},
};

INSTANTIATE_TEST_SUITE_P(Rows, Hostile, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
