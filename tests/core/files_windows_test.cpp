// The Windows file layer against the real system (wine in the cross build's tests): files
// another program holds open, names past 260 characters, and the instance lock.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/paths.h"
#include "session/session.h"
#include "support/engine_fixture.h"

namespace {


// A file opened the way a simulator keeps its scenery open: others may read it, but not
// delete or replace it.
class HeldOpen {
 public:
  explicit HeldOpen(const std::string& path)
      : h_(::CreateFileW(std::wstring(path.begin(), path.end()).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~HeldOpen() { release(); }
  bool held() const { return h_ != INVALID_HANDLE_VALUE; }
  void release() {
    if (held()) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_;
};

constexpr const char* in_use = "the file is in use by another program";

TEST(WindowsFiles, ReplacingAFileHeldOpenFailsAndKeepsIt) {
  TempDir tmp;
  const std::string path = tmp.write("scenery.dsf", "old");
  HeldOpen other(path);
  ASSERT_TRUE(other.held());

  const Error e = replace_file(path, "new");
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find(in_use), std::string::npos) << e.text();
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(remove_temporary_files(tmp.path()), 0u) << "no temporary file is left behind";

  other.release();
  EXPECT_FALSE(replace_file(path, "new"));
  EXPECT_EQ(read_file(path), "new");
}

// Deep scenery trees pass the old 260-character limit: every file call must reach them.
TEST(WindowsFiles, NamesPastTheOldPathLimitWork) {
  TempDir tmp;
  std::string folder = tmp.path();
  while (folder.size() < 400) folder = join_path(folder, std::string(60, 'd'));
  std::error_code ec;
  ASSERT_TRUE(std::filesystem::create_directories(fs_path("\\\\?\\" + folder), ec)) << ec.message();
  const std::string file = join_path(folder, "terrain.ter");

  ASSERT_FALSE(replace_file(file, "ground"));
  std::string back;
  ASSERT_FALSE(read_file(file, 1024, back));
  EXPECT_EQ(back, "ground");
  EXPECT_TRUE(path_exists(file));
  EXPECT_TRUE(is_regular_file(file));

  AtomicFile left;  // still open, as in a run that was killed
  ASSERT_FALSE(left.create(file));
  ASSERT_FALSE(left.write("half"));
  // A run killed here leaves the part file; the next one clears it out of deep folders too.
  std::filesystem::path part;
  for (const auto& entry : std::filesystem::directory_iterator(fs_path("\\\\?\\" + folder)))
    if (entry.path().filename() != "terrain.ter") part = entry.path();
  ASSERT_FALSE(part.empty());
  EXPECT_EQ(remove_temporary_files(tmp.path()), 1u);
  EXPECT_FALSE(std::filesystem::exists(part));
}

TEST(WindowsFiles, TheLockIsRefusedToASecondHolder) {
  TempDir tmp;
  const std::string path = tmp.path("quillmarten_updater.lock");
  FileLock first, second;
  FileLock::Outcome outcome{};
  ASSERT_FALSE(first.take(path, outcome));
  EXPECT_EQ(outcome, FileLock::Outcome::Taken);
  ASSERT_FALSE(second.take(path, outcome));
  EXPECT_EQ(outcome, FileLock::Outcome::HeldElsewhere);
  first.release();
  ASSERT_FALSE(second.take(path, outcome));
  EXPECT_EQ(outcome, FileLock::Outcome::Taken);
}

// The quick check trusts an equal stamp: any write, and a replacement, must change it.
TEST(WindowsFiles, StampsChangeWithEveryWriteAndReplacement) {
  TempDir tmp;
  const std::string path = tmp.write("a.dds", "one");
  const std::optional<FileStamp> first = file_stamp(path);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->regular);
  EXPECT_TRUE(first->stable_id);
  EXPECT_EQ(first->size, 3u);
  EXPECT_EQ(file_stamp(path), first);

  FileHandle f = no_file;
  ASSERT_FALSE(open_for_reading(path, f));
  EXPECT_EQ(open_file_stamp(f), first);
  close_file(f);

  ::Sleep(20);
  tmp.write("a.dds", "two");
  const std::optional<FileStamp> written = file_stamp(path);
  ASSERT_TRUE(written);
  EXPECT_NE(written->modified_ns, first->modified_ns);
  EXPECT_EQ(written->id, first->id);

  ASSERT_FALSE(replace_file(path, "two"));
  const std::optional<FileStamp> replaced = file_stamp(path);
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->id, first->id) << "a new file took the name";
  EXPECT_FALSE(file_stamp(tmp.path("missing")));
  EXPECT_FALSE(file_stamp(tmp.path())->regular);
}

using WindowsUpdate = EngineTest;

// A file the simulator holds open is a failed file like any other: retried, reported in
// the log in plain words, left whole, and fetched by the next update once it is free.
TEST_F(WindowsUpdate, AFileInUseIsRetriedReportedAndFetchedLater) {
  repo().file("busy.dds", std::string(100, 'n')).file("free.txt", "free").config("version", "2.0").publish();
  AddonPtr a = addon();
  const std::string busy = local("busy.dds");
  tmp.write("addons/Plane/busy.dds", "damaged");
  HeldOpen simulator(busy);
  ASSERT_TRUE(simulator.held());

  a->check_for_updates(true);

  const StatusIs failed{StatusCode::UpdateErrors, "Errors while downloading files, check log",
                        "Look into <X-Plane>/quillmarten_updater_log.txt for more details about errors. Your addon "
                        "amy be unusable until fully upgraded."};
  EXPECT_TRUE(HasStatus(*a, failed));
  EXPECT_EQ(requests_for("busy.dds"), 2) << "retried once";
  EXPECT_EQ(read_file(busy), "damaged");
  EXPECT_EQ(read_file(local("free.txt")), "free");
  EXPECT_NE(log.text().find(in_use), std::string::npos) << log.text();

  simulator.release();
  a->check_for_updates(true);
  EXPECT_TRUE(HasStatus(*a, StatusIs{StatusCode::Updated, "All files successfully updated or repaired", ""}));
  EXPECT_EQ(read_file(busy), std::string(100, 'n'));
}

}  // namespace
