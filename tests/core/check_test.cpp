#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "base/checksum.h"
#include "repository/keys.h"
#include "session/session.h"
#include "support/engine_fixture.h"
#include "support/unopenable_file.h"

namespace {

namespace fs = std::filesystem;

using Check = EngineTest;

const std::string repair = "Recommended action: do an upgrade/repair.";
const StatusIs crc_failed{StatusCode::CheckError, "Error while computing CRC32",
                          "Check <X-Plane>/quillmarten_updater_log.txt for more information about offending files"};

TEST_F(Check, OutcomeByFilesAndVersions) {
  struct Case {
    const char* what;
    bool damaged;
    std::string remote_version;
    StatusIs status;
  } cases[] = {
      {"all match", false, "1.0", {StatusCode::UpToDate, "All files are up to date", ""}},
      {"all match, new version",
       false,
       "2.0",
       {StatusCode::VersionMismatch, "Files up to date but local and remote versions mismatch",
        "Local: 1.0  Remote: 2.0\n This can be fixed by doing an update/repair"}},
      {"damaged", true, "1.0", {StatusCode::RepairNeeded, "2 Files are missing or need to be repaired: 1.50 kiB", repair}},
      {"damaged, new version", true, "2.0", {StatusCode::UpdateAvailable, "Version 2.0 available, 2 Files to download: 1.50 kiB", repair}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tmp.path("addons"));
    repo().file("a.txt", std::string(600, 'a'))
        .file("b/c.txt", std::string(1000, 'c'))
        .file("d.txt", std::string(536, 'd'))
        .config("version", c.remote_version)
        .publish();
    AddonPtr a = addon();
    tmp.write("addons/Plane/a.txt", std::string(600, 'a'));
    tmp.write("addons/Plane/b/c.txt", std::string(1000, 'c'));
    tmp.write("addons/Plane/d.txt", std::string(536, 'd'));
    if (c.damaged) {
      fs::remove(local("b/c.txt"));
      tmp.write("addons/Plane/d.txt", std::string(536, 'x'));
    }

    a->check_for_updates(false);

    EXPECT_TRUE(HasStatus(*a, c.status));
    const AddonView v = a->view();
    EXPECT_TRUE(v.checked);
    EXPECT_FALSE(v.updating);
    EXPECT_EQ(v.stats.missing, c.damaged ? 1 : 0);
    EXPECT_EQ(v.stats.changed, c.damaged ? 1 : 0);
    EXPECT_EQ(v.stats.total, c.damaged ? 2 : 0);
    EXPECT_EQ(v.stats.download, c.damaged ? 1536 : 0);
    // What is left in the whitelist is exactly what an update fetches.
    const std::set<std::string> planned = planned_keys(*a);
    EXPECT_EQ(planned.size(), c.damaged ? 2u : 0u);
    EXPECT_EQ(planned.count("b/c.txt") + planned.count("d.txt"), c.damaged ? 2u : 0u);
  }
}

// Plain keys are opened below the add-on's folder, other keys by their cleaned full path;
// both find the same files, also when the folder is reached through a link.
TEST_F(Check, KeysOfEveryFormFindTheirFiles) {
  const auto crc = [](std::string_view text) { return crc32_update(0, text.data(), text.size()); };
  repo().file("a.txt", "right a")
      .file("d/e/f.txt", "right f")
      .listed("./g.txt", crc("right g"))
      .listed("d//h.txt", crc("right h"))
      .listed("d/./i.txt", crc("right i"))
      .publish();
  AddonPtr plane = addon();
  tmp.write("addons/Plane/a.txt", "right a");
  tmp.write("addons/Plane/d/e/f.txt", "wrong f");  // changed
  tmp.write("addons/Plane/g.txt", "right g");
  // d/h.txt missing
  tmp.write("addons/Plane/d/i.txt", "wrong i");  // changed
  std::vector<AddonPtr> addons{plane};
  // The same add-on reached through a link, where the system can make one (wine cannot).
  std::error_code no_links;
  fs::create_directory_symlink(local(""), tmp.path("addons/Link"), no_links);
  if (!no_links) {
    NewAddonResult linked = NewAddon(session.services(), tmp.path("addons/Link"), Aircraft);
    ASSERT_FALSE(linked.error);
    addons.push_back(linked.addon);
  }

  for (const AddonPtr& a : addons) {
    SCOPED_TRACE(a->base_path);
    a->check_for_updates(false);
    const AddonView v = a->view();
    EXPECT_EQ(v.stats.changed, 2);
    EXPECT_EQ(v.stats.missing, 1);
    std::set<std::string> left;
    for (const std::string& key : planned_keys(*a)) left.emplace(key);
    EXPECT_EQ(left, (std::set<std::string>{"d/e/f.txt", "d//h.txt", "d/./i.txt"}));
  }
}

TEST_F(Check, RemoteConfigurationProblems) {
  struct Case {
    const char* what;
    std::string key;
    std::optional<std::string> value;
    StatusIs status;
  } cases[] = {
      {"no module", "module", std::nullopt,
       {StatusCode::RemoteError, "Remote configuration is missing module information",
        "Remote configuration file is missing important information, contact the addon developer."}},
      {"no name", "name", std::nullopt,
       {StatusCode::RemoteError, "Remote configuration is missing name information",
        "Remote configuration file is missing important information, contact the addon developer."}},
      {"no version", "version", std::nullopt,
       {StatusCode::RemoteError, "Remote configuration is missing version information",
        "Remote configuration file is missing important information, contact the addon developer."}},
      {"no locked", "locked", std::nullopt,
       {StatusCode::RemoteError, "Remote configuration is missing lock information",
        "Remote configuration file is missing important information, contact the addon developer."}},
      {"locked", "locked", "true",
       {StatusCode::RepositoryLocked, "Update repository locked for maintenance",
        "Updates are not possible until the lock is removed by the developer."}},
      {"True is not locked", "locked", "True", {StatusCode::UpToDate, "All files are up to date", ""}},
      {"yes is not locked", "locked", "yes", {StatusCode::UpToDate, "All files are up to date", ""}},
      {"no zone means custom", "zone", std::nullopt, {StatusCode::UpToDate, "All files are up to date", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RepoBuilder r = repo();
    r.config(c.key, c.value).publish();
    AddonPtr a = addon();
    a->check_for_updates(false);
    EXPECT_TRUE(HasStatus(*a, c.status));
    EXPECT_EQ(a->view().checked, c.status.code == StatusCode::UpToDate);
    // A configuration without "zone" is not a move: the local file stays as it was.
    EXPECT_EQ(read_file(local(local_config_name)), "name|Plane\nmodule|" + module() + "\nversion|1.0\n");
  }
}

TEST_F(Check, UnreachableRemoteConfiguration) {
  AddonPtr a = addon();  // nothing published
  a->check_for_updates(false);
  const AddonView v = a->view();
  EXPECT_EQ(v.status.code, StatusCode::RemoteError);
  EXPECT_EQ(v.status.txt, "Error retrieving remote config");
  EXPECT_TRUE(v.status.err.starts_with(module() + "quillmarten_updater.cfg : ")) << v.status.err;
  EXPECT_FALSE(v.checked);
}

TEST_F(Check, MissingWhitelistSwitchesTheAddonOffForTheSession) {
  repo().publish();
  fs::remove(tmp.path("repo/quillmarten_updater_whitelist.txt"));
  AddonPtr a = addon();
  a->check_for_updates(false);
  const AddonView v = a->view();
  EXPECT_EQ(v.status.txt, "Remote Whitelist file not found");
  EXPECT_TRUE(v.disabled);
  EXPECT_FALSE(v.checked);

  // The jobs now pass it by silently.
  server.reset_stats();
  session.check_one(a);
  session.update_all({a});
  session.wait_for_jobs();
  EXPECT_TRUE(server.stats().requests.empty());
  EXPECT_TRUE(events->seen().jobs.empty());
}

// A repository that moved writes its new name and address into the local configuration,
// even when it is locked, and the lists then come from the new address.
TEST_F(Check, RepositoryMove) {
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked);
    fs::remove_all(tmp.path("repo"));
    repo().config("module", module("v2")).config("name", "Plane Mk2").config("locked", locked ? "true" : "false").publish();
    repo("v2").file("a.txt", "new home").config("name", "Plane Mk2").publish();
    AddonPtr a = addon(Aircraft, "", "Plane", {{"custom_key", "kept"}});
    server.reset_stats();

    a->check_for_updates(false);

    ConfigMap written;
    ASSERT_FALSE(ReadConfig(local(local_config_name), written));
    EXPECT_EQ(written.at("name"), "Plane Mk2");
    EXPECT_EQ(written.at("module"), module("v2"));
    EXPECT_EQ(written.at("zone"), "custom");
    EXPECT_EQ(written.at("version"), "1.0");
    EXPECT_EQ(written.at("custom_key"), "kept");
    EXPECT_EQ(a->base_url, module("v2") + "/");
    EXPECT_EQ(a->view().name, "Plane Mk2");
    EXPECT_EQ(requests_for("v2/quillmarten_updater_whitelist.txt"), locked ? 0 : 1);
    if (locked) {
      EXPECT_EQ(a->view().status.txt, "Update repository locked for maintenance");
    } else {
      EXPECT_EQ(a->view().status.txt, "1 Files are missing or need to be repaired: 8 bytes");
    }
  }
}

TEST_F(Check, LiveriesRuleAppliesToAircraftOnly) {
  repo().file("liveries/red/a.png", "1")
      .file("Liveries/blue/b.png", "2")
      .file("liveries.txt", "3")
      .file("objects/liveries/c.obj", "4")
      .publish();
  struct Case {
    addon_type genre;
    std::string liveries;
    std::int64_t missing;
  } cases[] = {{Aircraft, "false", 1}, {Aircraft, "true", 4}, {Scenery, "false", 4}, {Plugins, "false", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.genre) + " liveries " + c.liveries);
    AddonPtr a = addon(c.genre, "", "Plane", {{"liveries", c.liveries}});
    a->check_for_updates(false);
    EXPECT_EQ(a->view().stats.missing, c.missing);
    EXPECT_TRUE(planned_keys(*a).contains("objects/liveries/c.obj"));
  }
}

TEST_F(Check, IgnoredKeysAreNeverComparedNorFetched) {
  repo().file("a.txt", "a").file("b.txt", "b").file("c.txt", "c").publish();
  AddonPtr a = addon();
  // Matched by exact text: the line with a trailing blank does not cover c.txt.
  tmp.write("addons/Plane/quillmarten_updater_ignore.txt", "a.txt\nb.txt\nc.txt \n");
  tmp.write("addons/Plane/b.txt", "locally changed");

  a->check_for_updates(true);

  EXPECT_FALSE(fs::exists(local("a.txt")));
  EXPECT_EQ(read_file(local("b.txt")), "locally changed");
  EXPECT_EQ(read_file(local("c.txt")), "c");
  EXPECT_EQ(requests_for("a.txt") + requests_for("b.txt"), 0);
}

// The sizes list and the blacklist come in while the files are read: a check whose two
// lists arrive long after the files were read ends as one that had them first.
TEST_F(Check, SizesAndBlacklistArrivingLastCountAsIfFirst) {
  repo().file("a.txt", std::string(600, 'a'))
      .file("b/c.txt", std::string(1000, 'c'))
      .file("kept.txt", "kept")
      .file("ignored.txt", "remote")
      .black("kept.txt")
      .black("ignored.txt")
      .black("gone.txt")
      .publish();
  AddonPtr a = addon();
  tmp.write("addons/Plane/a.txt", std::string(600, 'a'));
  tmp.write("addons/Plane/kept.txt", "kept");
  tmp.write("addons/Plane/ignored.txt", "local");
  tmp.write("addons/Plane/gone.txt", "old");
  tmp.write("addons/Plane/quillmarten_updater_ignore.txt", "ignored.txt\n");
  for (const char* list : {"quillmarten_updater_sizeslist.txt", "quillmarten_updater_blacklist.txt"})
    server.set_fault(list, Fault::Slow(8, std::chrono::milliseconds(30)));

  a->check_for_updates(false);
  EXPECT_EQ(a->view().status.txt, "1 Files are missing or need to be repaired: 1000 bytes");
  EXPECT_EQ(a->view().check_listed, 0) << "the count of files to check is reset at the end";

  a->check_for_updates(true);
  EXPECT_EQ(a->view().status.txt, "All files successfully updated or repaired");
  EXPECT_EQ(read_file(local("b/c.txt")), std::string(1000, 'c'));
  // Whitelisted files stay whatever the blacklist says, the ignored one too; the rest goes.
  EXPECT_EQ(read_file(local("kept.txt")), "kept");
  EXPECT_EQ(read_file(local("ignored.txt")), "local");
  EXPECT_FALSE(fs::exists(local("gone.txt")));
}

// Keys that would reach outside the add-on, or hold control bytes, are neither checked,
// nor fetched.
TEST_F(Check, HostileKeysAreIgnored) {
  tmp.write("outside.txt", "precious");
  repo().file("good.txt", "good")
      .listed("../outside.txt", 1)
      .listed("x/../../outside.txt", 1)
      .listed("../../outside.txt", 1)
      .listed(".", 1)
      .listed("ctl\x01.txt", 1)
      .listed("tab\t.txt", 1)
      .listed(std::string("nul\0.txt", 8), 1)
      .publish();
  AddonPtr a = addon();

  a->check_for_updates(true);

  EXPECT_EQ(read_file(tmp.path("outside.txt")), "precious");
  EXPECT_FALSE(fs::exists(tmp.path("addons/outside.txt")));
  EXPECT_EQ(read_file(local("good.txt")), "good");
  EXPECT_TRUE(HasStatus(*a, {StatusCode::Updated, "All files successfully updated or repaired", ""}));
  ASSERT_EQ(requests_for("good.txt"), 1);
  for (const SeenRequest& r : server.stats().requests) EXPECT_EQ(r.path.find(".."), std::string::npos) << r.path;
}

// A negative value only asks for the file to be there; one past any CRC-32 could never be
// checked, so its entry is passed over, and the log says so.
TEST_F(Check, ValuesOutsideTheChecksumRange) {
  repo().file("present.txt", "p")
      .file("sometimes.txt", "s")
      .file("always.txt", "a")
      .listed("present.txt", -1)
      .listed("sometimes.txt", -1)
      .listed("always.txt", 4294967296)
      .listed("folder", -1)
      .without_sizes()
      .publish();
  AddonPtr a = addon();
  tmp.write("addons/Plane/present.txt", "different content, never read");
  tmp.write("addons/Plane/always.txt", "a");
  tmp.mkdir("addons/Plane/folder");  // never read either: a negative value only asks for presence

  a->check_for_updates(false);

  const AddonView v = a->view();
  EXPECT_EQ(v.stats.missing, 1);  // sometimes.txt
  EXPECT_EQ(v.stats.changed, 0);
  EXPECT_TRUE(HasStatus(*a, {StatusCode::RepairNeeded, "1 Files are missing or need to be repaired: 0", repair}));
  EXPECT_FALSE(planned_keys(*a).contains("always.txt"));
  EXPECT_NE(log.text().find("1 entry passed over: \"always.txt\" (a checksum out of range)\n"), std::string::npos)
      << log.text();
}

// A large add-on's files are read on several threads; every file must still be counted
// once, in the right column, and only the files to fetch stay in the whitelist.
TEST_F(Check, ManyFilesAreEachCountedOnce) {
  RepoBuilder r = repo();
  std::int64_t expected_bytes = 0;
  std::set<std::string> expected_left;
  for (int i = 0; i < 400; ++i) {
    const std::string key = "f/" + std::to_string(i) + ".txt";
    const std::string content(100 + i, static_cast<char>('a' + i % 26));
    r.file(key, content);
    switch (i % 4) {
      case 0:  // missing
        expected_bytes += static_cast<std::int64_t>(content.size());
        expected_left.insert(key);
        break;
      case 1:  // damaged
        tmp.write("addons/Plane/" + key, content + "x");
        expected_bytes += static_cast<std::int64_t>(content.size());
        expected_left.insert(key);
        break;
      default:  // whole
        tmp.write("addons/Plane/" + key, content);
    }
  }
  r.publish();
  AddonPtr a = addon();

  a->check_for_updates(false);

  const AddonView v = a->view();
  EXPECT_EQ(v.stats.missing, 100);
  EXPECT_EQ(v.stats.changed, 100);
  EXPECT_EQ(v.stats.total, 200);
  EXPECT_EQ(v.stats.download, expected_bytes);
  std::set<std::string> left;
  for (const std::string& key : planned_keys(*a)) left.emplace(key);
  EXPECT_EQ(left, expected_left);
}

// A whitelist longer than one round of reading: every key is still looked at once, with
// its size from the sizes list.
TEST_F(Check, LongWhitelistIsCheckedWhole) {
  RepoBuilder r = repo();
  std::set<std::string> present;
  for (int i = 0; i < 70000; ++i) {
    const std::string key = "f/" + std::to_string(i);
    r.listed(key, -1, 3);
    if (i % 1000 == 0) {
      tmp.write("addons/Plane/" + key, "x");
      present.insert(key);
    }
  }
  r.publish();
  AddonPtr a = addon();

  a->check_for_updates(false);

  const AddonView v = a->view();
  EXPECT_EQ(v.stats.missing, 70000 - 70);
  EXPECT_EQ(v.stats.download, 3 * (70000 - 70));
  const std::set<std::string> planned = planned_keys(*a);
  EXPECT_EQ(planned.size(), 70000u - 70u);
  for (const std::string& key : present) EXPECT_FALSE(planned.contains(key)) << key;
}

// A file that cannot be read ends the check in whichever round of a long whitelist it is
// read.
TEST_F(Check, UnreadableFileInALongWhitelistStopsTheCheck) {
  RepoBuilder r = repo();
  tmp.mkdir("addons/Plane/f");
  std::vector<std::unique_ptr<UnopenableFile>> unopenable;
  for (int i = 0; i < 70000; ++i) {
    const std::string key = "f/" + std::to_string(i);
    if (i % 500 == 0) {
      r.listed(key, 1234, 3);
      unopenable.push_back(std::make_unique<UnopenableFile>(local(key)));
      ASSERT_TRUE(unopenable.back()->ok());
    } else {
      r.listed(key, -1, 3);
    }
  }
  r.publish();
  AddonPtr a = addon();

  a->check_for_updates(false);

  EXPECT_TRUE(HasStatus(*a, crc_failed));
  EXPECT_FALSE(a->view().checked);
  EXPECT_NE(log.text().find("os.ReadFile " + local("f/")), std::string::npos);
}

// A file both listed and blacklisted is current: updates never delete it, so they never
// fetch it again either, however the update is reached.
TEST_F(Check, WhitelistedFilesSurviveTheBlacklist) {
  repo().file("a.txt", "a").file("b.txt", "b").black("a.txt").black("old.txt").publish();
  AddonPtr a = addon();
  tmp.write("addons/Plane/a.txt", "a");

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    tmp.write("addons/Plane/old.txt", "obsolete");
    if (round == 1) a->check_for_updates(false);  // the update then takes the check's lists
    a->check_for_updates(true);
    EXPECT_EQ(read_file(local("a.txt")), "a");
    EXPECT_EQ(read_file(local("b.txt")), "b");
    EXPECT_FALSE(fs::exists(local("old.txt")));
    EXPECT_EQ(requests_for("a.txt"), 0);
  }
}

// However many files are read at once, one that cannot be read ends the check as an error.
TEST_F(Check, UnreadableFileAmongManyStopsTheCheck) {
  RepoBuilder r = repo();
  for (int i = 0; i < 200; ++i) {
    const std::string key = std::to_string(i) + ".txt";
    r.file(key, key);
    if (i != 137) tmp.write("addons/Plane/" + key, key);
  }
  r.publish();
  AddonPtr a = addon();
  const UnopenableFile unopenable(local("137.txt"));
  ASSERT_TRUE(unopenable.ok());

  a->check_for_updates(false);

  EXPECT_TRUE(HasStatus(*a, crc_failed));
  EXPECT_FALSE(a->view().checked);
  EXPECT_NE(log.text().find("os.ReadFile " + local("137.txt")), std::string::npos);
}

TEST_F(Check, UnreadableFileStopsTheCheck) {
  repo().file("socket", "a file in the repository").publish();
  AddonPtr a = addon();
  const UnopenableFile unopenable(local("socket"));
  ASSERT_TRUE(unopenable.ok());
  a->check_for_updates(true);
  EXPECT_TRUE(HasStatus(*a, crc_failed));
  EXPECT_FALSE(a->view().checked);
  EXPECT_NE(log.text().find("os.ReadFile " + local("socket")), std::string::npos);
  EXPECT_EQ(requests_for("socket"), 0);
}

// A listed file the disk cannot hold where it is listed fails alone, with its reason: the
// rest of the add-on is checked and updated, and nothing of the user's is removed or
// replaced to make room for it. Nothing is fetched for it.
TEST_F(Check, EntryTheDiskCannotHoldFailsAlone) {
  struct Case {
    const char* what;
    std::string key;
    // The user's files in the add-on's folder beforehand, which stay as they are.
    std::vector<std::pair<std::string, std::string>> users;
    const char* reason;
  };
  const std::string deep = [] {
    std::string key;
    while (key.size() < max_path_bytes - 20) key += "folder/";
    return key + "f.dat";
  }();
  const Case cases[] = {
      {"a folder where the file goes", "f03.dat", {{"f03.dat/mine.txt", "the user's"}},
       "a folder stands where the file goes"},
      {"a file where its folder goes", "f04.dat/inner.dat", {{"f04.dat", "the user's"}},
       "a file stands where one of its folders goes"},
      {"a path longer than the system takes", deep, {}, "its path is longer than the system takes"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sub = "case" + std::to_string(++n) + "/", folder = "Plane" + std::to_string(n);
    repo(sub).file("other.txt", "fetched all the same").listed(c.key, crc32_update(0, "x", 1), 1).publish();
    for (const auto& [rel, content] : c.users) tmp.write("addons/" + folder + "/" + rel, content);
    AddonPtr a = addon(Aircraft, sub, folder);

    a->check_for_updates(false);
    EXPECT_TRUE(a->view().checked);
    EXPECT_EQ(a->view().stats.errors, 1);
    EXPECT_TRUE(planned_keys(*a).contains(c.key));

    a->check_for_updates(true);
    EXPECT_EQ(a->view().status.code, StatusCode::UpdateErrors);
    EXPECT_EQ(read_file(local("other.txt", folder)), "fetched all the same");
    const FailedFiles failed = a->failed_files();
    ASSERT_EQ(failed.first.size(), 1u);
    EXPECT_EQ(failed.first[0].path, c.key);
    EXPECT_EQ(failed.first[0].reason, c.reason);
    for (const auto& [rel, content] : c.users) EXPECT_EQ(read_file(local(rel, folder)), content) << rel;
    EXPECT_EQ(requests_for(sub + c.key), 0);
  }
}

// A name this disk cannot hold fails alone: the other files are still checked, and the
// update fetches them and fails for that one only.
TEST_F(Check, NameTheDiskRefusesFailsAlone) {
  const std::string long_key = std::string(300, 'n') + ".txt";
  repo().file("same.txt", "same").file("missing.txt", "missing").listed(long_key, crc32_update(0, "long", 4), 4).publish();
  server.set_fault(long_key, Fault::Content("long"));
  AddonPtr a = addon();
  tmp.write("addons/Plane/same.txt", "same");

  a->check_for_updates(false);

  AddonView v = a->view();
  EXPECT_TRUE(v.checked);
  EXPECT_EQ(v.stats.missing, 1);
  EXPECT_EQ(v.stats.changed, 0);
  EXPECT_EQ(v.stats.errors, 1);
  EXPECT_EQ(v.stats.total, 2);
  EXPECT_TRUE(planned_keys(*a).contains("missing.txt") && planned_keys(*a).contains(long_key));
  EXPECT_NE(log.text().find("os.ReadFile " + local(long_key) + " open " + local(long_key) + ": File name too long\n"),
            std::string::npos);

  a->check_for_updates(true);

  EXPECT_EQ(read_file(local("missing.txt")), "missing");
  EXPECT_TRUE(HasStatus(*a, {StatusCode::UpdateErrors, "Errors while downloading files, check log",
                             "Look into <X-Plane>/quillmarten_updater_log.txt for more details about errors. Your "
                             "addon amy be unusable until fully upgraded."}));
  EXPECT_NE(log.text().find("Error downloading " + local(long_key)), std::string::npos);
}

// Only an update request takes the shortcut of an earlier check; a check checks again.
TEST_F(Check, SecondCheckRunsInFull) {
  repo().file("a.txt", "a").publish();
  AddonPtr a = addon();
  a->check_for_updates(false);
  a->check_for_updates(false);
  EXPECT_EQ(requests_for("quillmarten_updater.cfg"), 2);
  EXPECT_EQ(requests_for("quillmarten_updater_whitelist.txt"), 2);
  EXPECT_EQ(a->view().stats.missing, 1);
}

}  // namespace
