// Hostile and broken repositories: whatever a server sends, an update writes nothing
// outside the add-on, keeps every file it did not replace whole, leaves no temporary file,
// and records the repository's version only when every listed file was looked at.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/checksum.h"
#include "repository/format.h"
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
  // What the add-on's page must say (in its status or its explanation), and the log.
  std::string page_says = "";
  std::string log_says = "";
};

// Rows print as their names in the test's output.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const std::string kept = "the user's file, listed unchanged\n";
const std::string fresh = "a new file of version 2.0\n";

// A whitelist line for a file of this content, without its line feed.
std::string white_line(const std::string& key, const std::string& content) {
  return list_line(key, crc32_update(0, content.data(), content.size()));
}

// A key this many folders deep.
std::string deep_key(int folders, const std::string& name) {
  std::string key;
  for (int i = 0; i < folders; ++i) key += "d/";
  return key + name;
}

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
// The undo folder, the program's own, left out.
std::vector<std::string> temporaries(const std::string& folder) {
  std::vector<std::string> out;
  for (auto e = fs::recursive_directory_iterator(folder); e != fs::recursive_directory_iterator(); ++e) {
    const std::string name = e->path().filename().string();
    if (name == undo_folder_name) {
      e.disable_recursion_pending();
      continue;
    }
    if (name.starts_with(".quillmarten~") || name.find(".part") != std::string::npos ||
        name.find(".tmp") != std::string::npos)
      out.push_back(fs::relative(e->path(), folder).string());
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
  const Status status = a->view().status;
  EXPECT_NE((status.txt + "\n" + status.err).find(row.page_says), std::string::npos) << status.txt << "\n" << status.err;
  EXPECT_NE(log.text().find(row.log_says), std::string::npos) << log.text();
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
       for (const auto& [name, text] : {std::pair{".quillmarten~new.txt~99999-1.tmp", "half a download"},
                                        {".quillmarten~quillmarten_updater.cfg~99999-2.tmp", "half a configuration"},
                                        {".notours.part", "the user's"},
                                        {"my_backup.tmp1-2", "the user's"},
                                        {".sky.part1-2", "the user's"}})
         std::ofstream(plane / name) << text;
     },
     true,
     {{"kept.txt", kept},
      {"new.txt", fresh},
      {".quillmarten~new.txt~99999-1.tmp", std::nullopt},
      {".quillmarten~quillmarten_updater.cfg~99999-2.tmp", std::nullopt},
      {".notours.part", "the user's"},
      {"my_backup.tmp1-2", "the user's"},
      {".sky.part1-2", "the user's"}},
     {},
     200,
     {".notours.part", ".sky.part1-2", "my_backup.tmp1-2"}},
    // A whitelisted file may look like a temporary file; only the program's own reserved
    // names are swept, so it is neither deleted nor fetched again (the server would not
    // serve it twice). Listed names of the reserved form are passed over.
    {"ListedLookalikesAndReservedNames",
     [](EngineTest& t, RepoBuilder& r) {
       r.file("notes.tmp2024-05", "notes\n").file("tex/.sky.part1-2", "sky\n");
       r.file(".quillmarten~planted~1-2.tmp", "planted\n").file("sub/.QuillMarten~planted", "planted\n");
       t.tmp.write("addons/Plane/notes.tmp2024-05", "notes\n");
       t.tmp.write("addons/Plane/tex/.sky.part1-2", "sky\n");
       t.server.set_fault("notes.tmp2024-05", Fault::Status(404));
       t.server.set_fault("tex/.sky.part1-2", Fault::Status(404));
     },
     true,
     {{"kept.txt", kept},
      {"new.txt", fresh},
      {"notes.tmp2024-05", "notes\n"},
      {"tex/.sky.part1-2", "sky\n"},
      {".quillmarten~planted~1-2.tmp", std::nullopt},
      {"sub/.QuillMarten~planted", std::nullopt}},
     {},
     200,
     {"notes.tmp2024-05", "tex/.sky.part1-2"},
     nullptr,
     "All files successfully updated or repaired",
     "2 entries passed over: \".quillmarten~planted~1-2.tmp\" (a name the updater keeps for itself), "
     "\"sub/.QuillMarten~planted\" (a name the updater keeps for itself)\n"},
    // --- the updater's own files and the user's choices
    // The lists neither replace nor delete the program's files in the add-on, and the
    // user's ignore list keeps a file from deletion as it keeps it from replacement.
    {"ListsLeaveTheUpdatersFilesAndIgnoredFilesAlone",
     [](EngineTest& t, RepoBuilder& r) {
       t.tmp.write("addons/Plane/quillmarten_updater_ignore.txt", "mine.txt\n");
       t.tmp.write("addons/Plane/mine.txt", "the user's\n");
       t.tmp.write("addons/Plane/quillmarten_updater_beta.cfg", "module|http://127.0.0.1/beta/\nenabled|false\n");
       r.file("quillmarten_updater_ignore.txt", "kept.txt\nnew.txt\n");
       r.black("quillmarten_updater_beta.cfg").black("QUILLMARTEN_UPDATER_IGNORE.TXT").black("mine.txt").black("./mine.txt");
     },
     true,
     {{"kept.txt", kept},
      {"new.txt", fresh},
      {"mine.txt", "the user's\n"},
      {"quillmarten_updater_ignore.txt", "mine.txt\n"},
      {"quillmarten_updater_beta.cfg", "module|http://127.0.0.1/beta/\nenabled|false\n"}},
     {},
     200,
     {},
     nullptr,
     "All files successfully updated or repaired",
     "1 entry passed over: \"quillmarten_updater_ignore.txt\" (the updater's own file)\n"},
    // --- list framing: a list cut short is never taken whole
    // Part of the list, answered as 206 to a request that asked for no range.
    {"WhitelistPartialContentUnasked",
     [](EngineTest& t, RepoBuilder&) {
       t.server.set_fault(whitelist_name, Fault::Partial(white_line("kept.txt", kept).size() + 1));
     },
     false,
     {{"kept.txt", kept}, {"new.txt", std::nullopt}},
     {},
     200,
     {},
     nullptr,
     "HTTP status 206"},
    {"WhitelistNoContent",
     [](EngineTest& t, RepoBuilder&) { t.server.set_fault(whitelist_name, Fault::Status(204)); },
     false,
     {{"kept.txt", kept}, {"new.txt", std::nullopt}},
     {},
     200,
     {},
     nullptr,
     "HTTP status 204"},
    {"WhitelistLastLineCut",
     [](EngineTest& t, RepoBuilder&) {
       t.server.set_fault(whitelist_name, Fault::Content(white_line("kept.txt", kept) + "\nnew.txt|"));
     },
     false,
     {{"kept.txt", kept}, {"new.txt", std::nullopt}},
     {},
     200,
     {},
     nullptr,
     "list cut short"},
    {"WhitelistLastLineWholeWithoutLineFeed",
     [](EngineTest& t, RepoBuilder&) {
       t.server.set_fault(whitelist_name,
                          Fault::Content(white_line("kept.txt", kept) + "\n" + white_line("new.txt", fresh)));
     },
     true,
     {{"kept.txt", kept}, {"new.txt", fresh}}},
    // --- entries passed over, and what the log says of them
    {"EntriesPassedOverAreLogged",
     [](EngineTest&, RepoBuilder& r) {
       r.listed("", 5).listed("../escape.txt", 1).listed("huge.txt", 4294967296).listed(std::string("nul\0here", 8), 1);
     },
     true,
     {{"kept.txt", kept}, {"new.txt", fresh}, {"huge.txt", std::nullopt}},
     {},
     200,
     {},
     nullptr,
     "All files successfully updated or repaired",
     "4 entries passed over: \"\" (an empty name), \"../escape.txt\" (a path outside the add-on folder), "
     "\"huge.txt\" (a checksum out of range), ...\n"},
    // --- the repository's texts
    // Written into the add-on's configuration and shown, a version must not carry what
    // would forge a line or drive a terminal.
    {"RemoteVersionWithControlCharacters",
     [](EngineTest&, RepoBuilder& r) { r.config("version", "2.0\r\x1b[2JINFO : forged"); },
     false,
     {{"kept.txt", kept}, {"new.txt", std::nullopt}},
     {},
     200,
     {},
     nullptr,
     "Remote configuration holds control characters"},
    {"RemoteVersionHoldingABar",
     [](EngineTest&, RepoBuilder& r) { r.config("version", "2.0|beta"); },
     false,
     {{"kept.txt", kept}, {"new.txt", std::nullopt}},
     {},
     200,
     {},
     nullptr,
     "Remote configuration file is missing important information, contact the addon developer.\n"
     "its \"version\" line holds more than one \"|\""},
    {"RemoteVersionOf900KB",
     [](EngineTest&, RepoBuilder& r) { r.config("version", std::string(900 << 10, '9')); },
     false,
     {{"kept.txt", kept}, {"new.txt", std::nullopt}},
     {},
     200,
     {},
     nullptr,
     "a line longer than 64 KiB ended the file before its \"version\" line"},
    // --- keys thousands of folders deep cost what their length does, no more
    {"KeysThousandsOfFoldersDeep",
     [](EngineTest&, RepoBuilder& r) {
       for (int i = 0; i < 20; ++i) r.file(deep_key(1800, "f" + std::to_string(i) + ".txt"), "deep\n");
     },
     true,
     {{"kept.txt", kept}, {"new.txt", fresh}, {deep_key(1800, "f0.txt"), "deep\n"}, {deep_key(1800, "f19.txt"), "deep\n"}},
     {},
     40},
};

INSTANTIATE_TEST_SUITE_P(Rows, Hostile, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

using HostileSurroundings = EngineTest;

// The add-on's folder moved, deleted or replaced while its update runs: the update never
// makes that folder again nor writes into another at its path, records no version
// anywhere, fetches nothing more, and says why.
TEST_F(HostileSurroundings, AddonFolderGoneMidUpdateIsNeverRebuilt) {
  struct Case {
    const char* what;
    std::function<void(const std::string& folder)> act;
    bool new_folder_at_the_path;
  };
  const Case cases[] = {
      {"moved", [](const std::string& f) { fs::rename(f, f + ".moved"); }, false},
      {"deleted", [](const std::string& f) { fs::remove_all(f); }, false},
      {"replaced", [](const std::string& f) {
         fs::rename(f, f + ".moved");
         fs::create_directory(f);
       }, true},
  };
  ASSERT_FALSE(session.set_download_limit(1));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sub = "case" + std::to_string(++n) + "/", folder = "L" + std::to_string(n);
    RepoBuilder r = repo(sub);
    for (int i = 0; i < 8; ++i) r.file("tex/f" + std::to_string(i) + ".dds", std::string(4096, char('a' + i)));
    r.config("version", "2.0").publish();
    for (int i = 0; i < 8; ++i) server.set_fault(sub + "tex/f" + std::to_string(i) + ".dds", Fault::Slow(1024, std::chrono::milliseconds(40)));
    AddonPtr a = addon(Scenery, sub, folder);
    const std::string path = local("", folder);

    session.update_one(a);
    ASSERT_TRUE(wait_until([&] { return fs::exists(path + "/tex/f0.dds") || fs::exists(path + "/tex/f1.dds"); }));
    c.act(path);
    session.wait_for_jobs();

    EXPECT_EQ(a->view().status.code, StatusCode::LocalError);
    EXPECT_EQ(a->view().status.txt, "Update stopped: the add-on folder was moved or deleted");
    if (c.new_folder_at_the_path) {
      EXPECT_TRUE(fs::is_empty(path));
    } else {
      EXPECT_FALSE(fs::exists(path));
    }
    if (fs::exists(path + ".moved")) {
      EXPECT_EQ(recorded_version(path + ".moved/" + local_config_name), "1.0");
    }
    int asked = 0;
    for (const SeenRequest& seen : server.stats().requests) asked += seen.path.starts_with(sub + "tex/");
    EXPECT_LT(asked, 8) << "the update went on fetching";
  }
}

// A whitelist that cannot be fetched for a reason other than its absence keeps the
// status the program has always shown, and puts the reason on the page.
TEST_F(HostileSurroundings, WhitelistOverAnUntrustedCertificateSaysWhy) {
  RepoServer tls(tmp.path("repo"), 8, Tls::on);  // its certificate is never trusted here
  repo().config("version", "2.0").config("module", tls.url()).file("new.txt", fresh).publish();
  AddonPtr a = addon();
  a->check_for_updates(true);
  const Status status = a->view().status;
  EXPECT_EQ(status.txt, "Remote Whitelist file not found");
  EXPECT_NE(status.err.find("certificate"), std::string::npos) << status.err;
  EXPECT_EQ(recorded_version(a->file.local), "1.0");
}

}  // namespace
