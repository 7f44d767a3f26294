#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "addons/discovery.h"
#include "addons/undo_record.h"
#include "base/checksum.h"
#include "repository/format.h"
#include "session/session.h"
#include "support/engine_fixture.h"
#include "support/xplane_fixture.h"

namespace {

namespace fs = std::filesystem;

const StatusIs updated{StatusCode::Updated, "All files successfully updated or repaired", ""};
const StatusIs undone{StatusCode::Undone, "Undone: back to version 1.0", ""};

// Every file of the add-on with its CRC-32: its content files, the updater's own left out.
std::map<std::string, std::uint32_t> contents(const std::string& folder) {
  std::map<std::string, std::uint32_t> out;
  for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
    const std::string name = it->path().filename().string();
    if (it.depth() == 0 && (name == undo_folder_name || is_updater_file(name))) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[it->path().lexically_relative(folder).generic_string()] =
        CRC32FromFile(it->path().string()).crc;
  }
  return out;
}

std::string version_on_disk(const std::string& config) {
  ConfigMap m;
  EXPECT_FALSE(ReadConfig(config, m));
  return m["version"];
}

class Undo : public EngineTest {
 public:
  // An add-on at version 1.0 whose repository's version 2.0 replaces `replaced` files,
  // adds `added` (some in a new folder) and deletes `deleted` through its blacklist, beside
  // two files that stay as they are.
  AddonPtr arrange(int replaced, int added, int deleted) {
    for (const char* same : {"same.txt", "deep/same.txt"}) tmp.write("addons/Plane/" + std::string(same), "unchanged");
    for (int i = 0; i < replaced; ++i)
      tmp.write("addons/Plane/" + object_key(i), "old " + object_key(i) + std::string(std::size_t(i), 'x'));
    for (int i = 0; i < deleted; ++i) tmp.write("addons/Plane/" + gone_key(i), "obsolete " + std::to_string(i));
    publish(replaced, added, deleted, "2.0");
    return addon();
  }
  // The repository's `version`: the same files, `replaced` of them new, `added` more, and
  // `deleted` in the blacklist.
  void publish(int replaced, int added, int deleted, const std::string& version) {
    RepoBuilder r = repo();
    r.config("version", version);
    for (const char* same : {"same.txt", "deep/same.txt"}) r.file(same, "unchanged");
    for (int i = 0; i < replaced; ++i) r.file(object_key(i), version + " of " + object_key(i));
    for (int i = 0; i < added; ++i) r.file("new/added" + std::to_string(i) + ".dds", version + " new " + std::to_string(i));
    for (int i = 0; i < deleted; ++i) r.black(gone_key(i));
    r.publish();
  }
  static std::string object_key(int i) {
    return "objects/" + std::to_string(i % 7) + "/file " + std::to_string(i) + ".obj";
  }
  static std::string gone_key(int i) { return "old/gone" + std::to_string(i) + ".txt"; }

  // Undoes through the session, as the page's button does, and waits for the end: the
  // job's, and that of the deletion of what the undo set aside, which follows it.
  void undo(const AddonPtr& a) {
    session.undo_one(a);
    session.wait_for_jobs();
    if (a->view().status.code != StatusCode::Undone) return;
    EXPECT_TRUE(wait_until([&] {
      for (const UndoRecord& r : load_undo_records(local("")))
        if (r.undone && (fs::exists(kept_path(r.folder, "")) || fs::exists(superseded_path(r.folder, "")))) return false;
      return true;
    })) << "the old and the undone files are deleted after the undo";
  }
};

TEST_F(Undo, PutsEveryFileAndTheVersionBackWithoutTheNetwork) {
  AddonPtr a = arrange(100, 10, 5);
  const auto before = contents(local(""));
  ASSERT_EQ(before.size(), 2u + 100 + 5);
  // The old files' bytes: what the page tells the undo data takes.
  std::int64_t old_bytes = 0;
  for (const auto& [key, crc] : before)
    if (key.starts_with("objects/") || key.starts_with("old/")) old_bytes += std::int64_t(fs::file_size(local(key)));

  a->check_for_updates(true);
  ASSERT_TRUE(HasStatus(*a, updated));
  ASSERT_EQ(contents(local("")).size(), 2u + 100 + 10);
  UndoSummary s = a->undo_summary();
  ASSERT_TRUE(s.can_undo);
  ASSERT_EQ(s.updates.size(), 1u);
  EXPECT_EQ(s.updates[0].from, "1.0");
  EXPECT_EQ(s.updates[0].to, "2.0");
  EXPECT_EQ(s.updates[0].changed, 115);
  EXPECT_TRUE(s.updates[0].ended);
  EXPECT_EQ(s.bytes, old_bytes);
  std::int64_t new_bytes = 0;
  for (const auto& [key, crc] : contents(tmp.path("repo")))
    if (key.starts_with("objects/") || key.starts_with("new/")) new_bytes += std::int64_t(fs::file_size(tmp.path("repo/" + key)));
  EXPECT_EQ(s.updates[0].fetched, new_bytes);
  server.reset_stats();

  undo(a);

  EXPECT_TRUE(HasStatus(*a, undone));
  EXPECT_TRUE(server.stats().requests.empty());
  EXPECT_EQ(contents(local("")), before);
  EXPECT_EQ(version_on_disk(local(local_config_name)), "1.0");
  EXPECT_EQ(a->view().version, "1.0");
  s = a->undo_summary();
  EXPECT_FALSE(s.can_undo);
  EXPECT_EQ(s.bytes, 0);
  ASSERT_EQ(s.updates.size(), 1u);
  EXPECT_TRUE(s.updates[0].undone);
  // The files put back are read again, not taken from what the update proved of the new ones.
  a->check_for_updates(false);
  EXPECT_EQ(a->view().status.code, StatusCode::UpdateAvailable);
  EXPECT_EQ(a->view().stats.missing, 10);
  EXPECT_EQ(a->view().stats.changed, 100);
}

// A kill at any point of an undo (the test hook stops it there, writing nothing more)
// leaves a record that the next undo, or the next update, finishes.
TEST_F(Undo, CutShortIsFinishedByTheNextUndoOrUpdate) {
  for (const std::size_t stop_at : {0, 1, 57, 114, 115}) {
    for (const bool by_update : {false, true}) {
      SCOPED_TRACE("stopped after " + std::to_string(stop_at) + (by_update ? ", then updated" : ", then undone"));
      fs::remove_all(tmp.path("addons"));
      fs::remove_all(tmp.path("repo"));
      AddonPtr a = arrange(100, 10, 5);
      const auto before = contents(local(""));
      a->check_for_updates(true);
      ASSERT_TRUE(HasStatus(*a, updated));
      const auto after = contents(local(""));

      a->undo_stops_after = stop_at;
      undo(a);
      EXPECT_EQ(a->view().status.code, StatusCode::Undoing);
      a->undo_stops_after.reset();
      server.reset_stats();
      if (by_update) {
        // The update finishes the undo first, then checks and fetches again.
        a->check_for_updates(true);
        EXPECT_TRUE(HasStatus(*a, updated));
        EXPECT_EQ(contents(local("")), after);
        const UndoSummary s = a->undo_summary();
        ASSERT_EQ(s.updates.size(), 2u);
        EXPECT_TRUE(s.updates[1].undone);
        EXPECT_FALSE(s.updates[0].undone);
        EXPECT_TRUE(s.can_undo);
        // And that update is undone in turn, back to the state before either.
        server.reset_stats();
        undo(a);
      } else {
        undo(a);
      }
      EXPECT_TRUE(HasStatus(*a, undone));
      EXPECT_TRUE(server.stats().requests.empty());
      EXPECT_EQ(contents(local("")), before);
      EXPECT_EQ(version_on_disk(local(local_config_name)), "1.0");
    }
  }
}

TEST_F(Undo, OnlyFilesActuallyChangedAreRecorded) {
  AddonPtr a = arrange(3, 2, 0);
  // Listed but never served: the download fails, and the file there stays as it was.
  tmp.write("addons/Plane/broken.txt", "mine");
  repo().config("version", "2.0").listed("broken.txt", 12345, 10).publish();

  a->check_for_updates(true);
  ASSERT_EQ(a->view().status.code, StatusCode::UpdateErrors);

  const std::vector<UndoRecord> records = load_undo_records(local(""));
  ASSERT_EQ(records.size(), 1u);
  std::map<std::string, UndoChange::Kind> changes;
  for (const UndoChange& c : records[0].changes) changes[c.key] = c.kind;
  EXPECT_EQ(changes.size(), 5u);
  EXPECT_FALSE(changes.count("broken.txt"));
  EXPECT_FALSE(fs::exists(kept_path(records[0].folder, "broken.txt")));
  EXPECT_EQ(changes["new/added1.dds"], UndoChange::Added);
  EXPECT_EQ(changes["objects/2/file 2.obj"], UndoChange::Replaced);
  EXPECT_EQ(read_file(local("broken.txt")), "mine");

  undo(a);
  EXPECT_TRUE(HasStatus(*a, undone));
  EXPECT_EQ(read_file(local("broken.txt")), "mine");
  EXPECT_EQ(read_file(local("objects/0/file 0.obj")), "old objects/0/file 0.obj");
}

// How many updates keep their old files: the preference, 0 for none. Older ones keep
// only their line in the history.
TEST_F(Undo, KeepsTheOldFilesOfAsManyUpdatesAsTheUserSet) {
  struct Case {
    std::int64_t kept;
    bool first_undoable_after_second;  // once the second is undone
  };
  for (const Case c : {Case{0, false}, Case{1, false}, Case{2, true}}) {
    SCOPED_TRACE("kept " + std::to_string(c.kept));
    fs::remove_all(tmp.path("addons"));
    fs::remove_all(tmp.path("repo"));
    session.conf.UndoKept = c.kept;
    AddonPtr a = arrange(4, 1, 1);
    const auto original = contents(local(""));
    a->check_for_updates(true);
    ASSERT_TRUE(HasStatus(*a, updated));
    const auto first = contents(local(""));
    publish(4, 2, 0, "3.0");
    a->check_for_updates(true);
    ASSERT_TRUE(HasStatus(*a, updated));

    UndoSummary s = a->undo_summary();
    ASSERT_EQ(s.updates.size(), 2u);
    EXPECT_EQ(s.updates[0].to, "3.0");
    EXPECT_EQ(s.updates[1].to, "2.0");
    EXPECT_EQ(s.can_undo, c.kept > 0);
    if (c.kept == 0) {
      EXPECT_EQ(s.bytes, 0);
      for (const UndoRecord& r : load_undo_records(local(""))) EXPECT_FALSE(fs::exists(kept_path(r.folder, "")));
      continue;
    }
    undo(a);
    EXPECT_EQ(a->view().status.txt, "Undone: back to version 2.0");
    EXPECT_EQ(contents(local("")), first);
    s = a->undo_summary();
    EXPECT_EQ(s.can_undo, c.first_undoable_after_second);
    if (!s.can_undo) continue;
    undo(a);
    EXPECT_TRUE(HasStatus(*a, undone));
    EXPECT_EQ(contents(local("")), original);
  }
}

// The undo folder is the program's: checks, the temporary sweep and discovery never take
// anything in it for the add-on's, and nothing of it is written through a link.
TEST_F(Undo, ItsFolderIsLeftAlone) {
  AddonPtr a = arrange(5, 1, 1);
  a->check_for_updates(true);
  ASSERT_TRUE(HasStatus(*a, updated));
  const std::string undo_root = local(undo_folder_name);
  // What another add-on's files would look like, and a temporary name, inside it.
  tmp.write("addons/Plane/" + std::string(undo_folder_name) + "/x/files/Inner/" + local_config_name,
            "name|Inner\nmodule|" + module() + "\nversion|1.0\n");
  const std::string temp = tmp.write("addons/Plane/" + std::string(undo_folder_name) + "/.quillmarten~a~1-2.tmp", "");

  for (CheckDepth depth : {CheckDepth::Quick, CheckDepth::Full}) {
    a->check_for_updates(false, depth);
    EXPECT_EQ(a->view().status.code, StatusCode::UpToDate);
  }
  EXPECT_TRUE(fs::exists(temp));
  EXPECT_TRUE(a->undo_summary().can_undo);

  // Discovery from a folder above the add-on: the add-on, never the copy inside it, even
  // once the add-on's own configuration is gone.
  const AddonList found = scan_dir(session.services(), {}, tmp.path("addons"), 11, Aircraft);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->base_path, local(""));
  fs::remove(local(local_config_name));
  EXPECT_TRUE(scan_dir(session.services(), {}, tmp.path("addons"), 11, Aircraft).empty());
}

TEST_F(Undo, NeverWritesThroughALinkOutOfTheAddon) {
  AddonPtr a = arrange(3, 1, 1);
  const std::string outside = tmp.mkdir("outside");
  fs::create_directory_symlink(outside, local(undo_folder_name));

  a->check_for_updates(true);

  EXPECT_TRUE(HasStatus(*a, updated));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(a->undo_summary().can_undo);
  EXPECT_TRUE(a->undo_summary().updates.empty());
}

}  // namespace
