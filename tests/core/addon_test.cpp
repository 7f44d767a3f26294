/*
 * Checks how an add-on record is built from a folder's configuration files and how it reports its
 * state. A typical test lays out a temporary X-Plane tree, opens a Session on its root, passes a
 * folder to NewAddon and compares the raw key maps, the parsed conf, the base URL and the status.
 * The returned record can be inspected even when an error comes with it, and several tests rely on
 * that. Later tests call refresh_addon on the same record to see what a second read replaces and
 * what it keeps. Errors convert to true on failure, so ASSERT_FALSE on one means the call
 * succeeded.
 */
#include "addons/addon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/session_log.h"
#include "session/session.h"
#include "support/xplane_fixture.h"

namespace {

using Lines2 = std::initializer_list<std::pair<std::string, std::string>>;

// Expected status text after a normal read. It also stays in place when a required key is missing,
// whereas a bad beta file replaces it.
const std::string silver_text = "Information from local configuration";

// Switches verbose logging on for a scope. The destructor turns it off even when an ASSERT leaves
// the test early. It holds only a reference, so declare it after the LogCapture: locals are
// destroyed in reverse order, and the capture must still exist when the destructor runs.
struct Verbose {
  explicit Verbose(LogCapture& log) : log(log) { log.set_verbose(true); }
  ~Verbose() { log.set_verbose(false); }
  LogCapture& log;
};

TEST(AddonRecord, ThreeKeyFileGetsDefaultsByKind) {
  XPlaneFixture xp;
  Session session{xp.root()};
  LogCapture log;
  const std::string dir = xp.addon("Aircraft/Jet", {{"name", "Jet"}, {"module", "http://127.0.0.1/jet"}, {"version", "1.2"}});
  xp.write("Custom Scenery/Pack/" + std::string(local_config_name),
           config_text({{"name", "Pack"}, {"module", "http://127.0.0.1/pack"}, {"version", "2"}}));

  // The trailing slash is passed on purpose. The record must drop it, or the file paths built from
  // base_path below would contain a double slash.
  auto jet = NewAddon(session.services(), dir + "/", Aircraft);
  ASSERT_FALSE(jet.error) << jet.error.text();
  const Addon& a = *jet.addon;
  EXPECT_EQ(a.base_path, dir);
  EXPECT_EQ(a.file.local, dir + "/quillmarten_updater.cfg");
  EXPECT_EQ(a.file.beta, dir + "/quillmarten_updater_beta.cfg");
  // The file has three keys and the map has six: zone, disabled and liveries are filled in as
  // text, and conf is then parsed from the completed map.
  EXPECT_EQ(a.maps.local, (ConfigMap{{"name", "Jet"},
                                     {"module", "http://127.0.0.1/jet"},
                                     {"version", "1.2"},
                                     {"zone", "custom"},
                                     {"disabled", "false"},
                                     {"liveries", "true"}}));
  EXPECT_EQ(a.conf.local.name, "Jet");
  EXPECT_EQ(a.conf.local.zone, "custom");
  EXPECT_EQ(a.conf.local.version, "1.2");
  EXPECT_TRUE(a.conf.local.liveries);
  EXPECT_FALSE(a.conf.local.disabled);
  EXPECT_FALSE(a.conf.beta.installed);
  // The zone defaulted to "custom", so the module itself is the address and gains a closing slash.
  EXPECT_EQ(a.base_url, "http://127.0.0.1/jet/");
  const AddonView v = a.view();
  EXPECT_EQ(v.status.txt, silver_text);
  EXPECT_EQ(v.status.code, StatusCode::Local);
  EXPECT_EQ(v.status.err, "");

  auto pack = NewAddon(session.services(), xp.path("Custom Scenery/Pack"), Scenery);
  ASSERT_FALSE(pack.error);
  // The liveries default depends on the kind passed to NewAddon. Scenery gets no such key, and its
  // parsed flag stays false.
  EXPECT_FALSE(pack.addon->maps.local.contains("liveries"));
  EXPECT_FALSE(pack.addon->conf.local.liveries);
  // A scenery keeps a "liveries" line it happens to carry, but never reads it.
  xp.write("Custom Scenery/Pack/" + std::string(local_config_name),
           config_text({{"name", "Pack"}, {"module", "m"}, {"version", "2"}, {"liveries", "true"}}));
  ASSERT_FALSE(pack.addon->refresh_addon());
  EXPECT_EQ(pack.addon->maps.local.at("liveries"), "true");
  EXPECT_FALSE(pack.addon->conf.local.liveries);
}

TEST(AddonRecord, RequiredKeysAreCheckedInOrder) {
  struct Case {
    std::string file;
    std::string missing;  // empty: the file is complete
  };
  // Only the first missing key is reported, in the order name, module, version. "version|1" lacks
  // both name and module, yet the error names just name.
  const Case cases[] = {
      {"version|1\n", "name"},
      {"module|m\nversion|1\n", "name"},
      {"name|A\nversion|1\n", "module"},
      {"name|A\nmodule|m\n", "version"},
      {"name|\nmodule|m\nversion|1\n", ""},   // an empty value counts as present
      {"Name|A\nmodule|m\nversion|1\n", "name"},  // keys are case-sensitive
      {"\xEF\xBB\xBFname|A\nmodule|m\nversion|1\n", "name"},  // a byte-order mark is part of the first key
      {"name|A\r\nmodule|m\r\nversion|1\r\n", ""},
      {"", "name"},
  };
  for (const Case& c : cases) {
    XPlaneFixture xp;
    Session session{xp.root()};
    LogCapture log;
    // write returns the full path of the new file, which the expected message repeats.
    const std::string cfg = xp.write("Aircraft/A/quillmarten_updater.cfg", c.file);
    auto r = NewAddon(session.services(), xp.path("Aircraft/A"), Aircraft);
    if (c.missing.empty()) {
      EXPECT_FALSE(r.error) << c.file;
      // A complete file has no message to compare, so the loop moves on to the next case.
      continue;
    }
    const std::string msg = "Failed to fetch " + c.missing + " in local config file " + cfg;
    ASSERT_TRUE(r.error) << c.file;
    EXPECT_EQ(r.error.text(), msg);
    // The same message goes to two places, the returned error and the log, where an INFO entry is
    // expected.
    EXPECT_NE(log.text().find("INFO : "), std::string::npos);
    EXPECT_NE(log.text().find(msg), std::string::npos);
    // A missing key does not change the status: the record still shows the normal local text, so a
    // caller has to look at the returned error.
    EXPECT_EQ(r.addon->view().status.txt, silver_text);
  }
}

TEST(AddonRecord, ReadsOddlyWrittenFiles) {
  XPlaneFixture xp;
  Session session{xp.root()};
  LogCapture log;
  // "|" inside a value cuts it; an empty key is kept; CR LF line ends; a space and
  // non-ASCII letters in the folder name.
  const std::string dir = xp.addon("Aircraft/Été Jet 747", {{"name", "Été"},
                                                             {"module", "http://127.0.0.1/a|b"},
                                                             {"version", "1 "},
                                                             {"", "x"},
                                                             {"extra", "kept"}});
  auto r = NewAddon(session.services(), dir, Aircraft);
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(r.addon->conf.local.name, "Été");
  EXPECT_EQ(r.addon->conf.local.module, "http://127.0.0.1/a");
  EXPECT_EQ(r.addon->conf.local.version, "1 ");
  EXPECT_EQ(r.addon->maps.local.at(""), "x");
  EXPECT_EQ(r.addon->maps.local.at("extra"), "kept");

  // A line longer than the limit ends the reading: what follows it is not seen.
  xp.write("Aircraft/Long/quillmarten_updater.cfg",
           "name|L\nmodule|m\nnote|" + std::string(70000, 'x') + "\nversion|1\n");
  // Name and module stand before the 70000-character line and are read. Version stands after it,
  // so it is the key reported missing, and the overlong line itself raises no separate error.
  auto longer = NewAddon(session.services(), xp.path("Aircraft/Long"), Aircraft);
  ASSERT_TRUE(longer.error);
  EXPECT_EQ(longer.error.text(), "Failed to fetch version in local config file " + xp.path("Aircraft/Long/quillmarten_updater.cfg"));
}

TEST(AddonRecord, OnlyExactTrueLocks) {
  const std::pair<std::string, bool> cases[] = {
      {"true", true}, {"TRUE", false}, {"yes", false}, {"True", false}, {" true", false}, {"1", false}, {"", false}};
  // The comparison is exact, with no trimming or case folding, so " true" and "TRUE" both leave
  // the add-on unlocked. The map keeps the text as written; only the parsed flag and the status
  // follow the comparison.
  for (const auto& [value, locked] : cases) {
    XPlaneFixture xp;
    Session session{xp.root()};
    LogCapture log;
    const std::string dir = xp.addon("Aircraft/A", {{"name", "A"}, {"module", "m"}, {"version", "1"}, {"disabled", value}});
    auto r = NewAddon(session.services(), dir, Aircraft);
    ASSERT_FALSE(r.error);
    const AddonView v = r.addon->view();
    EXPECT_EQ(v.disabled, locked) << value;
    EXPECT_EQ(v.status.txt, locked ? "Addon locked by user" : silver_text) << value;
    EXPECT_EQ(v.status.code, locked ? StatusCode::LockedByUser : StatusCode::Local) << value;
    EXPECT_EQ(r.addon->maps.local.at("disabled"), value);
  }
}

TEST(AddonRecord, BaseUrlFromZoneAndModule) {
  const std::string cdn = "https://";
  struct Case {
    std::string zone, module, url;
  };
  const Case cases[] = {
      {"custom", "http://127.0.0.1/repo", "http://127.0.0.1/repo/"},
      {"custom", "http://127.0.0.1/repo///", "http://127.0.0.1/repo/"},
      {"custom", "", "/"},
      {"custom", "///", "/"},
      {"custom", "https://example.test/a b/", "https://example.test/a b/"},
      {"zone7", "jet", cdn + "zone7" + QM_CDN_HOST_SUFFIX + "jet/"},
      {"zone7", "jet//", cdn + "zone7" + QM_CDN_HOST_SUFFIX + "jet/"},
      {"Custom", "jet", cdn + "Custom" + QM_CDN_HOST_SUFFIX + "jet/"},
      {"", "jet", cdn + QM_CDN_HOST_SUFFIX + "jet/"},
  };
  for (const Case& c : cases) {
    XPlaneFixture xp;
    Session session{xp.root()};
    LogCapture log;
    const std::string dir = xp.addon("Aircraft/A", {{"name", "A"}, {"module", c.module}, {"version", "1"}, {"zone", c.zone}});
    auto r = NewAddon(session.services(), dir, Aircraft);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.addon->base_url, c.url) << c.zone << " " << c.module;
  }
}

TEST(AddonRecord, BetaConfiguration) {
  struct Case {
    std::string beta;  // file text; "-" for no file
    bool installed, enabled;
    std::string url;
    std::string error_suffix;  // empty: no error
  };
  // A beta file needs a module line; zone defaults to "custom", and a missing enabled line means
  // enabled. Any other value than "true" there leaves the beta installed but switched off, and the
  // base URL then comes from the local module.
  const Case cases[] = {
      {"-", false, false, "http://127.0.0.1/local/", ""},
      {"module|http://127.0.0.1/beta\n", true, true, "http://127.0.0.1/beta/", ""},
      {"module|http://127.0.0.1/beta\nenabled|false\n", true, false, "http://127.0.0.1/local/", ""},
      {"module|http://127.0.0.1/beta\nenabled|yes\n", true, false, "http://127.0.0.1/local/", ""},
      {"module|b\nzone|z\n", true, true, std::string("https://z") + QM_CDN_HOST_SUFFIX + "b/", ""},
      {"zone|custom\nenabled|true\n", false, false, "", " is missing the module line"},
      {"", false, false, "", " is missing the module line"},
  };
  for (const Case& c : cases) {
    XPlaneFixture xp;
    Session session{xp.root()};
    LogCapture log;
    const std::string dir = xp.addon("Aircraft/A", {{"name", "A"}, {"module", "http://127.0.0.1/local"}, {"version", "1"}});
    const std::string beta = dir + "/quillmarten_updater_beta.cfg";
    // "-" writes no file at all, which is a normal state. The empty string does write a file, and
    // an empty beta file is an error because it has no module line.
    if (c.beta != "-") xp.write("Aircraft/A/quillmarten_updater_beta.cfg", c.beta);
    auto r = NewAddon(session.services(), dir, Aircraft);
    // Bound before the error is checked, because the failing cases inspect the record too.
    const Addon& a = *r.addon;
    EXPECT_EQ(a.conf.beta.installed, c.installed) << c.beta;
    if (!c.error_suffix.empty()) {
      ASSERT_TRUE(r.error) << c.beta;
      EXPECT_EQ(r.error.text(), beta + c.error_suffix);
      // Unlike a missing local key, a missing beta module turns the status into LocalError, with
      // the full message in err.
      const AddonView v = a.view();
      EXPECT_EQ(v.status.code, StatusCode::LocalError);
      EXPECT_EQ(v.status.txt, "Failed to fetch module in local beta config file");
      EXPECT_EQ(v.status.err, beta + c.error_suffix);
      EXPECT_EQ(a.base_url, "");  // never selected
      continue;
    }
    ASSERT_FALSE(r.error) << c.beta;
    EXPECT_EQ(a.conf.beta.enabled, c.enabled) << c.beta;
    EXPECT_EQ(a.base_url, c.url) << c.beta;
    if (c.installed) {
      // Only one of the installed cases has its own zone line, with the value z; the others must
      // show the default filled into the map.
      EXPECT_EQ(a.maps.beta.at("zone"), c.beta.find("zone|") == std::string::npos ? "custom" : "z");
      EXPECT_TRUE(a.maps.beta.contains("enabled"));
    } else {
      EXPECT_TRUE(a.maps.beta.empty());
    }
  }
}

TEST(AddonRecord, UnreadableBetaFileShowsTheReadError) {
  XPlaneFixture xp;
  Session session{xp.root()};
  LogCapture log;
  const std::string dir = xp.addon("Aircraft/A", "A");
  // A link to itself exists as a name but cannot be opened, even by root.
  xp.symlink("quillmarten_updater_beta.cfg", "Aircraft/A/quillmarten_updater_beta.cfg");
  auto r = NewAddon(session.services(), dir, Aircraft);
  ASSERT_TRUE(r.error);
  const AddonView v = r.addon->view();
  EXPECT_EQ(v.status.code, StatusCode::LocalError);
  EXPECT_EQ(v.status.txt, "Failed to read local beta configuration");
  // The status joins path and reason with " : ", while the log line below puts a single space
  // between them.
  EXPECT_EQ(v.status.err, dir + "/quillmarten_updater_beta.cfg : " + r.error.text());
  EXPECT_NE(log.text().find("Error reading " + dir + "/quillmarten_updater_beta.cfg " + r.error.text()),
            std::string::npos);
}

TEST(AddonRecord, IgnoreListIsTakenVerbatim) {
  XPlaneFixture xp;
  Session session{xp.root()};
  LogCapture log;
  const std::string dir = xp.addon("Aircraft/A", "A");
  auto r = NewAddon(session.services(), dir, Aircraft);
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(r.addon->ignore.empty());
  // A folder without an ignore file is normal: the set is empty and the log does not mention it.
  EXPECT_EQ(log.text().find("ignore"), std::string::npos);

  xp.write("Aircraft/A/quillmarten_updater_ignore.txt", "objects/a.obj \r\n# not a comment\nx|y\n\nplain");
  ASSERT_FALSE(r.addon->refresh_addon());
  // The set shows the reading rules. The carriage return is dropped but the space before it stays,
  // "#" and "|" have no meaning, the blank line becomes an empty entry, and the last line counts
  // without a line end.
  EXPECT_EQ(r.addon->ignore,
            (KeySet{"objects/a.obj ", "# not a comment", "x|y", "", "plain"}));
}

TEST(AddonRecord, RefreshResetsTheCheckButKeepsTheConfiguration) {
  XPlaneFixture xp;
  Session session{xp.root()};
  LogCapture log;
  const std::string dir = xp.addon("Aircraft/A", "A");
  auto r = NewAddon(session.services(), dir, Aircraft);
  Addon& a = *r.addon;
  // Stands in for a finished check. The values are nonzero so that a reset can be told from fields
  // that were never set.
  a.change_state([](AddonState& s) {
    s.checked = true;
    s.stats = {3, 4, 7, 1000, 2, 7, 1000};
  });
  a.maps.remote = {{"name", "A"}};
  a.state(StatusCode::UpToDate, "Up to date", "x");

  ASSERT_FALSE(a.refresh_addon());
  AddonView v = a.view();
  EXPECT_FALSE(v.checked);
  EXPECT_EQ(v.stats.missing + v.stats.changed + v.stats.total + v.stats.download, 0);
  // The error count of 2 outlives the refresh while the missing, changed, total and download
  // counts go back to zero.
  EXPECT_EQ(v.stats.errors, 2);
  EXPECT_TRUE(a.maps.remote.empty());
  EXPECT_EQ(v.status.txt, silver_text);

  // A failed refresh leaves the earlier configuration alone.
  std::filesystem::remove(a.file.local);
  // With the file gone the refresh fails part way: the raw map is already emptied, but the parsed
  // conf, the base URL and the error count still hold the earlier values. Code that runs after a
  // failed refresh must not expect maps.local and conf.local to agree.
  const Error e = a.refresh_addon();
  ASSERT_TRUE(e);
  EXPECT_NE(log.text().find("Error reading " + a.file.local + " " + e.text()), std::string::npos);
  EXPECT_TRUE(a.maps.local.empty());
  EXPECT_EQ(a.conf.local.name, "A");
  EXPECT_EQ(a.view().stats.errors, 2);
  EXPECT_EQ(a.base_url, "http://127.0.0.1:1/A/");
}

TEST(AddonRecord, StatusSetters) {
  Session session{"."};
  // Built directly rather than through NewAddon, since the setter needs no configuration files.
  Addon a(session.services());
  // Both arguments go into the short text. The longer explanation in err does not name the missing
  // item.
  a.state_miss("Remote", "version");
  const AddonView v = a.view();
  EXPECT_EQ(v.status.code, StatusCode::RemoteError);
  EXPECT_EQ(v.status.txt, "Remote configuration is missing version information");
  EXPECT_EQ(v.status.err,
            "Remote configuration file is missing important information, contact the addon developer.");
}

TEST(AddonRecord, ViewIsOneConsistentSnapshot) {
  XPlaneFixture xp;
  Session session{xp.root()};
  LogCapture log;
  auto r = NewAddon(session.services(), xp.addon("Aircraft/A", "A"), Aircraft);
  Addon& a = *r.addon;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  // The reader takes snapshots while the main thread changes the status. "red", RemoteError and
  // "r" are set together, so each snapshot must have all three or none; a mix is counted in torn.
  // The status written by a refresh has none of them and passes.
  std::thread reader([&] {
    while (!stop) {
      const AddonView v = a.view();
      // Colour, text and detail always belong to the same state() call.
      if ((v.status.code == StatusCode::RemoteError) != (v.status.txt == "red") ||
          (v.status.code == StatusCode::RemoteError) != (v.status.err == "r"))
        ++torn;
    }
  });
  for (int i = 0; i < 300; ++i) {
    a.state(StatusCode::RemoteError, "red", "r");
    a.state(StatusCode::UpdateAvailable, "cyan", "c");
    // Runs at i = 0, 30, up to 270, so ten refreshes are mixed in with the 600 state calls.
    if (i % 30 == 0) {
      ASSERT_FALSE(a.refresh_addon());
    }
  }
  // Must come before the join, since the reader loops until it sees this flag.
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

TEST(AddonRecord, WriteMapReportsFailure) {
  TempDir dir;
  LogCapture log;
  const std::string bad = dir.path("no/such/folder/file.cfg");
  const Error e = WriteMap(bad, {{"a", "b"}});
  ASSERT_TRUE(e);
  EXPECT_NE(log.text().find("Error writing " + bad + " " + e.text()), std::string::npos);
  const std::string good = dir.path("file.cfg");
  // The bar in the value is written without escaping. By the reading rule tested above, "a|b|c"
  // would come back as a with the value b.
  ASSERT_FALSE(WriteMap(good, {{"a", "b|c"}}));
  EXPECT_EQ(read_file(good), "a|b|c\n");
}

TEST(AddonRecord, LogTextShowsTheRecord) {
  XPlaneFixture xp;
  Session session{xp.root()};
  LogCapture log;
  // Set before NewAddon so that the lines logged while the record is built are captured in verbose
  // mode too.
  Verbose verbose(log);
  const std::string dir = xp.addon("Aircraft/A", {{"name", "A"}, {"module", "http://127.0.0.1/a"}, {"version", "1"}});
  auto r = NewAddon(session.services(), dir, Aircraft);
  r.addon->ignore = {"b", "a"};
  const std::string t = log_text(*r.addon);
  // rfind with position 0 can only match at the start, so this tests a prefix.
  EXPECT_EQ(t.rfind("{0 " + dir + " http://127.0.0.1/a/ {" + dir + "/quillmarten_updater.cfg ", 0), 0u) << t;
  // The three spaces in "{false   false}" are the separators around two empty strings, because
  // there is no beta file. They must not be collapsed.
  EXPECT_NE(t.find("{{A http://127.0.0.1/a custom 1 true false} {false   false}}"), std::string::npos) << t;
  EXPECT_NE(t.find("{map[disabled:false liveries:true module:http://127.0.0.1/a name:A version:1 zone:custom] map[] map[]}"),
            std::string::npos)
      << t;
  // The ignore set was filled as b, a and prints in sorted order. The space before the closing
  // braces follows from the empty err field.
  EXPECT_NE(t.find("{[a b]} false false {0 0 0 0 0 0 0} {local " + silver_text + " }}"),
            std::string::npos)
      << t;
  LogInfo("Record", *r.addon);
  EXPECT_NE(log.text().find("Record " + t + "\n"), std::string::npos);
  EXPECT_NE(log.text().find("New addon conf map[disabled:false liveries:true module:http://127.0.0.1/a name:A "
                            "version:1 zone:custom]"),
            std::string::npos);
}

}  // namespace
