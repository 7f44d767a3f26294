// Updates on a disk too small for them, a real one: a tmpfs of a few MiB under the add-ons,
// mounted in the tests' own mount namespace. ctest runs them under `unshare`, which gives
// them one; run alone, they are skipped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/checksum.h"
#include "support/engine_fixture.h"
#include "support/random_bytes.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using SmallDisk = EngineTest;

constexpr std::size_t MiB = std::size_t{1} << 20;

// A tmpfs of `bytes` at `folder` for as long as it lives.
class Tmpfs {
 public:
  Tmpfs(const std::string& folder, std::size_t bytes) : folder_(folder) {
    fs::create_directories(folder);
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~Tmpfs() {
    // Detached: a file the session still holds stays valid until it is closed.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string folder_;
  bool mounted_ = false;
};

// Writes into `path` until the disk refuses, to its last page.
void fill_disk(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  const std::string block(MiB, 'f');
  for (std::size_t piece = MiB; piece >= 4096;) {
    if (::write(fd, block.data(), piece) < 0) {
      ASSERT_EQ(errno, ENOSPC);
      piece /= 2;
    }
  }
  ::close(fd);
}

// The temporaries and partials of `name` in `folder`, by the reserved prefix of their names.
std::vector<std::string> leftovers(const std::string& folder, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".quillmarten~" + name)) out.push_back(e.path().filename().string());
  return out;
}

constexpr const char* no_namespace = "mounting a tmpfs needs a mount namespace of its own: run through ctest";

// More than the disk holds, with its margin: nothing is deleted or fetched, and the status
// says what is needed and what is free.
TEST_F(SmallDisk, AnUpdateThatCannotFitDoesNotStart) {
  Tmpfs disk(tmp.path("addons"), 32 * MiB);
  if (!disk.mounted()) GTEST_SKIP() << no_namespace;
  repo().file("big.bin", random_bytes(4 * MiB, 1)).black("old.txt").config("version", "2.0").publish();
  AddonPtr a = addon();
  tmp.write("addons/Plane/old.txt", "old");

  a->check_for_updates(true);

  const AddonView v = a->view();
  EXPECT_EQ(v.status.code, StatusCode::LocalError);
  const std::string needed = NiceSize(std::int64_t(4 * MiB + room_margin));
  EXPECT_TRUE(v.status.txt.starts_with("Not enough disk space: " + needed + " needed, ")) << v.status.txt;
  EXPECT_TRUE(v.status.txt.ends_with(" MiB free")) << v.status.txt;
  EXPECT_EQ(requests_for("big.bin"), 0);
  EXPECT_EQ(read_file(local("old.txt")), "old");
  EXPECT_EQ(v.version, "1.0");
}

// Nothing to fetch needs no room: on a disk with less free than the margin, an update
// that only deletes goes ahead.
TEST_F(SmallDisk, AnUpdateThatOnlyDeletesNeedsNoRoom) {
  Tmpfs disk(tmp.path("addons"), 8 * MiB);
  if (!disk.mounted()) GTEST_SKIP() << no_namespace;
  repo().file("a.txt", "a").black("old.txt").config("version", "2.0").publish();
  AddonPtr a = addon();
  tmp.write("addons/Plane/a.txt", "a");
  tmp.write("addons/Plane/old.txt", "old");

  a->check_for_updates(true);

  EXPECT_EQ(a->view().status.code, StatusCode::Updated) << a->view().status.txt;
  EXPECT_FALSE(fs::exists(local("old.txt")));
  EXPECT_EQ(requests_for("a.txt"), 0);
  EXPECT_EQ(a->view().version, "2.0");
}

// The disk fills while the file is on its way (another program took the room): the file
// fails, its retry too, the old one stays whole, and nothing half-written is left.
TEST_F(SmallDisk, ADiskThatFillsMidwayKeepsTheOldFileWhole) {
  Tmpfs disk(tmp.path("addons"), 80 * MiB);
  if (!disk.mounted()) GTEST_SKIP() << no_namespace;
  repo().file("big.bin", random_bytes(4 * MiB, 2)).config("version", "2.0").publish();
  AddonPtr a = addon();
  tmp.write("addons/Plane/big.bin", "the old file");
  // Its first bytes, then a pause long enough for the disk to fill before the rest.
  server.set_fault("big.bin", Fault::StallAfter(64 * 1024, 3s).only(1));

  session.update_one(a);
  ASSERT_TRUE(wait_until([&] { return !leftovers(local(""), "big.bin").empty(); }));
  fill_disk(tmp.path("addons/filler"));
  session.wait_for_jobs();

  EXPECT_EQ(a->view().status.code, StatusCode::UpdateErrors);
  EXPECT_EQ(read_file(local("big.bin")), "the old file");
  EXPECT_EQ(leftovers(local(""), "big.bin"), std::vector<std::string>{});
  const FailedFiles failed = a->failed_files();
  ASSERT_EQ(failed.first.size(), 1u);
  EXPECT_NE(failed.first[0].reason.find("No space left on device"), std::string::npos) << failed.first[0].reason;
}

}  // namespace
