// The raw-read reference for the check benchmark: reads every file of a NUL-separated
// list whole into a buffer with two threads, and nothing else.
//
// Usage: bench_rawread <list file>   (paths relative to the working directory)
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> read_list(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  for (std::string p; std::getline(in, p, '\0');)
    if (!p.empty()) out.push_back(p);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bench_rawread <NUL-separated list>\n";
    return 2;
  }
  const std::vector<std::string> files = read_list(argv[1]);
  if (files.empty()) {
    std::cerr << "bench_rawread: empty list " << argv[1] << '\n';
    return 1;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto reader = [&] {
    std::vector<char> buf(1 << 20);
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
      const int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        std::cerr << "bench_rawread: " << files[i] << ": " << std::strerror(errno) << '\n';
        failed = true;
        continue;
      }
      for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          failed = true;
          break;
        }
      }
      ::close(fd);
    }
  };
  std::thread a(reader), b(reader);
  a.join();
  b.join();
  return failed ? 1 : 0;
}
