#include "base/checksum.h"

#include <isa-l/crc.h>

#include <cstdio>

#include "base/files.h"
#include "base/session_log.h"

std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t len) {
  return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), len);
}

CrcResult CRC32FromFile(const std::string& path) {
  FileHandle f;
  if (Error e = open_for_reading(path, f)) {
    LogInfo("os.ReadFile", path, e);
    return {0, std::move(e)};
  }
  return CRC32FromFd(f, path);
}

CrcResult CRC32FromFd(FileHandle f, const std::string& path, std::optional<std::uint64_t> size_at_open) {
  // Small enough that a chunk is still in the core's cache when the checksum reads it after
  // the copy from the page cache, large enough to keep system calls few.
  unsigned char buf[1 << 17];
  std::uint32_t crc = 0;
  std::uint64_t total = 0;
  for (int reads = 0;; ++reads) {
    std::size_t got = 0;
    // Reading a folder fails here with EISDIR.
    if (Error e = read_some(f, buf, sizeof buf, got, path)) {
      close_file(f);
      LogInfo("os.ReadFile", path, e);
      return {0, std::move(e)};
    }
    if (got == 0) break;
    crc = crc32_update(crc, buf, got);
    total += got;
    // A read that gave less than asked and reached the size the file had when opened is
    // at the end: the read that would only say so is a fifth of a small file's system
    // calls. A file that grew or shrank meanwhile is read on to its end.
    if (got < sizeof buf && total == size_at_open) break;
    // Larger read-ahead pays off for files that fill more than one read; most are smaller,
    // and the call would be a tenth of their cost.
    if (reads == 0 && got == sizeof buf) expect_sequential_reads(f);
  }
  close_file(f);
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
