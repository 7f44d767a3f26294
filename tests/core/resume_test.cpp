// Downloads cut short are kept and resumed; an update that does not fit on the disk does
// not start, and one whose disk fills fails its files cleanly.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/checksum.h"
#include "net/partial.h"
#include "support/engine_fixture.h"
#include "support/random_bytes.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Resume = EngineTest;
using DiskSpace = EngineTest;

constexpr std::size_t MiB = std::size_t{1} << 20;

const StatusIs updated{StatusCode::Updated, "All files successfully updated or repaired", ""};

std::string partial_of(const std::string& target) { return partial_name(target); }

// The Range headers the server saw for a path, in order ("" for a whole fetch).
std::vector<std::string> ranges_asked(const RepoServer& server, const std::string& path) {
  std::vector<std::string> out;
  for (const SeenRequest& r : server.stats().requests)
    if (r.path == path) out.push_back(r.range);
  return out;
}

std::string from(std::size_t byte) { return "bytes=" + std::to_string(byte) + "-"; }

// A 64 MiB file cut twice at 16 MiB of its body: the first attempt keeps 16 MiB, the
// update's own retry goes on from there and keeps 32, and the next update fetches only
// the half still missing and ends with the very file.
TEST_F(Resume, ACutFileIsFetchedOnFromWhereItStopped) {
  const std::string content = random_bytes(64 * MiB, 1);
  repo().file("big.bin", content).config("version", "2.0").publish();
  AddonPtr a = addon();
  server.set_fault("big.bin", Fault::CutAfter(16 * MiB).only(2));

  a->check_for_updates(true);

  EXPECT_EQ(a->view().status.code, StatusCode::UpdateErrors);
  EXPECT_FALSE(fs::exists(local("big.bin")));
  EXPECT_EQ(ranges_asked(server, "big.bin"), (std::vector<std::string>{"", from(16 * MiB)}));
  EXPECT_EQ(fs::file_size(partial_of(local("big.bin"))), 32 * MiB);

  server.reset_stats();
  a->check_for_updates(true);

  EXPECT_TRUE(HasStatus(*a, updated));
  EXPECT_EQ(ranges_asked(server, "big.bin"), std::vector<std::string>{from(32 * MiB)});
  EXPECT_LE(server.stats().body_bytes, 34 * MiB);
  EXPECT_TRUE(read_file(local("big.bin")) == content) << "byte for byte";
  EXPECT_FALSE(fs::exists(partial_of(local("big.bin"))));
  EXPECT_FALSE(fs::exists(resume_record_name(partial_of(local("big.bin")))));
}

// What the server answers to a range: the file is right in the end whatever it does, and
// a part that is not the rest of the file is never joined to the kept bytes.
TEST_F(Resume, EveryAnswerToARangeEndsWithTheRightFile) {
  const std::string content = random_bytes(4 * MiB, 2);
  const std::size_t kept = MiB + 12345;
  struct Case {
    const char* what;
    Fault fault;
    std::string validator;  // "" for the server's own
    std::vector<std::string> ranges;  // the requests the update sends
  } cases[] = {
      {"the rest, as asked", Fault{}, "", {from(kept)}},
      {"no ranges: the whole file again", Fault::IgnoreRange(), "", {from(kept)}},
      {"the file changed since (If-Range does not match): the whole file", Fault{}, "\"stale\"", {from(kept)}},
      {"a part from the start: refused, the retry starts over", Fault::WrongRange(0), "", {from(kept), ""}},
      {"a part a byte too far: refused, the retry starts over", Fault::WrongRange(kept + 1), "", {from(kept), ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    repo().file("big.bin", content).config("version", "2.0").publish();
    AddonPtr a = addon();
    fs::remove(local("big.bin"));
    // Kept bytes that are not the file's: joined to anything but the right rest, the CRC
    // would refuse the file, and its retry would show in the requests.
    const std::string partial = partial_of(local("big.bin"));
    const std::string record = format_record(
        {crc32_update(0, content.data(), content.size()), content.size(),
         c.validator.empty() ? server.etag("big.bin") : c.validator});
    const bool honest = c.validator.empty() && c.fault.kind == Fault::Kind::none;
    tmp.write("addons/Plane/" + fs::path(partial).filename().string(),
              honest ? content.substr(0, kept) : std::string(kept, 'x'));
    tmp.write("addons/Plane/" + fs::path(resume_record_name(partial)).filename().string(), record);
    server.reset_stats();
    server.set_fault("big.bin", c.fault.only(1));

    a->check_for_updates(true);

    EXPECT_TRUE(HasStatus(*a, updated));
    EXPECT_TRUE(read_file(local("big.bin")) == content);
    EXPECT_EQ(ranges_asked(server, "big.bin"), c.ranges);
    const std::string validator = c.validator.empty() ? server.etag("big.bin") : c.validator;
    for (const SeenRequest& r : server.stats().requests) {
      if (r.range.empty()) continue;
      EXPECT_EQ(r.if_range, validator);
    }
    EXPECT_FALSE(fs::exists(partial));
    server.clear_faults();
  }
}

// Partials the next check no longer wants go; the one it still fetches as it was begun
// stays and is resumed.
TEST_F(Resume, TheCheckKeepsOnlyPartialsOfFilesItStillFetches) {
  const std::string wanted = random_bytes(2 * MiB, 3), changed = random_bytes(2 * MiB, 4);
  const std::uint32_t wanted_crc = crc32_update(0, wanted.data(), wanted.size());
  repo().file("wanted.bin", wanted).file("changed.bin", changed).file("old.bin", random_bytes(2 * MiB, 5))
      .config("version", "2.0").publish();
  AddonPtr a = addon();
  const auto plant = [&](const std::string& name, const std::string& bytes, const PartialRecord& r) {
    const std::string partial = partial_of(local(name));
    tmp.write("addons/Plane/" + fs::path(partial).filename().string(), bytes);
    tmp.write("addons/Plane/" + fs::path(resume_record_name(partial)).filename().string(), format_record(r));
    return partial;
  };
  const std::string keep = plant("wanted.bin", wanted.substr(0, MiB), {wanted_crc, wanted.size(), server.etag("wanted.bin")});
  // Begun for an older version of the file: another CRC.
  const std::string stale = plant("changed.bin", changed.substr(0, MiB), {wanted_crc, changed.size(), "\"v1\""});
  // Untouched for more than a month.
  const std::string aged = plant("old.bin", std::string(MiB, 'o'), {wanted_crc, 2 * MiB, "\"v1\""});
  fs::last_write_time(aged, fs::file_time_type::clock::now() - std::chrono::hours(24 * 31));
  // A file the whitelist no longer lists.
  const std::string gone = plant("gone.bin", std::string(MiB, 'g'), {wanted_crc, 2 * MiB, "\"v1\""});
  // Bytes without their record, and a record without its bytes.
  const std::string lone = partial_of(local("lone.bin"));
  tmp.write("addons/Plane/" + fs::path(lone).filename().string(), "bytes");
  const std::string lone_record = resume_record_name(partial_of(local("unrecorded.bin")));
  tmp.write("addons/Plane/" + fs::path(lone_record).filename().string(), format_record({1, 2 * MiB, "\"v1\""}));

  a->check_for_updates(false);

  EXPECT_TRUE(fs::exists(keep));
  EXPECT_TRUE(fs::exists(resume_record_name(keep)));
  for (const std::string& p : {stale, aged, gone, lone}) {
    EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(resume_record_name(p))) << p;
  }
  EXPECT_FALSE(fs::exists(lone_record));

  a->check_for_updates(true);
  EXPECT_TRUE(HasStatus(*a, updated));
  EXPECT_EQ(ranges_asked(server, "wanted.bin"), std::vector<std::string>{from(MiB)});
  EXPECT_EQ(ranges_asked(server, "changed.bin"), std::vector<std::string>{""});
  EXPECT_TRUE(read_file(local("wanted.bin")) == wanted);
  EXPECT_TRUE(read_file(local("changed.bin")) == changed);
}

// A cancel keeps what arrived of the file under way and says how much; the next update
// goes on from there.
TEST_F(Resume, ACancelKeepsThePartAndSaysHowMuch) {
  const std::string content = random_bytes(8 * MiB, 6);
  repo().file("big.bin", content).config("version", "2.0").publish();
  AddonPtr a = addon();
  server.set_fault("big.bin", Fault::Slow(256 * 1024, 50ms));
  const std::string partial = partial_of(local("big.bin"));

  session.update_one(a);
  ASSERT_TRUE(wait_until([&] { return fs::exists(partial) && fs::file_size(partial) >= 2 * MiB; }));
  session.cancel(a);
  session.wait_for_jobs();

  ASSERT_TRUE(fs::exists(partial));
  const std::uint64_t kept = fs::file_size(partial);
  EXPECT_TRUE(HasStatus(
      *a, {StatusCode::Cancelled, cancelled_text(1, kept), ""}));
  EXPECT_EQ(cancelled_text(1, kept), "Update cancelled: 1 files left, " + NiceSize(std::int64_t(kept)) + " kept");
  EXPECT_EQ(cancelled_text(12, 0), "Update cancelled: 12 files left");

  server.clear_faults();
  server.reset_stats();
  session.update_one(a);
  session.wait_for_jobs();
  EXPECT_TRUE(HasStatus(*a, updated));
  EXPECT_EQ(ranges_asked(server, "big.bin"), std::vector<std::string>{from(kept)});
  EXPECT_TRUE(read_file(local("big.bin")) == content);
}

#ifndef _WIN32
// A link planted where a partial would be is never written or read through: the file goes
// through a temporary instead, and what the link leads to stays as it was.
TEST_F(Resume, APartialsNameIsNeverFollowedOutOfTheAddon) {
  const std::string content = random_bytes(2 * MiB, 8);
  repo().file("big.bin", content).config("version", "2.0").publish();
  AddonPtr a = addon();
  const std::string outside = tmp.write("outside/data", "not the add-on's");
  const std::string outside_record = tmp.write("outside/record", format_record({1, 2 * MiB, "\"v1\""}));
  const std::string partial = partial_of(local("big.bin"));
  fs::create_symlink(outside, partial);
  fs::create_symlink(outside_record, resume_record_name(partial));

  a->check_for_updates(true);

  EXPECT_TRUE(HasStatus(*a, updated));
  EXPECT_TRUE(read_file(local("big.bin")) == content);
  EXPECT_EQ(ranges_asked(server, "big.bin"), std::vector<std::string>{""});
  EXPECT_EQ(read_file(outside), "not the add-on's");
  EXPECT_EQ(read_file(outside_record), format_record({1, 2 * MiB, "\"v1\""}));
}
#endif

// More than the disk can hold: nothing is deleted or fetched, and the status says how much
// is missing. (The plan is larger than any disk: a listed size of a petabyte.)
TEST_F(DiskSpace, AnUpdateThatCannotFitDoesNotStart) {
  repo().file("a.txt", "a").listed("huge.bin", 1234, std::int64_t{1} << 50).black("old.txt")
      .config("version", "2.0").publish();
  AddonPtr a = addon();
  tmp.write("addons/Plane/old.txt", "old");

  a->check_for_updates(true);

  const AddonView v = a->view();
  EXPECT_EQ(v.status.code, StatusCode::LocalError);
  const std::string needed = NiceSize((std::int64_t{1} << 50) + 1 + std::int64_t(room_margin));
  EXPECT_TRUE(v.status.txt.starts_with("Not enough disk space: " + needed + " needed, ")) << v.status.txt;
  EXPECT_TRUE(v.status.txt.ends_with(" free")) << v.status.txt;
  EXPECT_EQ(requests_for("a.txt"), 0);
  EXPECT_EQ(requests_for("huge.bin"), 0);
  EXPECT_EQ(read_file(local("old.txt")), "old");
  EXPECT_EQ(a->view().version, "1.0");
}

#ifndef _WIN32
// A disk that fills while a file is written (here the process's file-size limit, which
// fails writes past it as a full disk does): that file fails and the old one stays whole,
// nothing half-written is left, and the other files arrive.
TEST_F(DiskSpace, AFullDiskFailsItsFileAndKeepsTheOldOne) {
  const std::string content = random_bytes(4 * MiB, 7);
  repo().file("big.bin", content).file("small.txt", "small").config("version", "2.0").publish();
  AddonPtr a = addon();
  tmp.write("addons/Plane/big.bin", "the old file");

  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 2 * MiB;
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  a->check_for_updates(true);
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(a->view().status.code, StatusCode::UpdateErrors);
  EXPECT_EQ(read_file(local("big.bin")), "the old file");
  EXPECT_EQ(read_file(local("small.txt")), "small");
  EXPECT_FALSE(fs::exists(partial_of(local("big.bin"))));
  const FailedFiles failed = a->failed_files();
  ASSERT_EQ(failed.first.size(), 1u);
  EXPECT_NE(failed.first[0].reason.find("File too large"), std::string::npos) << failed.first[0].reason;
}
#endif

}  // namespace
