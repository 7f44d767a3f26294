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
  // When set, the repository is served over TLS as well (the session trusting its
  // certificate) and moves the add-on there; this step puts faults on that server.
  std::function<void(EngineTest&, RepoServer& tls)> over_tls = nullptr;
};

// Rows print as their names in the test's output.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const std::string kept = "the user's file, listed unchanged\n";
const std::string fresh = "a new file of version 2.0\n";

// The sanitizers keep freed memory aside and shadow all of it: their builds say nothing of
// what a row costs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool memory_is_measured = false;
#else
constexpr bool memory_is_measured = true;
#endif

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
  std::optional<RepoServer> tls;
  if (row.over_tls) {
    tls.emplace(tmp.path("repo"), 8, Tls::on);
    session.http().set_ca_file(tls->cert_file());
    r.config("module", tls->url());
    row.over_tls(*this, *tls);
  }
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
  if (memory_is_measured) {
    EXPECT_LE(peak_rss_mib() - peak_before, row.peak_growth_mib);
  }
}

const Row rows[] = {
    // A repository that serves what it lists: the baseline every fault is measured against.
    {"Sound", nullptr, true, {{"kept.txt", kept}, {"new.txt", fresh}}},
    // --- network: redirects, keys in addresses, proxies
    // A file of an https repository redirected to plain http, where its bytes and CRC-32
    // could be forged, is not taken even when they match.
    {"HttpsFileRedirectedToHttp",
     [](EngineTest&, RepoBuilder& r) { r.file("kept.txt", "version 2.0 of the user's file\n"); },
     true,
     {{"kept.txt", kept}, {"new.txt", fresh}},
     {},
     200,
     {},
     [](EngineTest& t, RepoServer& tls) {
       tls.set_fault("kept.txt", Fault::RedirectTo(t.server.url() + "kept.txt"));
     }},
    // Keys holding what a URL would read as a fragment, a query, an escape or a space, and
    // UTF-8 names, are fetched as the files they name.
    {"KeysThatAreNoUrls",
     [](EngineTest&, RepoBuilder& r) {
       r.file("liveries/Livery #2.png", "livery two\n")
           .file("100%.txt", "a hundred percent\n")
           .file("%41.txt", "not A.txt\n")
           .file("A.txt", "A.txt\n")
           .file("a?b.txt", "a question\n")
           .file("sp ace.txt", "spaced\n")
           .file("Caf\xc3\xa9/\xc3\xbc.dds", "utf-8\n");
     },
     true,
     {{"liveries/Livery #2.png", "livery two\n"},
      {"100%.txt", "a hundred percent\n"},
      {"%41.txt", "not A.txt\n"},
      {"A.txt", "A.txt\n"},
      {"a?b.txt", "a question\n"},
      {"sp ace.txt", "spaced\n"},
      {"Caf\xc3\xa9/\xc3\xbc.dds", "utf-8\n"},
      {"new.txt", fresh}}},
    // A remote configuration that never ends is refused once past what any configuration
    // holds: the check stops there, having written nothing.
    {"RemoteConfigurationEndless",
     [](EngineTest& t, RepoBuilder&) { t.server.set_fault(local_config_name, Fault::Endless("name|Plane\n")); },
     false,
     {{"kept.txt", kept}, {"new.txt", std::nullopt}},
     {},
     64},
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
    // A link in the add-on to a folder outside: nothing is written or made there.
    {"LinkOutOfTheAddon",
     [](EngineTest& t, RepoBuilder& r) {
       t.tmp.write("outside/victim.txt", "precious");
       fs::create_directories(t.tmp.path("addons/Plane"));
       fs::create_directory_symlink(t.tmp.path("outside"), t.tmp.path("addons/Plane/link"));
       r.file("link/victim.txt", "forged").file("link/sub/planted.txt", "planted");
     },
     true,
     {{"kept.txt", kept}, {"new.txt", fresh}, {"link/victim.txt", "precious"}},
     {"outside/sub"}},
    // Bodies larger than the listed size, inflated or not, are cut off as they arrive,
    // with no checksum listed to tell.
    {"GzipBombForAListedFile",
     [](EngineTest& t, RepoBuilder& r) {
       r.listed("new.txt", -1);
       t.server.set_fault("new.txt", Fault::GzipBomb(std::size_t{2} << 30));
     },
     true,
     {{"kept.txt", kept}, {"new.txt", std::nullopt}},
     {},
     50},
    {"FileLongerThanListed",
     [](EngineTest& t, RepoBuilder& r) {
       r.listed("new.txt", -1);
       t.server.set_fault("new.txt", Fault::Oversize(std::size_t{1} << 30));
     },
     true,
     {{"kept.txt", kept}, {"new.txt", std::nullopt}},
     {},
     50},
    // A body ended by the connection's close, short of the listed size, with no checksum
    // listed to tell.
    {"FileShorterThanListedWithoutChecksum",
     [](EngineTest& t, RepoBuilder& r) {
       r.file("new.txt", std::string(200000, 'n')).listed("new.txt", -1);
       t.server.set_fault("new.txt", Fault::CloseCut(50000));
     },
     true,
     {{"kept.txt", kept}, {"new.txt", std::nullopt}}},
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
