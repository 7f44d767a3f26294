#pragma once
// The file layer: opening, reading and writing whole files, and replacing a file
// atomically. Every call into the operating system's file interface goes through here;
// files_common.cpp holds the rules common to all systems, files_posix.cpp and files_windows.cpp
// the system calls. Paths are UTF-8 everywhere in the program.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// An open file, as the system numbers it (on Windows, the handle's value); no_file when
// there is none.
#ifdef _WIN32
using FileHandle = std::intptr_t;
#else
using FileHandle = int;
#endif
inline constexpr FileHandle no_file = -1;

// A UTF-8 path as the standard library's path and back: on Windows std::string means the
// ANSI code page to it, which cannot hold every name.
std::filesystem::path fs_path(std::string_view utf8);
std::string utf8_path(const std::filesystem::path& p);

// This process's id, which keeps the temporary files of two runs apart.
std::uint64_t process_id();

// What a failed open tells a caller that treats some failures apart.
enum class OpenFailure {
  Other,
  // The system refuses the name itself (too long, or bytes the file system cannot hold):
  // no file can ever be there, unlike a missing file, a permission or an I/O error.
  NameRefused,
  // A file stands where the path needs a folder: nothing can be there until it goes.
  FileInTheWay,
};

// Opens a file for reading without ever blocking on it (a pipe bearing the name would
// otherwise stall the caller). Folders open too; reading one then fails. `why`, when
// given, tells what a failure was.
Error open_for_reading(const std::string& path, FileHandle& out, OpenFailure* why = nullptr);
// Opens a folder, to open files below it by relative names: the system then walks only
// the relative part of each name, which tens of thousands of files below one folder feel.
Error open_folder(const std::string& path, FileHandle& out);
// open_for_reading for `relative`, a plain relative name (no "." or ".." elements) below
// the open folder `folder`, whose path `folder_path` is; an error names the file as
// "<folder_path>/<relative>".
Error open_for_reading_below(FileHandle folder, const std::string& folder_path, const std::string& relative,
                             FileHandle& out, OpenFailure* why = nullptr);
// Reads up to `size` bytes; 0 at the end of the file. Retries when interrupted.
Error read_some(FileHandle f, void* buf, std::size_t size, std::size_t& got, const std::string& path);
// Reads `size` bytes, fewer only at the end of the file.
Error read_up_to(FileHandle f, char* buf, std::size_t size, std::size_t& got, const std::string& path);
void close_file(FileHandle f);
// Asks the system to read ahead generously: the file is read from start to end.
void expect_sequential_reads(FileHandle f);

// Opens (creates, truncates) a file that lines are appended to.
Error open_for_appending(const std::string& path, FileHandle& out);
// Writes all of `bytes`, retrying after interruptions and short writes.
Error write_all(FileHandle f, std::string_view bytes, const std::string& path);

// Whether the name leads to something, links followed; an error other than "no such file"
// counts as there.
bool path_exists(const std::string& path);
// Whether the name is a regular file, links followed.
bool is_regular_file(const std::string& path);
// Whether the name is a folder, links followed.
bool is_folder(const std::string& path);
// Makes `folder` and every missing folder between it and `root`, which must lie above it
// ("mkdir <first folder that failed>: ..." otherwise): never `root` itself nor anything
// above it, so that a root moved or deleted meanwhile is not made again elsewhere's place.
// New folders get 0777 less the umask.
Error make_folders_below(const std::string& root, const std::string& folder);

// The working directory, or "" when it cannot be read.
std::string working_directory();
// Moves to `dir`; false when that fails.
bool change_directory(const std::string& dir);

// The identity of a file or folder on its disk, links followed: two names of one folder
// have the same.
struct FileId {
  std::uint64_t device = 0, node = 0;
  auto operator<=>(const FileId&) const = default;
};
bool file_id(const std::string& path, FileId& out);

// What the system tells of a file without reading it: enough to see that it has not been
// changed, replaced or touched since it was last looked at. Any write moves the
// modification time, and setting that time back moves the change time, which nothing can
// set back.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0, changed_ns = 0;  // since 1970
  FileId id;
  // A regular file itself: not a link, a folder or a device.
  bool regular = false;
  // False when the file system numbers its files afresh (no id that stays with a file):
  // then an equal stamp proves nothing.
  bool stable_id = false;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the name itself: a link is described as a link, never followed.
std::optional<FileStamp> file_stamp(const std::string& path);
// The same for `relative`, a plain relative name below the open folder `folder` (whose
// path is `folder_path`): the system walks only the relative part.
std::optional<FileStamp> file_stamp_below(FileHandle folder, const std::string& folder_path,
                                          const std::string& relative);
// The stamp of an open file.
std::optional<FileStamp> open_file_stamp(FileHandle f);

// Reads a regular file in pieces of at most 64 KiB, handing each to `feed` until it
// returns false. A read error part-way ends the file like its end would. Anything but a
// regular file ("<path> is not a regular file") and a file of more than `max_bytes`
// ("<path> is larger than 1 MiB", the limit named) are refused: nothing is fed then,
// unless the file grows past the limit while it is read.
Error read_chunks(const std::string& path, std::uint64_t max_bytes,
                  const std::function<bool(std::string_view)>& feed);
// Reads a whole regular file of at most `max_bytes`, refused as read_chunks refuses.
Error read_file(const std::string& path, std::uint64_t max_bytes, std::string& out);

// A new file that takes the place of `target` only when committed: until then the
// previous file stays whole, and an uncommitted one is removed with the object.
class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile() { discard(); }
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates the temporary file in the target's folder, so that the rename stays on one
  // file system, with the permission bits of the file it replaces (0666 less the umask
  // for a new file): an add-on's scripts stay executable. Its name is of the reserved form
  // below, hidden from the user's listings.
  Error create(const std::string& target);
  bool is_open() const { return fd_ != no_file; }
  // The temporary file's stamp: its times tell the file system's clock when it was made.
  std::optional<FileStamp> stamp() const { return open_file_stamp(fd_); }
  Error write(std::string_view bytes) { return write_all(fd_, bytes, target_); }
  // Writes at `offset`, whatever was written before and wherever the next write() goes: a
  // file assembled from pieces that arrive in any order.
  Error write_at(std::uint64_t offset, std::string_view bytes);
  // Puts the file in place. `durable`: on disk before it replaces the old file, so that
  // a crash leaves one or the other whole.
  Error commit(bool durable);
  // Asks the system to begin writing the file to the disk now, without waiting for it: a
  // later flush of many files then finds most of them written already.
  void begin_writeback();
  // Removes the temporary file, if any.
  void discard();

  // The same over a file of a fixed name beside the target that survives the program
  // (a partial download kept to be resumed): opened for reading and writing, created when
  // missing, its bytes kept. A link or anything but a regular file at that name is refused,
  // never followed.
  Error open_kept(const std::string& target, const std::string& name);
  // Reads the file's bytes from its start, handing them to `feed`, and tells how many; the
  // next write goes after the last byte read.
  Error read_from_start(const std::function<void(std::string_view)>& feed, std::uint64_t& bytes);
  // Cuts the file to `size` bytes and writes on from there.
  Error resume_at(std::uint64_t size);
  // Reads and writes from the file's first byte again.
  Error rewind();
  // Closes the file and leaves it where it is.
  void keep();

 private:
  std::string target_, tmp_;
  FileHandle fd_ = no_file;
};

// Names that begin with the program's own prefix, whatever their case, are reserved for
// the files it makes in an add-on: no repository may publish one, and no list may name one.
inline constexpr std::string_view reserved_prefix = ".quillmarten~";
bool is_reserved_name(std::string_view element);
// The add-on's folder of the files updates replaced or deleted, kept for undo with what
// each update did (addons/undo_record.h): a reserved name, which no list may name, so
// checks and the check cache never look in it.
inline constexpr const char* undo_folder_name = ".quillmarten~undo";
// The program's temporary files: ".quillmarten~<name>~<pid>-<n>.tmp", the target's name
// (cut to 200 bytes) between the prefix and the unique part (the process id, which keeps
// two runs apart, and a random number, which keeps two writers apart). Only names of
// exactly this form are ever swept.
inline constexpr std::string_view temporary_suffix = ".tmp";
// Whether a file name (no folder part) is of that form, as a run that was killed leaves
// them behind.
bool is_temporary_name(std::string_view name);
// A download cut short is kept to be resumed: ".quillmarten~<name>.partial" holds its bytes
// and ".quillmarten~<name>.resume" what they were for. Two files, because the bytes must be
// exactly the file's once complete, so that they take its place with a rename. A name
// longer than the temporaries' 200 bytes gets none: cut short, two targets would share one.
inline constexpr std::string_view partial_suffix = ".partial";
inline constexpr std::string_view resume_suffix = ".resume";
// The partial's name beside `target`, "" when the target's name is too long for one.
std::string partial_name(const std::string& target);
// The record beside a partial of that name.
std::string resume_record_name(const std::string& partial);
// Whether a file name (no folder part) is a partial's, or its record's.
bool is_partial_name(std::string_view name);
bool is_resume_record_name(std::string_view name);
// A partial untouched this long is given up.
inline constexpr std::int64_t partial_max_age_seconds = 30 * 24 * 3600;

// The bytes the user may still write on the file system that holds `path`.
Error free_space(const std::string& path, std::uint64_t& bytes);

// Puts what was written below the open folder `folder` on the disk: in one call for its
// whole file system where the system has one (Linux), otherwise file by file (`files`; on
// Windows, where no folder is held open, always). A batch after many files costs far less
// than flushing each as it is written.
Error flush_to_disk(FileHandle folder, const std::vector<std::string>& files);

// Removes the regular files below `folder` that carry a temporary name, and the partials
// that cannot be resumed: older than partial_max_age_seconds, or without their record (or
// a record without its partial). Links are never followed, the walk never leaves the
// folder, and never enters the undo folder, which holds no download's temporaries but may
// hold many files. The partials it keeps are added to `partials` (their paths), when
// given, for the caller to hold against what it still means to fetch. `scope` takes the
// files directly in `folder` alone, or everything but them: a caller that writes there
// soon sweeps them first and the rest beside its work. Returns how many files went.
enum class SweepScope { whole, top_only, below_top };
std::size_t remove_temporary_files(const std::string& folder, std::vector<std::string>* partials = nullptr,
                                   SweepScope scope = SweepScope::whole);

// Writes `bytes` to a temporary file beside `path`, flushes it and renames it over `path`,
// keeping the old file's permission bits (0666 less the umask for a new file). A `path`
// that is a symbolic link is written through: its target is replaced, in the target's
// folder, and the link stays. When that folder refuses new files but the file itself can
// be written, it is written in place instead (truncated first, so a failure part-way
// leaves it short).
Error replace_file(const std::string& path, std::string_view bytes);

// An exclusive lock on a file, without waiting: held until release() or the object goes,
// and let go of by the system however the process ends.
class FileLock {
 public:
  enum class Outcome { Taken, HeldElsewhere };
  FileLock() = default;
  ~FileLock() { release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Creates the file when missing (it stays, empty, after the lock goes) and locks it.
  // HeldElsewhere: another holder has it, in this process or another.
  Error take(const std::string& path, Outcome& outcome);
  void release();

 private:
  FileHandle fd_ = no_file;
};
