// Drops the files of a NUL-separated list from the page cache, so that the next run reads
// them from the disk: each file's dirty pages are written out first (they would not be
// dropped), then posix_fadvise(POSIX_FADV_DONTNEED) asks the system to forget its cached
// pages. Only the listed files are touched, unlike emptying the whole cache through /proc.
// sync_file_range, not fdatasync: the pages need to be clean, not durable, and fdatasync
// costs a flush of the disk's own cache per file.
//
// Usage: bench_evict <list file>   (paths relative to the working directory)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bench_evict <NUL-separated list>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "bench_evict: cannot read " << argv[1] << '\n';
    return 1;
  }
  std::size_t evicted = 0;
  bool failed = false;
  for (std::string path; std::getline(in, path, '\0');) {
    if (path.empty()) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::cerr << "bench_evict: " << path << ": " << std::strerror(errno) << '\n';
      failed = true;
      continue;
    }
    constexpr unsigned written = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    const int advice = ::sync_file_range(fd, 0, 0, written) == 0 ? ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) : errno;
    if (advice != 0) {
      std::cerr << "bench_evict: " << path << ": " << std::strerror(advice) << '\n';
      failed = true;
    } else {
      ++evicted;
    }
    ::close(fd);
  }
  std::cout << "bench_evict: " << evicted << " files evicted\n";
  return failed || evicted == 0 ? 1 : 0;
}
