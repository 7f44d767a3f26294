#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/file_clock.h"
#include "support/read_only_folder.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    out.push_back(e.path().lexically_relative(folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

// --- Reading whole files: regular files within the limit only, and never a wait.

// What both whole-file readers made of one file: its bytes, or the error.
struct Read {
  std::string bytes;
  std::string error;
};

Read by_read_file(const std::string& path, std::uint64_t max) {
  Read r;
  if (Error e = read_file(path, max, r.bytes)) r.error = e.text();
  return r;
}

Read by_read_chunks(const std::string& path, std::uint64_t max) {
  Read r;
  Error e = read_chunks(path, max, [&r](std::string_view chunk) {
    r.bytes.append(chunk);
    return true;
  });
  if (e) r.error = e.text();
  return r;
}

TEST(ReadWholeFile, OnlyRegularFilesWithinTheLimit) {
  TempDir d;
  const std::string mib(1 << 20, 'm');
  // A pipe that a writer holds open and has written to: reading it would wait for more.
  const std::string fed_pipe = d.path("fed.pipe");
  ASSERT_EQ(::mkfifo(fed_pipe.c_str(), 0600), 0);
  const int writer = ::open(fed_pipe.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "name|x\n", 7), 7);
  const std::string bare_pipe = d.path("bare.pipe");
  ASSERT_EQ(::mkfifo(bare_pipe.c_str(), 0600), 0);
  fs::create_symlink(d.write("real.cfg", "abc"), d.path("link.cfg"));

  struct Case {
    const char* what;
    std::string path;
    std::uint64_t max;
    std::optional<std::string> bytes;  // std::nullopt: refused with `error`
    std::string error = {};
  };
  const Case cases[] = {
      {"small file", d.write("small", "abc"), 3, "abc"},
      {"empty file", d.write("empty", ""), 0, ""},
      {"one byte over", d.write("over", "abcd"), 3, std::nullopt, d.path("over") + " is larger than 3 bytes"},
      {"exactly 1 MiB", d.write("mib", mib), 1 << 20, mib},
      {"1 MiB and a byte", d.write("mib1", mib + "x"), 1 << 20, std::nullopt, d.path("mib1") + " is larger than 1 MiB"},
      {"link to a file", d.path("link.cfg"), 3, "abc"},
      {"pipe with a writer", fed_pipe, 1 << 20, std::nullopt, fed_pipe + " is not a regular file"},
      {"pipe without one", bare_pipe, 1 << 20, std::nullopt, bare_pipe + " is not a regular file"},
      {"folder", d.mkdir("folder"), 1 << 20, std::nullopt, d.path("folder") + " is not a regular file"},
      {"endless device", "/dev/zero", 1 << 20, std::nullopt, "/dev/zero is not a regular file"},
      {"missing", d.path("none"), 1 << 20, std::nullopt, "open " + d.path("none") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    for (const auto& reader : {by_read_file, by_read_chunks}) {
      const Read r = reader(c.path, c.max);
      if (c.bytes) {
        EXPECT_EQ(r.error, "") << c.what;
        EXPECT_EQ(r.bytes, *c.bytes) << c.what;
      } else {
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_EQ(r.bytes, "") << c.what << ": nothing is handed on from a refused file";
      }
    }
  }
  ::close(writer);
}

// A name the system cannot hold and a path through a file are told apart from a missing
// file: nothing can be at either until the user changes something.
TEST(OpenForReading, TellsARefusedNameApart) {
  TempDir d;
  d.write("plain", "x");
  struct Case {
    std::string path;
    OpenFailure why;
  } cases[] = {
      {d.path(std::string(300, 'n')), OpenFailure::NameRefused},
      {d.path("missing"), OpenFailure::Other},
      {d.path("plain/below"), OpenFailure::FileInTheWay},
  };
  for (const Case& c : cases) {
    FileHandle f = no_file;
    OpenFailure why = c.why == OpenFailure::Other ? OpenFailure::NameRefused : OpenFailure::Other;
    EXPECT_TRUE(open_for_reading(c.path, f, &why)) << c.path;
    EXPECT_EQ(why, c.why) << c.path;
  }
}

// --- Temporary files: only our own names, only regular files, never through a link.

// Only the one reserved form is ours: a user's backup or a publisher's file that merely
// looks temporary ("my_backup.tmp1-2", "notes.tmp2024-05", ".sky.part1-2") is never swept.
TEST(TemporaryNames, OnlyTheReservedForm) {
  struct Case {
    const char* name;
    bool ours;
  } cases[] = {
      {".quillmarten~new.txt~99999-1.tmp", true},
      {".quillmarten~quillmarten_updater.cfg~99999-2.tmp", true},
      {".quillmarten~a~b~1-2.tmp", true},  // a name holding the separator itself
      {"my_backup.tmp1-2", false},
      {"notes.tmp2024-05", false},
      {".sky.part1-2", false},
      {".quillmarten~~1-2.tmp", false},  // no name
      {".quillmarten~a~1-.tmp", false},
      {".quillmarten~a~-2.tmp", false},
      {".quillmarten~a~1-2x.tmp", false},
      {".quillmarten~a~1-2-3.tmp", false},
      {".quillmarten~a~12.tmp", false},
      {".quillmarten~a~1-2.TMP", false},
      {".Quillmarten~a~1-2.tmp", false},
      {"quillmarten~a~1-2.tmp", false},
      {".quillmarten~a 1-2.tmp", false},
      {".quillmarten~a~1-2.tmp.bak", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_temporary_name(c.name), c.ours) << c.name;
}

// Whatever name AtomicFile gives its temporary files, a later run knows it as one.
TEST(TemporaryNames, MatchWhatAtomicFileCreates) {
  TempDir d;
  AtomicFile plain, config, long_name;
  ASSERT_FALSE(plain.create(d.path("data.bin")));
  ASSERT_FALSE(config.create(d.path("quillmarten_updater.cfg")));
  ASSERT_FALSE(long_name.create(d.path(std::string(250, 'l'))));
  const std::vector<std::string> names = entries(d.path());
  ASSERT_EQ(names.size(), 3u);
  for (const std::string& name : names) EXPECT_TRUE(is_temporary_name(name)) << name;
}

TEST(RemoveTemporaryFiles, RemovesOnlyOurRegularFilesInsideTheFolder) {
  TempDir d;
  const std::string addon = d.mkdir("addon");
  for (const char* rel : {".quillmarten~a~1-2.tmp", ".quillmarten~c.cfg~5-6.tmp", "sub/deep/.quillmarten~b.bin~3-4.tmp",
                          ".quillmarten~d~7-8.tmp/.quillmarten~e~1-1.tmp"})
    d.write(std::string("addon/") + rel, "stale");
  for (const char* rel : {".notours.part1-2", "x.tmp1-2", "keep.txt", "sub/.quillmarten~keep"})
    d.write(std::string("addon/") + rel, "the user's");
  // Outside the add-on, reached only through links that carry our names or lead there.
  const std::string outside = d.write("outside/.quillmarten~f~1-2.tmp", "elsewhere");
  fs::create_symlink(outside, d.path("addon/.quillmarten~g~1-2.tmp"));
  fs::create_symlink(d.path("outside"), d.path("addon/out"));

  EXPECT_EQ(remove_temporary_files(addon), 4u);

  EXPECT_EQ(entries(addon),
            (std::vector<std::string>{".notours.part1-2", ".quillmarten~d~7-8.tmp", ".quillmarten~g~1-2.tmp", "keep.txt",
                                      "out", "sub", "sub/.quillmarten~keep", "sub/deep", "x.tmp1-2"}));
  EXPECT_EQ(read_file(outside), "elsewhere");
  EXPECT_EQ(remove_temporary_files(d.path("missing")), 0u);
}

TEST(PartialNames, OnlyTheReservedForms) {
  const std::string long_name(201, 'l');
  struct Case {
    std::string name;
    bool partial, record;
  } cases[] = {
      {".quillmarten~big.bin.partial", true, false},
      {".quillmarten~big.bin.resume", false, true},
      {".quillmarten~x.partial.partial", true, false},  // of a file named "x.partial"
      {".quillmarten~.partial", false, false},          // no name
      {".quillmarten~" + long_name + ".partial", false, false},
      {".Quillmarten~big.bin.partial", false, false},
      {"big.bin.partial", false, false},
      {".quillmarten~big.bin.partial.bak", false, false},
      {".quillmarten~big.bin~1-2.tmp", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_partial_name(c.name), c.partial) << c.name;
    EXPECT_EQ(is_resume_record_name(c.name), c.record) << c.name;
    EXPECT_FALSE(is_temporary_name(c.name) && (c.partial || c.record)) << c.name;
  }
  EXPECT_EQ(partial_name("/a/b/big.bin"), "/a/b/.quillmarten~big.bin.partial");
  EXPECT_EQ(resume_record_name(partial_name("/a/b/big.bin")), "/a/b/.quillmarten~big.bin.resume");
  EXPECT_EQ(partial_name("/a/" + long_name), "") << "cut short, two names could share one";
}

// Partials with their record stay and are reported; the rest of the program's own files
// go, and a link bearing a partial's name is neither followed nor reported.
TEST(RemoveTemporaryFiles, KeepsRecordedPartialsAndNothingThroughALink) {
  TempDir d;
  const std::string addon = d.mkdir("addon");
  for (const char* rel : {"sub/.quillmarten~a.bin.partial", "sub/.quillmarten~a.bin.resume"})
    d.write(std::string("addon/") + rel, "kept");
  for (const char* rel : {".quillmarten~lone.bin.partial", ".quillmarten~lone2.bin.resume", ".quillmarten~l.bin.resume",
                          ".quillmarten~old.bin.partial", ".quillmarten~old.bin.resume"})
    d.write(std::string("addon/") + rel, "stale");
  fs::last_write_time(d.path("addon/.quillmarten~old.bin.partial"),
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 31));
  const std::string outside = d.write("outside/data", "elsewhere");
  fs::create_symlink(outside, d.path("addon/.quillmarten~l.bin.partial"));

  std::vector<std::string> partials;
  EXPECT_EQ(remove_temporary_files(addon, &partials), 5u);

  EXPECT_EQ(partials, std::vector<std::string>{addon + "/sub/.quillmarten~a.bin.partial"});
  EXPECT_EQ(entries(addon), (std::vector<std::string>{".quillmarten~l.bin.partial", "sub",
                                                      "sub/.quillmarten~a.bin.partial",
                                                      "sub/.quillmarten~a.bin.resume"}));
  EXPECT_EQ(read_file(outside), "elsewhere");
}

// Fetched files are flushed in one batch before the version that names them is recorded:
// through the open folder where the system can, else file by file; a file gone since has
// nothing left to flush.
TEST(FlushToDisk, ThroughTheFolderOrFileByFile) {
  TempDir d;
  const std::vector<std::string> files = {d.write("addon/a.bin", "a"), d.write("addon/sub/b.bin", "b"),
                                          d.path("addon/gone.bin")};
  FileHandle folder = no_file;
  ASSERT_FALSE(open_folder(d.path("addon"), folder));
  EXPECT_FALSE(flush_to_disk(folder, files));
  close_file(folder);
  EXPECT_FALSE(flush_to_disk(no_file, files));
  EXPECT_EQ(read_file(files[0]), "a");
}

// --- Stamps: what the system tells of a name without reading it.

TEST(FileStamp, DescribesTheNameItselfAndMovesWithEveryChange) {
  TempDir d;
  const std::string file = d.write("addon/file.bin", "12345");
  fs::create_symlink("file.bin", d.path("addon/link.bin"));
  const auto stamp = file_stamp(file);
  ASSERT_TRUE(stamp);
  EXPECT_TRUE(stamp->regular);
  EXPECT_TRUE(stamp->stable_id);
  EXPECT_EQ(stamp->size, 5u);
  FileId id;
  ASSERT_TRUE(file_id(file, id));
  EXPECT_EQ(stamp->id, id);

  // A link, a folder and nothing at all are told apart from the file.
  const auto link = file_stamp(d.path("addon/link.bin"));
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->regular);
  EXPECT_NE(link->id, stamp->id);
  EXPECT_FALSE(file_stamp(d.path("addon"))->regular);
  EXPECT_FALSE(file_stamp(d.path("addon/missing.bin")));

  // An open file, even opened through the link, is the file itself.
  FileHandle f = no_file;
  ASSERT_FALSE(open_for_reading(d.path("addon/link.bin"), f));
  EXPECT_EQ(open_file_stamp(f), stamp);
  close_file(f);

  // New bytes of the same size with the modification time put back: the change time tells.
  wait_for_clock_past(d.path("addon"));
  d.write("addon/file.bin", "54321");
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(stamp->modified_ns / 1000000000),
                              static_cast<long>(stamp->modified_ns % 1000000000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const auto after = file_stamp(file);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->modified_ns, stamp->modified_ns);
  EXPECT_EQ(after->size, stamp->size);
  EXPECT_GT(after->changed_ns, stamp->changed_ns);
  EXPECT_NE(after, stamp);
}

// --- Replacing a file: through a link to its target, in place where the folder is closed.

TEST(ReplaceFile, ALinkIsWrittenThroughToItsTarget) {
  TempDir d;
  const std::string real = d.write("real/conf.cfg", "old\n");
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  d.mkdir("addon");
  fs::create_symlink("../real/conf.cfg", d.path("addon/relative.cfg"));
  fs::create_symlink(d.path("addon/relative.cfg"), d.path("addon/chain.cfg"));
  fs::create_symlink(d.path("real/new.cfg"), d.path("addon/dangling.cfg"));
  struct Case {
    const char* link;
    const char* target;
  } cases[] = {
      {"addon/relative.cfg", "real/conf.cfg"},
      {"addon/chain.cfg", "real/conf.cfg"},
      {"addon/dangling.cfg", "real/new.cfg"},  // the link's target comes to be
  };
  for (const Case& c : cases) {
    const std::string text = std::string("written through ") + c.link + "\n";
    ASSERT_FALSE(replace_file(d.path(c.link), text)) << c.link;
    EXPECT_TRUE(fs::is_symlink(d.path(c.link))) << c.link;
    EXPECT_EQ(read_file(d.path(c.target)), text) << c.link;
  }
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(entries(d.path("real")), (std::vector<std::string>{"conf.cfg", "new.cfg"}));
  EXPECT_EQ(entries(d.path("addon")), (std::vector<std::string>{"chain.cfg", "dangling.cfg", "relative.cfg"}));
}

TEST(ReplaceFile, AFolderThatRefusesNewFilesIsWrittenInPlace) {
  TempDir d;
  const std::string file = d.write("frozen/conf.cfg", "a much longer old content\n");
  fs::create_symlink(file, d.path("link.cfg"));
  ReadOnlyFolder frozen(d.path("frozen"));
  if (!frozen.ok()) GTEST_SKIP() << "cannot make a folder refuse new files here";

  EXPECT_FALSE(replace_file(file, "new\n"));
  EXPECT_EQ(read_file(file), "new\n");
  EXPECT_FALSE(replace_file(d.path("link.cfg"), "through the link\n"));
  EXPECT_EQ(read_file(file), "through the link\n");
  EXPECT_EQ(entries(d.path("frozen")), std::vector<std::string>{"conf.cfg"});

  // No file to write in place, or one that refuses writes too: the folder's refusal is
  // the error, and the file is as it was.
  const Error e = replace_file(d.path("frozen/absent.cfg"), "x");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text().rfind("open " + d.path("frozen/absent.cfg") + ": ", 0), 0u) << e.text();
  EXPECT_FALSE(fs::exists(d.path("frozen/absent.cfg")));
  ReadOnlyFolder frozen_file(file);
  ASSERT_TRUE(frozen_file.ok());
  const Error locked = replace_file(file, "x");
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked.text().rfind("open " + file + ": ", 0), 0u) << locked.text();
  EXPECT_EQ(read_file(file), "through the link\n");
}

// --- The lock of one run: one holder at a time, let go however the holder ends.

TEST(FileLock, OneHolderAtATime) {
  TempDir d;
  const std::string path = d.path("run.lock");
  FileLock first, second;
  FileLock::Outcome outcome{};
  ASSERT_FALSE(first.take(path, outcome));
  EXPECT_EQ(outcome, FileLock::Outcome::Taken);
  EXPECT_TRUE(fs::is_regular_file(path));
  ASSERT_FALSE(second.take(path, outcome));
  EXPECT_EQ(outcome, FileLock::Outcome::HeldElsewhere);
  first.release();
  ASSERT_FALSE(second.take(path, outcome));
  EXPECT_EQ(outcome, FileLock::Outcome::Taken);

  EXPECT_TRUE(first.take(d.path("no/such/folder/run.lock"), outcome));
  const std::string fifo = d.path("pipe.lock");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Error e = first.take(fifo, outcome);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), fifo + " is not a regular file");
}

TEST(FileLock, AKilledHolderLetsGo) {
  TempDir d;
  const std::string path = d.path("run.lock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FileLock held;
    FileLock::Outcome outcome{};
    const bool taken = !held.take(path, outcome) && outcome == FileLock::Outcome::Taken;
    const char byte = taken ? 'y' : 'n';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(byte, 'y');

  FileLock mine;
  FileLock::Outcome outcome{};
  ASSERT_FALSE(mine.take(path, outcome));
  EXPECT_EQ(outcome, FileLock::Outcome::HeldElsewhere);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(mine.take(path, outcome));
  EXPECT_EQ(outcome, FileLock::Outcome::Taken);
}

}  // namespace
