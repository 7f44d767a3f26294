// The file layer on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/files_system.h"

// Wraps POSIX calls in the program's file layer: opening, reading, stamping, replacing, locking
// and sweeping files. System failures mostly come back as an Error built from errno, the operation
// and the path. An AtomicFile is opened by create() or open_kept(), filled through its descriptor,
// then ended by commit(), keep() or discard(). Its descriptor and temporary name together record
// what it still has to close and remove, so the order in which they are cleared matters. The sweep
// at the end collects leftovers of such files, leaving the choice of what goes to doomed_files().
std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

// The checks run on the open descriptor rather than the name, so the file examined is the very one
// later read, even if the name is replaced in between.
Error open_whole_file(const std::string& path, std::uint64_t max_bytes, FileHandle& out) {
  if (Error e = open_for_reading(path, out)) return e;
  struct stat st {};
  Error refused;
  if (::fstat(out, &st) != 0) {
    refused = Error::system(errno, "stat", path);
  } else if (!S_ISREG(st.st_mode)) {
    refused = not_regular(path);
  } else if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    refused = larger_than(path, max_bytes);
  }
  // On refusal the caller gets no_file back, so it has nothing to close.
  if (refused) close_file(std::exchange(out, no_file));
  return refused;
}

// Only a regular file, never waiting on a pipe.
Error write_in_place(const std::string& path, std::string_view bytes, Error refused) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  // If the file cannot be opened for writing either, the caller gets the original refusal. Without
  // O_CREAT a missing file also ends here and is not made.
  if (fd < 0) return refused;
  struct stat st {};
  Error e;
  if (::fstat(fd, &st) != 0) {
    e = Error::system(errno, "stat", path);
  } else if (!S_ISREG(st.st_mode)) {
    e = not_regular(path);
  } else if (::ftruncate(fd, 0) != 0) {
    // The type check comes before this truncation, so nothing but a regular file is touched. From
    // here on the old contents are gone.
    e = Error::system(errno, "truncate", path);
  } else if (!(e = write_all(fd, bytes, path)) && ::fsync(fd) != 0) {
    e = Error::system(errno, "write", path);
  }
  // A close failure is reported only when nothing failed earlier, so the first error wins.
  if (::close(fd) != 0 && !e) e = Error::system(errno, "close", path);
  return e;
}

namespace {

// Takes the error number as an argument because errno may change before the message is built. A
// missing file (ENOENT) counts as Other, while ENOTDIR, a plain file used as a folder in the path,
// is FileInTheWay.
Error open_failure(int err, const std::string& path, OpenFailure* why) {
  if (why)
    *why = err == ENAMETOOLONG || err == EILSEQ ? OpenFailure::NameRefused
           : err == ENOTDIR                     ? OpenFailure::FileInTheWay
                                                : OpenFailure::Other;
  return Error::system(err, "open", path);
}

}  // namespace

Error open_for_reading(const std::string& path, FileHandle& out, OpenFailure* why) {
  out = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (out >= 0) return {};
  return open_failure(errno, path, why);
}

Error open_folder(const std::string& path, FileHandle& out) {
  out = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out >= 0) return {};
  return Error::system(errno, "open", path);
}

Error open_for_reading_below(FileHandle folder, const std::string& folder_path, const std::string& relative,
                             FileHandle& out, OpenFailure* why) {
  out = ::openat(folder, relative.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (out >= 0) return {};
  // Saved first: joining the path below may allocate memory, which can change errno.
  const int err = errno;
  return open_failure(err, folder_path + '/' + relative, why);
}

Error read_some(FileHandle f, void* buf, std::size_t size, std::size_t& got, const std::string& path) {
  for (;;) {
    const ssize_t n = ::read(f, buf, size);
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return {};
    }
    // EINTR means a signal arrived before any byte was read, so asking again loses nothing. `got`
    // is left untouched on an error.
    if (errno != EINTR) return Error::system(errno, "read", path);
  }
}

void close_file(FileHandle f) {
  if (f >= 0) ::close(f);
}

void expect_sequential_reads([[maybe_unused]] FileHandle f) {
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(f, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

Error open_for_appending(const std::string& path, FileHandle& out) {
  // O_APPEND puts each write at the current end of the file, wherever the descriptor's position
  // stands.
  out = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, 0666);
  if (out < 0) return Error::system(errno, "open", path);
  return {};
}

Error write_all(FileHandle f, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(f, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::system(errno, "write", path);
    }
    // A short write just shrinks the view: if 4 of 10 bytes were taken, the next call offers the
    // remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool path_exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // A link whose target is missing gives ENOENT and so counts as absent; a folder that may not be
  // searched gives EACCES and counts as there.
  return errno != ENOENT;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool file_id(const std::string& path, FileId& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Inode numbers are unique only within one file system, hence the device beside them.
  out = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return true;
}

namespace {

// Widened before multiplying, so a narrower time_t cannot overflow: 2 s and 5 ns become
// 2000000005.
std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

FileStamp stamp_of(const struct stat& st) {
  FileStamp s;
  s.size = static_cast<std::uint64_t>(st.st_size);
#ifdef __APPLE__
  s.modified_ns = nanoseconds(st.st_mtimespec);
  s.changed_ns = nanoseconds(st.st_ctimespec);
#else
  s.modified_ns = nanoseconds(st.st_mtim);
  s.changed_ns = nanoseconds(st.st_ctim);
#endif
  s.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  s.regular = S_ISREG(st.st_mode);
  // File systems without inode numbers of their own report 0.
  s.stable_id = st.st_ino != 0;
  return s;
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

std::optional<FileStamp> file_stamp_below(FileHandle folder, const std::string&, const std::string& relative) {
  struct stat st {};
  if (::fstatat(folder, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return stamp_of(st);
}

std::optional<FileStamp> open_file_stamp(FileHandle f) {
  struct stat st {};
  if (f < 0 || ::fstat(f, &st) != 0) return std::nullopt;
  return stamp_of(st);
}

Error AtomicFile::create(const std::string& target) {
  discard();
  target_ = target;
  // A name left behind by a crashed run is skipped, never reused.
  for (int attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
    tmp_ = temporary_name(target);
    // 0666 on creation lets the file-creation mask apply, as for any new file.
    // Readable too: a signed file is hashed from what was written, off the transfer thread.
    fd_ = ::open(tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only a taken name is worth another try, with a fresh random number; any other failure would
    // meet the next name too.
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    const int err = errno;
    // The name was not created here, so it must be forgotten: discard() would otherwise unlink a
    // file that belongs to someone else.
    tmp_.clear();
    return Error::system(err, "open", target);
  }
  struct stat old {};
  // fchmod ignores the umask, so a target of mode 0755 gives a temporary of 0755, although open()
  // made it 0644 under a umask of 022. With no regular file at the target, the mode from open()
  // stays.
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd_, old.st_mode & 07777) != 0) {
    const int err = errno;
    discard();
    return Error::system(err, "chmod", target);
  }
  return {};
}

// Flush, close, rename, in that order: the new contents must be complete before the name points at
// them. Each failure saves errno before discard(), whose own calls may overwrite it, and removes
// the temporary file, even one from open_kept().
Error AtomicFile::commit(bool durable) {
  if (durable && ::fsync(fd_) != 0) {
    const int err = errno;
    discard();
    return Error::system(err, "write", target_);
  }
  // fd_ is cleared before the result is looked at, so discard() cannot close the same number
  // twice.
  if (::close(std::exchange(fd_, no_file)) != 0) {
    const int err = errno;
    discard();
    return Error::system(err, "close", target_);
  }
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    discard();
    return Error::system(err, "rename", target_);
  }
  // The temporary name no longer exists after the rename; clearing it leaves the destructor
  // nothing to unlink.
  tmp_.clear();
  return {};
}

void AtomicFile::begin_writeback() {
#ifdef __linux__
  // Offset 0 with length 0 covers the file from its start to its end. The result is ignored
  // because this is only a head start; commit(true) still does the flush that counts.
  if (fd_ != no_file) ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

// May be called repeatedly: after commit() or keep() both fields are empty and nothing happens.
void AtomicFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, no_file));
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

Error AtomicFile::open_kept(const std::string& target, const std::string& name) {
  discard();
  target_ = target;
  // Never through a link planted at the name, nor into a pipe.
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) return Error::system(errno, "open", name);
  struct stat st {};
  Error refused;
  if (::fstat(fd, &st) != 0) {
    refused = Error::system(errno, "stat", name);
  } else if (!S_ISREG(st.st_mode)) {
    refused = not_regular(name);
  } else {
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd, old.st_mode & 07777) != 0)
      refused = Error::system(errno, "chmod", target);
  }
  // The members are still unset here, so a refused file is closed but never unlinked by discard().
  if (refused) {
    ::close(fd);
    return refused;
  }
  fd_ = fd;
  tmp_ = name;
  return {};
}

Error AtomicFile::write_at(std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    // pwrite leaves the descriptor's position alone, which is why write() carries on where it was.
    // After a short write both ends move: 4 of 10 bytes at offset 100 leaves 6 to write at 104.
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::system(errno, "write", tmp_);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Error AtomicFile::resume_at(std::uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return Error::system(errno, "truncate", tmp_);
  // ftruncate does not move the position, so without this seek the next write could leave a gap or
  // overwrite kept bytes.
  if (::lseek(fd_, static_cast<off_t>(size), SEEK_SET) < 0) return Error::system(errno, "seek", tmp_);
  return {};
}

Error AtomicFile::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return Error::system(errno, "seek", tmp_);
  return {};
}

// Clearing the name without unlinking is what lets the file outlive the object.
void AtomicFile::keep() {
  if (fd_ >= 0) ::close(std::exchange(fd_, no_file));
  tmp_.clear();
}

Error free_space(const std::string& path, std::uint64_t& bytes) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Error::system(errno, "statvfs", path);
  // What an ordinary user may still use: the root's reserve is not the program's.
  bytes = static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
  return {};
}

Error flush_to_disk(FileHandle folder, const std::vector<std::string>& files) {
#ifdef __linux__
  // With a folder open, one call covers its whole file system and `files` is not looked at;
  // without one, the loop below flushes them singly.
  if (folder != no_file) return ::syncfs(folder) == 0 ? Error() : Error::system(errno, "syncfs", "");
#else
  (void)folder;
#endif
  for (const std::string& path : files) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;  // gone since: nothing of it to flush
    const int failed = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (failed != 0) return Error::system(err, "fsync", path);
  }
  return {};
}

std::size_t remove_temporary_files(const std::string& folder, std::vector<std::string>* partials, SweepScope scope) {
  std::size_t removed = 0;
  // Read once, so all ages in one sweep are measured against the same moment.
  const std::time_t now = std::time(nullptr);
  // Folders still to list; one is open at a time, however deep the tree.
  std::vector<std::string> pending{folder};
  for (bool first = true; !pending.empty(); first = false) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    // Below the folder itself, a folder that became a link after it was listed is not
    // entered: the walk stays inside.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (first ? 0 : O_NOFOLLOW));
    if (fd < 0) continue;
    DIR* d = ::fdopendir(fd);
    // Once fdopendir succeeds the stream owns the descriptor and closedir closes it; only on
    // failure must it be closed here.
    if (!d) {
      ::close(fd);
      continue;
    }
    std::vector<ReservedFile> reserved;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // The entry's own type: a link is a link, whatever it points to.
      bool folder_entry = e->d_type == DT_DIR, file_entry = e->d_type == DT_REG;
      // Some file systems do not give the type in the listing, so the entry itself is asked, again
      // without following a link.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        folder_entry = S_ISDIR(st.st_mode);
        file_entry = S_ISREG(st.st_mode);
      }
      // The undo folder fails this test and, not being a file, the next one too, so it is passed
      // over. Links match neither branch.
      if (folder_entry && name != undo_folder_name) {
        if (scope != SweepScope::top_only) pending.push_back(dir + "/" + e->d_name);
      } else if (file_entry && is_reserved_name(name) && !(first && scope == SweepScope::below_top)) {
        // Only the program's own names cost a look at their age.
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // Gathered per folder before anything is decided, because doomed_files() has to match each
        // partial with its record.
        reserved.push_back({std::string(name), static_cast<std::int64_t>(now - st.st_mtime)});
      }
    }
    std::vector<std::string> kept;
    // Removed once listed: a folder changing under readdir may repeat or skip entries.
    for (const std::string& name : doomed_files(reserved, kept)) removed += ::unlinkat(fd, name.c_str(), 0) == 0;
    if (partials)
      for (const std::string& name : kept) partials->push_back(dir + "/" + name);
    ::closedir(d);
  }
  return removed;
}

// A lock already held by this object is dropped first, even if the new one is then not obtained. A
// lock held elsewhere is not an error, so the caller must check `outcome` as well; on an error it
// is left unset.
Error FileLock::take(const std::string& path, Outcome& outcome) {
  release();
  // Non-blocking: a pipe bearing the name must not stall the start.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return Error::system(errno, "open", path);
  struct stat st {};
  Error refused;
  if (::fstat(fd, &st) != 0) {
    refused = Error::system(errno, "stat", path);
  } else if (!S_ISREG(st.st_mode)) {
    refused = not_regular(path);
  }
  if (refused) {
    ::close(fd);
    return refused;
  }
  // flock belongs to this open file, not to the process: a second open of the same file,
  // here or elsewhere, is refused while it is held, and the system lets go at the end.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err != EWOULDBLOCK) return Error::system(err, "lock", path);
    outcome = Outcome::HeldElsewhere;
    return {};
  }
  fd_ = fd;
  outcome = Outcome::Taken;
  return {};
}

void FileLock::release() {
  // Closing the only descriptor of the file lets go of the lock.
  if (fd_ >= 0) ::close(std::exchange(fd_, no_file));
}
