/*
 * Flips an add-on's disable, liveries and beta switches and checks that the configuration file,
 * the view and the log agree afterwards. Each test writes configuration files into a fixture
 * folder, loads them through load(), then calls the switch on the add-on it gets back. A switch
 * reads the file again, fills in defaults, writes the whole map and refreshes the view. The later
 * tests cover a switch that drops an earlier check's outcome, one that is refused, and one whose
 * write fails.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>

#include "addons/addon.h"
#include "session/session.h"
#include "support/read_only_folder.h"
#include "support/xplane_fixture.h"

namespace {

namespace fs = std::filesystem;

const std::string silver_text = "Information from local configuration";

// A failed read is reported here but does not stop the test: the map still comes back, and a later
// at() on a missing key then throws.
ConfigMap read_map(const std::string& path) {
  ConfigMap m;
  EXPECT_FALSE(ReadConfig(path, m)) << path;
  return m;
}

// The constructor body runs after all members are built, so verbose logging is on before a test
// loads its first add-on but not while the session itself is constructed.
class Switches : public ::testing::Test {
 protected:
  Switches() { log.set_verbose(true); }

  // The session is the fixture's own even when `dir` lies in another XPlaneFixture, as in the
  // tests that build a folder tree for each case. An error is recorded without ending the test,
  // and the add-on is returned regardless.
  AddonPtr load(const std::string& dir, addon_type genre = Aircraft) {
    auto r = NewAddon(session.services(), dir, genre);
    EXPECT_FALSE(r.error) << r.error.text();
    return r.addon;
  }

  // Declaration order matters: the session is built from the root of `xp`, and since members are
  // destroyed in reverse, it goes away before the log capture and the folder.
  XPlaneFixture xp;
  LogCapture log;
  Session session{xp.root()};
};

// The file starts with three keys and ends with six: the switch writes its own key and also the
// defaults for zone and liveries.
TEST_F(Switches, DisableFillsTheDefaultsAndLocks) {
  const std::string dir = xp.addon("Aircraft/A", {{"name", "A"}, {"module", "http://127.0.0.1/a"}, {"version", "1"}});
  AddonPtr a = load(dir);
  a->Disable(true);
  EXPECT_EQ(read_map(a->file.local), (ConfigMap{{"name", "A"},
                                                {"module", "http://127.0.0.1/a"},
                                                {"version", "1"},
                                                {"zone", "custom"},
                                                {"disabled", "true"},
                                                {"liveries", "true"}}));
  AddonView v = a->view();
  EXPECT_TRUE(v.disabled);
  EXPECT_EQ(v.status.txt, "Addon locked by user");
  EXPECT_EQ(v.status.code, StatusCode::LockedByUser);
  const std::string text = log.text();
  EXPECT_NE(text.find("Setting addon disabled true\n"), std::string::npos);
  // The map is logged with its keys in sorted order, so the text can be compared whole.
  EXPECT_NE(text.find("map[disabled:true liveries:true module:http://127.0.0.1/a name:A version:1 zone:custom]\n"),
            std::string::npos);
  EXPECT_NE(text.find("Writing " + a->file.local + "\n"), std::string::npos);

  a->Disable(false);
  // Unlocking keeps the key and sets it to false; at() would throw if the key had been removed.
  EXPECT_EQ(read_map(a->file.local).at("disabled"), "false");
  v = a->view();
  EXPECT_FALSE(v.disabled);
  EXPECT_EQ(v.status.txt, silver_text);
  EXPECT_EQ(v.status.code, StatusCode::Local);
}

// The whole map is written back, so keys the switch knows nothing of must survive, even an empty
// one. A value is cut at its first bar on reading: x|y is read as x, and x is what the switch then
// writes.
TEST_F(Switches, LiveriesAndOtherKeysSurvive) {
  const std::string dir = xp.addon("Aircraft/A", {{"name", "A"}, {"module", "m"}, {"version", "1"}, {"extra", "x|y"}, {"", "e"}});
  AddonPtr a = load(dir);
  a->Liveries(false);
  const ConfigMap m = read_map(a->file.local);
  EXPECT_EQ(m.at("liveries"), "false");
  EXPECT_EQ(m.at("extra"), "x");
  EXPECT_EQ(m.at(""), "e");
  EXPECT_FALSE(a->view().liveries);
  EXPECT_NE(log.text().find("Setting addon liveries false\n"), std::string::npos);
  // The file may have changed since the add-on was read; the switch starts from disk.
  xp.write("Aircraft/A/quillmarten_updater.cfg", "name|A\nmodule|m\nversion|2\nadded|later\n");
  a->Liveries(true);
  const ConfigMap after = read_map(a->file.local);
  EXPECT_EQ(after.at("added"), "later");
  EXPECT_EQ(after.at("version"), "2");
  EXPECT_EQ(after.at("liveries"), "true");
  // The version read from disk reaches the view too, with no separate reload.
  EXPECT_EQ(a->view().version, "2");
}

TEST_F(Switches, BetaOffGoesBackToTheLocalRepository) {
  const std::string dir = xp.addon("Aircraft/A", {{"name", "A"}, {"module", "http://127.0.0.1/local"}, {"version", "1"}});
  xp.write("Aircraft/A/quillmarten_updater_beta.cfg", "module|http://127.0.0.1/beta\nenabled|true\n");
  AddonPtr a = load(dir);
  // While the beta is enabled its module is the base address, with a slash added at the end; the
  // rest of the test depends on this starting point.
  ASSERT_EQ(a->base_url, "http://127.0.0.1/beta/");
  // The beta file is logged as read, before its defaults are filled in.
  EXPECT_NE(log.text().find("New addon beta map[enabled:true module:http://127.0.0.1/beta]\n"), std::string::npos);
  a->Beta(false);
  // The write also adds the missing zone, as a switch of the local file does.
  EXPECT_EQ(read_map(a->file.beta), (ConfigMap{{"module", "http://127.0.0.1/beta"}, {"enabled", "false"}, {"zone", "custom"}}));
  EXPECT_EQ(a->base_url, "http://127.0.0.1/local/");
  EXPECT_FALSE(a->view().beta_enabled);
  EXPECT_NE(log.text().find("Setting conf.beta.enabled false\n"), std::string::npos);
  a->Beta(true);
  EXPECT_EQ(a->base_url, "http://127.0.0.1/beta/");
}

// The expected file is the original one plus the defaults it lacked. Without an enabled line the
// beta counts as on, so the second case goes from true to false and back, and ends with
// enabled|true written out.
TEST_F(Switches, ToggleBetaTwiceRestoresTheFile) {
  struct Case {
    std::string beta;
    ConfigMap after;
  };
  const Case cases[] = {
      {"module|b\nzone|custom\nenabled|false\n", {{"module", "b"}, {"zone", "custom"}, {"enabled", "false"}}},
      {"module|b\n", {{"module", "b"}, {"zone", "custom"}, {"enabled", "true"}}},
      {"module|b\nenabled|true\nnote|n\n", {{"module", "b"}, {"zone", "custom"}, {"enabled", "true"}, {"note", "n"}}},
  };
  for (const Case& c : cases) {
    XPlaneFixture x;
    const std::string dir = x.addon("Aircraft/A", "A");
    x.write("Aircraft/A/quillmarten_updater_beta.cfg", c.beta);
    AddonPtr a = load(dir);
    const bool before = a->view().beta_enabled;
    const std::string url = a->base_url;
    a->ToggleBeta();
    EXPECT_EQ(a->view().beta_enabled, !before) << c.beta;
    EXPECT_NE(a->base_url, url) << c.beta;
    a->ToggleBeta();
    EXPECT_EQ(read_map(a->file.beta), c.after) << c.beta;
    EXPECT_EQ(a->view().beta_enabled, before);
    EXPECT_EQ(a->base_url, url);
  }
  EXPECT_NE(log.text().find("Toggle conf.beta.enabled new val "), std::string::npos);
}

// The outcome of a check is set by hand, so no repository is needed. Even the liveries switch must
// clear the counts, the remote map and the status, because the add-on is read again.
TEST_F(Switches, SwitchDropsTheCheckOutcome) {
  AddonPtr a = load(xp.addon("Aircraft/A", "A"));
  a->change_state([](AddonState& s) {
    s.checked = true;
    s.stats.missing = 2;
    s.stats.total = 2;
    s.stats.download = 100;
  });
  a->maps.remote = {{"version", "2"}};
  a->state(StatusCode::UpdateAvailable, "Update available", "");
  a->Liveries(false);
  const AddonView v = a->view();
  EXPECT_FALSE(v.checked);
  EXPECT_EQ(v.stats.missing + v.stats.total + v.stats.download, 0);
  EXPECT_TRUE(a->maps.remote.empty());
  EXPECT_EQ(v.status.txt, silver_text);
}

// A switch never writes a map that could lose lines of the file, nor touches an add-on
// a job is working on.
TEST_F(Switches, RefusedSwitchesWriteNothing) {
  struct Case {
    std::string name;
    std::string local_after_load;  // replaces the local file after loading; "-" removes it, "" keeps it
    bool claimed;
    bool beta_switch;
  };
  // Two kinds of refusal: a job holds the add-on, or the file to be switched is gone or
  // incomplete. The second case has no beta file either, so its unchanged status shows that the
  // claim is what decided.
  const Case cases[] = {
      {"job holds it", "", true, false},
      {"job holds it, beta", "", true, true},
      {"local file lost its version", "name|A\nmodule|m\nother|1\n", false, false},
      {"local file gone", "-", false, false},
      {"no beta file", "", false, true},
  };
  for (const Case& c : cases) {
    XPlaneFixture x;
    // One capture for each case, so that a line logged in one case cannot answer for another.
    LogCapture case_log;
    const std::string dir = x.addon("Aircraft/A", {{"name", "A"}, {"module", "m"}, {"version", "1"}});
    AddonPtr a = load(dir);
    // The file is damaged only after loading: the add-on in memory is still complete, and just the
    // switch meets the bad file.
    if (c.local_after_load == "-")
      fs::remove(a->file.local);
    else if (!c.local_after_load.empty())
      x.write("Aircraft/A/quillmarten_updater.cfg", c.local_after_load);
    const bool had_local = fs::exists(a->file.local);
    const std::string local_before = had_local ? read_file(a->file.local) : "";
    // Optional, so that the claim exists only in the cases that need it and can be released by
    // hand before the last check.
    std::optional<AddonClaim> job;
    if (c.claimed) {
      job.emplace(*a);
      ASSERT_TRUE(job->held());
    }
    // A marker status: whether it survives tells a refusal that left the add-on alone from one
    // that read it again.
    a->state(StatusCode::UpdateAvailable, "Checking", "");

    const Error refused = c.beta_switch ? a->ToggleBeta() : a->Disable(true);
    EXPECT_TRUE(refused) << c.name;

    EXPECT_EQ(fs::exists(a->file.local), had_local) << c.name;
    if (had_local) {
      EXPECT_EQ(read_file(a->file.local), local_before) << c.name;
    }
    // Toggling a beta that has no file must not create one.
    EXPECT_FALSE(fs::exists(a->file.beta)) << c.name;
    EXPECT_FALSE(a->view().disabled) << c.name;
    EXPECT_EQ(a->claimed(), c.claimed) << c.name;
    EXPECT_EQ(case_log.text().find("Writing "), std::string::npos) << c.name;
    EXPECT_NE(case_log.text().find("INFO : "), std::string::npos) << c.name;
    // Refused for a job: the job's status stays. Refused for the file: the add-on is read again.
    EXPECT_EQ(a->view().status.txt, c.claimed ? "Checking" : silver_text) << c.name;
    job.reset();
    EXPECT_FALSE(a->claimed()) << c.name;
  }
}

// After a failed write the view must show what the file still says, not the value that was asked
// for.
TEST_F(Switches, FailedWriteIsLoggedAndTheFileReadBack) {
  AddonPtr a = load(xp.addon("Aircraft/A", "A"));
  {
    // Both: a folder that refuses new files still lets its files be written in place.
    ReadOnlyFolder frozen(xp.path("Aircraft/A")), frozen_file(a->file.local);
    if (!frozen.ok() || !frozen_file.ok()) GTEST_SKIP() << "this file system cannot make a folder refuse writes";
    a->Disable(true);
  }
  EXPECT_NE(log.text().find("Error writing " + a->file.local + " "), std::string::npos);
  EXPECT_FALSE(a->view().disabled);
}

}  // namespace
