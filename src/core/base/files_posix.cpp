// The file layer on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/paths.h"

namespace {

// The process id keeps two runs apart, a random number two writers of one run; a name that
// is taken all the same is skipped by the exclusive create.
std::string temporary_name(const std::string& target, AtomicFile::Naming naming) {
  std::random_device random;
  const std::string unique = std::to_string(::getpid()) + "-" + std::to_string(random());
  if (naming == AtomicFile::Naming::Suffix) return target + ".tmp" + unique;
  const std::size_t cut = target.find_last_of(native_path_style == PathStyle::Windows ? "/\\" : "/") + 1;
  // Cut long names short: the suffix must not push the name past the system's limit.
  return target.substr(0, cut) + "." + target.substr(cut, 200) + ".part" + unique;
}

}  // namespace

Error open_for_reading(const std::string& path, FileHandle& out) {
  out = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (out < 0) return Error::system(errno, "open", path);
  return {};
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

Error read_chunks(const std::string& path, const std::function<bool(std::string_view)>& feed) {
  FileHandle f;
  if (Error e = open_for_reading(path, f)) return e;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    std::size_t got = 0;
    if (read_some(f, buf.data(), buf.size(), got, path) || got == 0) break;
    if (!feed(std::string_view(buf.data(), got))) break;
  }
  close_file(f);
  return {};
}

Error read_file(const std::string& path, std::string& out) {
  out.clear();
  FileHandle f;
  if (Error e = open_for_reading(path, f)) return e;
  char buf[4096];
  Error err;
  for (;;) {
    std::size_t got = 0;
    if ((err = read_some(f, buf, sizeof buf, got, path)) || got == 0) break;
    out.append(buf, got);
  }
  close_file(f);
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

Error replace_file(const std::string& path, std::string_view bytes) {
  AtomicFile f;
  if (Error e = f.create(path, AtomicFile::Naming::Suffix)) return e;
  if (Error e = f.write(bytes)) return e;
  return f.commit(true);
}
