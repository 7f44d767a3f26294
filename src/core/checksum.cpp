#include "core/checksum.h"

#include <fcntl.h>
#include <isa-l/crc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/session_log.h"

std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t len) {
  return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), len);
}

namespace {

CrcResult read_failure(int err, const std::string& path) {
  CrcResult r{0, Error::system(err, "read", path)};
  LogInfo("os.ReadFile", path, r.error);
  return r;
}

}  // namespace

CrcResult CRC32FromFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return read_failure(errno, path);
  return CRC32FromFd(fd, path);
}

CrcResult CRC32FromFd(int fd, const std::string& path) {
  // Small enough that a chunk is still in the core's cache when the checksum reads it after
  // the copy from the page cache, large enough to keep system calls few.
  thread_local std::vector<unsigned char> buf(1 << 17);
  std::uint32_t crc = 0;
  for (int reads = 0;; ++reads) {
#ifdef POSIX_FADV_SEQUENTIAL
    // Larger read-ahead pays off for files that take more than one read; most are smaller,
    // and the call would be a tenth of their cost.
    if (reads == 1) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;  // reading a folder fails here with EISDIR
      ::close(fd);
      return read_failure(err, path);
    }
    if (n == 0) break;
    crc = crc32_update(crc, buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {crc, {}};
}

std::string NiceSize(std::int64_t sz) {
  char buf[64];
  if (sz < 1) return "0";
  if (sz > 1048576) {
    std::snprintf(buf, sizeof buf, "%.2f MiB", static_cast<double>(sz) * 0.0009765625 * 0.0009765625);
  } else if (sz <= 1024) {
    std::snprintf(buf, sizeof buf, "%lld bytes", static_cast<long long>(sz));
  } else {
    std::snprintf(buf, sizeof buf, "%.2f kiB", static_cast<double>(sz) * 0.0009765625);
  }
  return buf;
}
