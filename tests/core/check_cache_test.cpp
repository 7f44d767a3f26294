// The quick check and its cache: a quick check must end exactly as a full one would, and
// the cache may vouch for a file only while nothing can have changed it unseen.
#include "addons/check_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "base/checksum.h"
#include "support/cache_forgery.h"
#include "support/engine_fixture.h"
#include "support/file_clock.h"

namespace {

namespace fs = std::filesystem;

const std::string up_to_date = "All files are up to date";
const std::string one_to_repair = "1 Files are missing or need to be repaired: 536 bytes";

// What a check ends with: the status and counters the window shows, and what an update
// would fetch.
struct Ending {
  std::string status;
  std::int64_t missing, changed, total, download;
  std::set<std::string> to_fetch;
  bool operator==(const Ending&) const = default;
};
void PrintTo(const Ending& e, std::ostream* os) {
  *os << '"' << e.status << "\" missing " << e.missing << " changed " << e.changed << " total " << e.total
      << " download " << e.download;
}

std::uint32_t crc_of(const std::string& s) { return crc32_update(0, s.data(), s.size()); }

// Sets a file's modification time, to the nanosecond; its change time moves to now.
void set_modified(const std::string& path, std::int64_t ns) {
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class QuickCheck : public EngineTest {
 public:
  const std::string right = std::string(536, 'd');
  const std::string wrong = std::string(536, 'x');

  void SetUp() override {
    repo().file("a.txt", std::string(600, 'a')).file("b/c.txt", std::string(1000, 'c')).file("d.txt", right).publish();
  }

  // A fresh add-on folder holding the published files.
  AddonPtr fresh_addon() {
    fs::remove_all(tmp.path("addons"));
    AddonPtr a = addon();
    tmp.write("addons/Plane/a.txt", std::string(600, 'a'));
    tmp.write("addons/Plane/b/c.txt", std::string(1000, 'c'));
    tmp.write("addons/Plane/d.txt", right);
    return a;
  }

  void settle() { wait_for_clock_past(local("")); }

  Ending run(Addon& a, CheckDepth depth) {
    a.check_for_updates(false, depth);
    const AddonView v = a.view();
    Ending e{v.status.txt, v.stats.missing, v.stats.changed, v.stats.total, v.stats.download, {}};
    for (const std::string& key : planned_keys(a)) e.to_fetch.emplace(key);
    return e;
  }

  // A cache that vouches for d.txt, which holds the wrong bytes, as if they were right:
  // only a check that believes the cache reports it up to date. `crc_flip` is xored into
  // the CRC-32 recorded.
  void vouch_for_wrong_file(const std::function<void()>& between = {}, std::uint32_t crc_flip = 0) {
    ASSERT_TRUE(vouch_for(local(""), "d.txt", crc_of(right) ^ crc_flip, between));
  }
};

TEST_F(QuickCheck, EndsAsTheFullCheckWhateverChanged) {
  struct Row {
    const char* what;
    std::function<void(QuickCheck&)> change;
    std::string status;
  } rows[] = {
      {"nothing changed", [](QuickCheck&) {}, up_to_date},
      {"content changed, size and modification time put back",
       [](QuickCheck& t) {
         const auto before = file_stamp(t.local("d.txt"));
         t.tmp.write("addons/Plane/d.txt", t.wrong);
         set_modified(t.local("d.txt"), before->modified_ns);
       },
       one_to_repair},
      {"truncated", [](QuickCheck& t) { t.tmp.write("addons/Plane/d.txt", t.right.substr(0, 100)); }, one_to_repair},
      {"replaced by a link",
       [](QuickCheck& t) {
         t.tmp.write("addons/Plane/b/other.bin", t.wrong);
         fs::remove(t.local("d.txt"));
         fs::create_symlink("b/other.bin", t.local("d.txt"));
       },
       one_to_repair},
      {"touched only",
       [](QuickCheck& t) { set_modified(t.local("d.txt"), file_stamp(t.local("d.txt"))->modified_ns + 5000000000); },
       up_to_date},
      {"deleted", [](QuickCheck& t) { fs::remove(t.local("d.txt")); }, one_to_repair},
      {"dated a day ahead",
       [](QuickCheck& t) {
         set_modified(t.local("d.txt"), file_stamp(t.local("d.txt"))->modified_ns + 86400 * 1000000000LL);
       },
       up_to_date},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    AddonPtr a = fresh_addon();
    settle();
    ASSERT_EQ(run(*a, CheckDepth::Full).status, up_to_date);
    row.change(*this);

    const Ending quick = run(*a, CheckDepth::Quick);
    const Ending full = run(*a, CheckDepth::Full);
    EXPECT_EQ(quick, full);
    EXPECT_EQ(quick.status, row.status);
    // The full check rebuilt the cache: quick checks still agree after it.
    settle();
    EXPECT_EQ(run(*a, CheckDepth::Quick), full);
  }
}

// The whitelist changed since the cache was written: the quick check still ends as the
// full one, and writes the cache in the list's new order, so that the next quick check
// finds every record in its place and has nothing to write.
TEST_F(QuickCheck, CacheFollowsTheWhitelistsOrder) {
  const std::string white = repo().folder() + "/" + whitelist_name;
  const auto rewrite_white = [white](const std::function<void(std::vector<std::string>&)>& edit) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(white));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    edit(lines);
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    ASSERT_FALSE(replace_file(white, text));
  };
  struct Row {
    const char* what;
    std::function<void(QuickCheck&)> change;
  } rows[] = {
      {"nothing", [](QuickCheck&) {}},
      // An empty line keeps the list from being as long as before.
      {"the list in reverse order",
       [&](QuickCheck&) {
         rewrite_white([](std::vector<std::string>& lines) {
           std::reverse(lines.begin(), lines.end());
           lines.emplace_back();
         });
       }},
      {"a file taken out of the list",
       [&](QuickCheck&) {
         rewrite_white([](std::vector<std::string>& lines) {
           std::erase_if(lines, [](const std::string& line) { return line.starts_with("b/c.txt|"); });
         });
       }},
      {"a file ignored", [](QuickCheck& t) { t.tmp.write("addons/Plane/" + std::string(ignore_file_name), "b/c.txt\n"); }},
      {"a file listed before the others", [](QuickCheck& t) { t.repo().file("0.txt", "zero").publish(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    repo().publish();
    AddonPtr a = fresh_addon();
    settle();
    run(*a, CheckDepth::Full);
    row.change(*this);
    settle();

    const Ending quick = run(*a, CheckDepth::Quick);
    const std::optional<FileStamp> written = file_stamp(local(check_cache_name));
    ASSERT_TRUE(written);
    EXPECT_EQ(run(*a, CheckDepth::Quick), quick);
    EXPECT_EQ(file_stamp(local(check_cache_name)), written) << "the second quick check wrote the cache again";
    EXPECT_EQ(run(*a, CheckDepth::Full), quick);
  }
}

// The cache is forged to vouch for a file that holds the wrong bytes: where the cache is
// trusted the quick check says "up to date", where it is in doubt it reads the file. A
// verify never trusts it, and leaves a cache that tells the truth.
TEST_F(QuickCheck, TrustsTheCacheOnlyWithoutDoubt) {
  const std::string cache = "addons/Plane/" + std::string(check_cache_name);
  struct Row {
    const char* what;
    std::function<void(QuickCheck&)> arrange;
    bool trusted;
  } rows[] = {
      {"a sound entry", [](QuickCheck& t) { t.vouch_for_wrong_file(); }, true},
      {"the file replaced by a link to the file the entry describes",
       [](QuickCheck& t) {
         fs::rename(t.local("d.txt"), t.local("b/d.bin"));
         t.settle();
         const auto stamp = file_stamp(t.local("b/d.bin"));
         fs::create_symlink("b/d.bin", t.local("d.txt"));
         const CheckCacheReader none;
         CheckCacheWriter w(t.local(""), none);
         ASSERT_TRUE(w.begin());
         ASSERT_TRUE(w.add(cache_key("d.txt"), *stamp, crc_of(t.right)));
         ASSERT_FALSE(w.commit());
       },
       false},
      {"the file dated in the future",
       [](QuickCheck& t) {
         set_modified(t.local("d.txt"), file_stamp(t.local("d.txt"))->modified_ns + 86400 * 1000000000LL);
         t.settle();
         t.vouch_for_wrong_file();
       },
       false},
      {"the file written after the cache was begun",
       [](QuickCheck& t) { t.vouch_for_wrong_file([&t] { t.tmp.write("addons/Plane/d.txt", t.wrong); }); }, false},
      {"the file changed since its entry",
       [](QuickCheck& t) {
         t.vouch_for_wrong_file();
         t.tmp.write("addons/Plane/d.txt", std::string(536, 'y'));
       },
       false},
      {"an entry for another CRC-32", [](QuickCheck& t) { t.vouch_for_wrong_file({}, 0x10); }, false},
      {"the cache cut short by a byte",
       [cache](QuickCheck& t) {
         t.vouch_for_wrong_file();
         fs::resize_file(t.tmp.path(cache), fs::file_size(t.tmp.path(cache)) - 1);
       },
       false},
      {"the cache cut after its entries",
       [cache](QuickCheck& t) {
         t.vouch_for_wrong_file();
         fs::resize_file(t.tmp.path(cache), fs::file_size(t.tmp.path(cache)) - 12);
       },
       false},
      {"a bit of the cache flipped, to the very CRC-32 listed",
       [cache](QuickCheck& t) {
         t.vouch_for_wrong_file({}, 0x10);
         // The entry's CRC-32 starts at byte 60 (a 12-byte header, then 48 bytes), lowest byte first.
         std::string bytes = read_file(t.tmp.path(cache));
         bytes[60] ^= 0x10;
         t.tmp.write(cache, bytes);
       },
       false},
      {"a cache of another version",
       [cache](QuickCheck& t) {
         t.vouch_for_wrong_file();
         std::string bytes = read_file(t.tmp.path(cache));
         bytes[8] += 1;
         t.tmp.write(cache, bytes);
       },
       false},
      {"a cache larger than any whitelist needs",
       [cache](QuickCheck& t) {
         t.vouch_for_wrong_file();
         fs::resize_file(t.tmp.path(cache), std::uint64_t{1} << 32);
       },
       false},
      {"a folder in the cache's place",
       [cache](QuickCheck& t) {
         fs::remove(t.tmp.path(cache));
         t.tmp.mkdir(cache);
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    AddonPtr a = fresh_addon();
    tmp.write("addons/Plane/d.txt", wrong);
    settle();
    row.arrange(*this);

    EXPECT_EQ(run(*a, CheckDepth::Quick).status, row.trusted ? up_to_date : one_to_repair);
    session.verify_one(a);
    session.wait_for_jobs();
    EXPECT_EQ(a->view().status.txt, one_to_repair);
    session.check_one(a);
    session.wait_for_jobs();
    EXPECT_EQ(a->view().status.txt, one_to_repair);
  }
}

// A verify leaves a cache that vouches for every file it proved, so that the next quick
// check reads none of them.
TEST_F(QuickCheck, VerifyLeavesACacheThatVouchesForEveryFile) {
  AddonPtr a = fresh_addon();
  settle();
  session.verify_one(a);
  session.wait_for_jobs();
  ASSERT_EQ(a->view().status.txt, up_to_date);

  const CheckCache cache = CheckCache::load(local(""));
  EXPECT_EQ(cache.size(), 3u);
  for (const auto& [key, content] : {std::pair<std::string, std::string>{"a.txt", std::string(600, 'a')},
                                     {"b/c.txt", std::string(1000, 'c')},
                                     {"d.txt", right}}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(cache.proves(key, local(key), crc_of(content)));
    EXPECT_FALSE(cache.proves(key, local(key), crc_of(content) ^ 1));
  }
  // A whitelist value that only asks for the file to be there is never vouched for.
  EXPECT_FALSE(cache.proves("d.txt", local("d.txt"), -1));
}

// The update records the files it fetched and verified; a file it could not fetch keeps
// no entry that vouches for it.
TEST_F(QuickCheck, UpdateRecordsWhatItFetched) {
  AddonPtr a = fresh_addon();
  fs::remove(local("a.txt"));
  tmp.write("addons/Plane/d.txt", wrong);
  // a.txt arrives long before d.txt ends, and c.txt, damaged, cannot be fetched.
  tmp.write("addons/Plane/b/c.txt", std::string(1000, 'x'));
  server.set_fault("b/c.txt", Fault::Status(404));
  server.set_fault("d.txt", Fault::Slow(100, std::chrono::milliseconds(20)));
  a->check_for_updates(true);
  ASSERT_EQ(a->view().status.txt, "Errors while downloading files, check log");

  const CheckCache cache = CheckCache::load(local(""));
  EXPECT_TRUE(cache.proves("a.txt", local("a.txt"), crc_of(std::string(600, 'a'))));
  EXPECT_FALSE(cache.proves("b/c.txt", local("b/c.txt"), crc_of(std::string(1000, 'c'))));
  EXPECT_EQ(read_file(local("d.txt")), right);
}

// A fetched file that another program changes while the update goes on is not vouched
// for: the next quick check reads it.
TEST_F(QuickCheck, FileChangedDuringTheUpdateIsNotVouchedFor) {
  AddonPtr a = fresh_addon();
  fs::remove(local("a.txt"));
  tmp.write("addons/Plane/d.txt", wrong);
  server.set_fault("d.txt", Fault::Slow(50, std::chrono::milliseconds(40)));
  // The change lands once a.txt is in place and while d.txt still streams in: the update
  // is still running then, which the test checks, or it would prove nothing.
  std::atomic<bool> during_the_update{false};
  std::jthread other([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_file(local("a.txt")) != std::string(600, 'a') && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    tmp.write("addons/Plane/a.txt", std::string(601, 'z'));
    during_the_update = a->view().updating;
  });
  a->check_for_updates(true);
  other.join();
  ASSERT_TRUE(during_the_update) << "the change must land while the update runs";
  ASSERT_EQ(a->view().status.txt, "All files successfully updated or repaired");
  ASSERT_EQ(read_file(local("a.txt")), std::string(601, 'z')) << "changed before the update ended";

  EXPECT_FALSE(CheckCache::load(local("")).proves("a.txt", local("a.txt"), crc_of(std::string(600, 'a'))));
  settle();
  EXPECT_EQ(run(*a, CheckDepth::Quick).to_fetch, std::set<std::string>{"a.txt"});
}

}  // namespace
