#include "process_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

// procfs files report a size of 0, so read until the end.
bool read_proc(const char* path, std::string& out) {
  out.clear();
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

int thread_count(std::string& buf) {
  if (!read_proc("/proc/self/status", buf)) return 0;
  const std::size_t at = buf.find("\nThreads:");
  if (at == std::string::npos) return 0;
  std::size_t p = at + 9;
  while (p < buf.size() && (buf[p] == ' ' || buf[p] == '\t')) ++p;
  int n = 0;
  std::from_chars(buf.data() + p, buf.data() + buf.size(), n);
  return n;
}

// Splits a line of /proc/net/tcp into its blank-separated fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Adds the socket inode -> remote address of every ESTABLISHED line. /proc/self/net/tcp
// lists every socket of the network namespace, other processes' and nginx's own included,
// so the caller keeps only the inodes this process holds a descriptor for.
void established(const char* path, std::string& buf, std::unordered_map<std::uint64_t, std::string>& out) {
  if (!read_proc(path, buf)) return;
  std::string_view rest(buf);
  bool header = true;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    const auto f = fields(line);
    if (f.size() < 10 || f[3] != "01") continue;  // 01: TCP_ESTABLISHED
    std::uint64_t inode = 0;
    std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
    if (inode != 0) out.emplace(inode, std::string(f[2]));
  }
}

// "0100007F:1F90" -> "127.0.0.1:8080"; an IPv6 address stays in the kernel's hex.
std::string readable_address(const std::string& hex) {
  const std::size_t colon = hex.find(':');
  if (colon == std::string::npos) return hex;
  unsigned port = 0;
  std::from_chars(hex.data() + colon + 1, hex.data() + hex.size(), port, 16);
  if (colon != 8) return "[" + hex.substr(0, colon) + "]:" + std::to_string(port);
  std::uint32_t ip = 0;
  std::from_chars(hex.data(), hex.data() + colon, ip, 16);
  // The kernel prints the address as a native-endian word of bytes in network order.
  return std::to_string(ip & 0xff) + '.' + std::to_string((ip >> 8) & 0xff) + '.' + std::to_string((ip >> 16) & 0xff) +
         '.' + std::to_string(ip >> 24) + ':' + std::to_string(port);
}

}  // namespace

ProcessWatch::ProcessWatch() {
  thread_ = std::thread([this] {
    while (!stop_.load(std::memory_order_relaxed)) {
      sample(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

ProcessWatch::~ProcessWatch() { stop(); }

void ProcessWatch::stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  thread_.join();
  // One last sample, now with no sampler thread to leave out.
  sample(false);
}

void ProcessWatch::sample(bool from_sampler) {
  static thread_local std::string buf;
  ++samples_;
  const int threads = thread_count(buf) - (from_sampler ? 1 : 0);
  if (threads > peak_threads_) peak_threads_ = threads;

  std::unordered_map<std::uint64_t, std::string> sockets;
  established("/proc/self/net/tcp", buf, sockets);
  established("/proc/self/net/tcp6", buf, sockets);
  if (sockets.empty()) return;
  // Our sockets are the ones behind our descriptors, "socket:[inode]" as links in fd/.
  std::unordered_map<std::string, int> per_host;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  char link[64];
  while (const dirent* e = ::readdir(dir)) {
    const ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, link, sizeof link - 1);
    if (n <= 8 || std::string_view(link, 8) != "socket:[") continue;
    std::uint64_t inode = 0;
    std::from_chars(link + 8, link + n, inode);
    if (auto it = sockets.find(inode); it != sockets.end()) {
      const int c = ++per_host[it->second];
      if (c > peak_conns_) {
        peak_conns_ = c;
        busiest_host_ = readable_address(it->second);
      }
    }
  }
  ::closedir(dir);
}
