// The file layer on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/paths.h"

namespace {

// The process id keeps two runs apart, a random number two writers of one run; a name that
// is taken all the same is skipped by the exclusive create. Each thread seeds its own
// generator once: a seed from the system for every file is a tenth of a small file's cost.
std::string temporary_name(const std::string& target, AtomicFile::Naming naming) {
  thread_local std::mt19937 random{std::random_device{}()};
  const std::string unique = std::to_string(::getpid()) + "-" + std::to_string(random());
  if (naming == AtomicFile::Naming::Suffix) return target + ".tmp" + unique;
  const std::size_t cut = target.find_last_of(native_path_style == PathStyle::Windows ? "/\\" : "/") + 1;
  // Cut long names short: the suffix must not push the name past the system's limit.
  return target.substr(0, cut) + "." + target.substr(cut, 200) + ".part" + unique;
}

// "1 MiB", "64 KiB", "1000 bytes": a limit as the refusal names it.
std::string limit_text(std::uint64_t bytes) {
  constexpr std::uint64_t kib = 1024, mib = 1024 * kib;
  if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
  if (bytes >= kib && bytes % kib == 0) return std::to_string(bytes / kib) + " KiB";
  return std::to_string(bytes) + " bytes";
}

Error larger_than(const std::string& path, std::uint64_t max_bytes) {
  return Error(path + " is larger than " + limit_text(max_bytes));
}

Error not_regular(const std::string& path) { return Error(path + " is not a regular file"); }

// Opens a file that is to be read whole. A pipe or a device never ends and a huge file
// would be held in memory, so only a regular file within the limit is taken.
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
  if (refused) close_file(std::exchange(out, no_file));
  return refused;
}

// "<digits>-<digits>", the unique part of a temporary name.
bool is_unique_part(std::string_view s) {
  const auto all_digits = [](std::string_view d) {
    return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::size_t dash = s.find('-');
  return dash != std::string_view::npos && all_digits(s.substr(0, dash)) && all_digits(s.substr(dash + 1));
}

// A folder that refuses new files may still hold a file that can be written: then the
// file is rewritten where it is. Only a regular file, never waiting on a pipe. When the
// file cannot be opened for writing either, the folder's refusal is what is returned.
Error write_in_place(const std::string& path, std::string_view bytes, Error refused) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return refused;
  struct stat st {};
  Error e;
  if (::fstat(fd, &st) != 0) {
    e = Error::system(errno, "stat", path);
  } else if (!S_ISREG(st.st_mode)) {
    e = not_regular(path);
  } else if (::ftruncate(fd, 0) != 0) {
    e = Error::system(errno, "truncate", path);
  } else if (!(e = write_all(fd, bytes, path)) && ::fsync(fd) != 0) {
    e = Error::system(errno, "write", path);
  }
  if (::close(fd) != 0 && !e) e = Error::system(errno, "close", path);
  return e;
}

// The file that `path` names once the links it is (a chain of them, perhaps) are followed;
// a link's relative target counts from the link's folder. The target need not exist.
Error follow_links(const std::string& path, std::string& out) {
  namespace fs = std::filesystem;
  fs::path p = path;
  // As many links as the system itself follows before it gives up.
  for (int links = 0; links <= 40; ++links) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) {
      out = p.string();
      return {};
    }
    const fs::path to = fs::read_symlink(p, ec);
    if (ec) return Error::system(ec.value(), "readlink", path);
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return Error::system(ELOOP, "open", path);
}

}  // namespace

namespace {

Error open_failure(int err, const std::string& path, OpenFailure* why) {
  if (why) *why = err == ENAMETOOLONG || err == EILSEQ ? OpenFailure::NameRefused : OpenFailure::Other;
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
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool path_exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool file_id(const std::string& path, FileId& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  out = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return true;
}

namespace {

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

std::optional<FileStamp> open_file_stamp(FileHandle f) {
  struct stat st {};
  if (f < 0 || ::fstat(f, &st) != 0) return std::nullopt;
  return stamp_of(st);
}

std::string working_directory() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

bool change_directory(const std::string& dir) {
  std::error_code ec;
  std::filesystem::current_path(dir, ec);
  return !ec;
}

Error read_chunks(const std::string& path, std::uint64_t max_bytes,
                  const std::function<bool(std::string_view)>& feed) {
  FileHandle f;
  if (Error e = open_whole_file(path, max_bytes, f)) return e;
  std::vector<char> buf(64 * 1024);
  std::uint64_t total = 0;
  Error err;
  for (;;) {
    std::size_t got = 0;
    if (read_some(f, buf.data(), buf.size(), got, path) || got == 0) break;
    // The file grew since it was opened.
    if ((total += got) > max_bytes) {
      err = larger_than(path, max_bytes);
      break;
    }
    if (!feed(std::string_view(buf.data(), got))) break;
  }
  close_file(f);
  return err;
}

Error read_file(const std::string& path, std::uint64_t max_bytes, std::string& out) {
  out.clear();
  FileHandle f;
  if (Error e = open_whole_file(path, max_bytes, f)) return e;
  char buf[4096];
  Error err;
  for (;;) {
    std::size_t got = 0;
    if ((err = read_some(f, buf, sizeof buf, got, path)) || got == 0) break;
    if (out.size() + got > max_bytes) {
      err = larger_than(path, max_bytes);
      break;
    }
    out.append(buf, got);
  }
  close_file(f);
  if (err) out.clear();
  return err;
}

Error AtomicFile::create(const std::string& target, Naming naming) {
  discard();
  target_ = target;
  // A name left behind by a crashed run is skipped, never reused.
  for (int attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
    tmp_ = temporary_name(target, naming);
    // 0666 on creation lets the file-creation mask apply, as for any new file.
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    const int err = errno;
    tmp_.clear();
    return Error::system(err, "open", target);
  }
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd_, old.st_mode & 07777) != 0) {
    const int err = errno;
    discard();
    return Error::system(err, "chmod", target);
  }
  return {};
}

Error AtomicFile::commit(bool durable) {
  if (durable && ::fsync(fd_) != 0) {
    const int err = errno;
    discard();
    return Error::system(err, "write", target_);
  }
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
  tmp_.clear();
  return {};
}

void AtomicFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, no_file));
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

bool is_temporary_name(std::string_view name) {
  // ".<name>.part<pid>-<n>"
  const std::size_t part = name.rfind(".part");
  if (name.starts_with('.') && part != std::string_view::npos && part > 1 && is_unique_part(name.substr(part + 5)))
    return true;
  // "<name>.tmp<pid>-<n>"
  const std::size_t tmp = name.rfind(".tmp");
  return tmp != std::string_view::npos && tmp > 0 && is_unique_part(name.substr(tmp + 4));
}

std::size_t remove_temporary_files(const std::string& folder) {
  std::size_t removed = 0;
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
    if (!d) {
      ::close(fd);
      continue;
    }
    std::vector<std::string> doomed;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // The entry's own type: a link is a link, whatever it points to.
      bool folder_entry = e->d_type == DT_DIR, file_entry = e->d_type == DT_REG;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        folder_entry = S_ISDIR(st.st_mode);
        file_entry = S_ISREG(st.st_mode);
      }
      if (folder_entry) {
        pending.push_back(dir + "/" + e->d_name);
      } else if (file_entry && is_temporary_name(name)) {
        doomed.emplace_back(name);
      }
    }
    // Removed once listed: a folder changing under readdir may repeat or skip entries.
    for (const std::string& name : doomed) removed += ::unlinkat(fd, name.c_str(), 0) == 0;
    ::closedir(d);
  }
  return removed;
}

Error replace_file(const std::string& path, std::string_view bytes) {
  // Renaming over a link would make it a plain file and leave its target stale.
  std::string target;
  if (Error e = follow_links(path, target)) return e;
  AtomicFile f;
  if (Error e = f.create(target, AtomicFile::Naming::Suffix)) return write_in_place(target, bytes, std::move(e));
  if (Error e = f.write(bytes)) return e;
  return f.commit(true);
}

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
