#include "process_watch.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace {

// Threads alive now (the main thread from the start) and their peak since the last reset.
std::atomic<int> live_threads{1};
std::atomic<int> thread_peak{1};

void raise_peak(std::atomic<int>& peak, int value) {
  int p = peak.load(std::memory_order_relaxed);
  while (value > p && !peak.compare_exchange_weak(p, value, std::memory_order_relaxed)) {
  }
}

// Connected sockets by descriptor, and how many each remote address has open now and at
// its peak since the last reset. `tracked` lets a close() of a file skip the lock while no
// socket is open.
struct Connections {
  std::mutex m;
  std::unordered_map<int, std::string> host_of;
  std::unordered_map<std::string, int> open, peak;
  std::atomic<int> tracked{0};
};

Connections& connections() {
  static Connections* c = new Connections;  // never destroyed: close() runs until the very end
  return *c;
}

template <class Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

std::string host_text(const sockaddr* a) {
  char ip[INET6_ADDRSTRLEN] = "";
  if (a->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a);
    ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return std::string(ip) + ':' + std::to_string(ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
  return '[' + std::string(ip) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

struct Start {
  void* (*fn)(void*);
  void* arg;
};

void* counted_start(void* p) {
  const Start s = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  // Also runs when the thread ends through pthread_exit, which unwinds the stack.
  struct Leave {
    ~Leave() { live_threads.fetch_sub(1, std::memory_order_relaxed); }
  } leave;
  return s.fn(s.arg);
}

}  // namespace

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create next = next_definition<Create>("pthread_create");
  raise_peak(thread_peak, live_threads.fetch_add(1, std::memory_order_relaxed) + 1);
  auto* s = new Start{fn, arg};
  const int r = next(thread, attr, counted_start, s);
  if (r != 0) {
    delete s;
    live_threads.fetch_sub(1, std::memory_order_relaxed);
  }
  return r;
}

int connect(int fd, const sockaddr* addr, socklen_t len) {
  using Connect = int (*)(int, const sockaddr*, socklen_t);
  static const Connect next = next_definition<Connect>("connect");
  const int saved_errno = errno;
  const int r = next(fd, addr, len);
  const int connect_errno = errno;
  int type = 0;
  socklen_t type_len = sizeof type;
  if ((r == 0 || connect_errno == EINPROGRESS) && addr != nullptr &&
      (addr->sa_family == AF_INET || addr->sa_family == AF_INET6) &&
      ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) == 0 && type == SOCK_STREAM) {
    Connections& c = connections();
    std::lock_guard g(c.m);
    std::string host = host_text(addr);
    // A second connect() on one socket is still one connection.
    if (c.host_of.emplace(fd, host).second) {
      const int now = ++c.open[host];
      int& peak = c.peak[host];
      peak = std::max(peak, now);
      c.tracked.fetch_add(1, std::memory_order_relaxed);
    }
  }
  errno = r == 0 ? saved_errno : connect_errno;
  return r;
}

int close(int fd) {
  using Close = int (*)(int);
  static const Close next = next_definition<Close>("close");
  if (connections().tracked.load(std::memory_order_relaxed) > 0) {
    Connections& c = connections();
    // Forgotten before the descriptor is freed, so a socket that reuses its number is new.
    std::lock_guard g(c.m);
    if (auto it = c.host_of.find(fd); it != c.host_of.end()) {
      --c.open[it->second];
      c.host_of.erase(it);
      c.tracked.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  return next(fd);
}

}  // extern "C"

ProcessWatch::ProcessWatch() {
  thread_peak.store(live_threads.load());
  Connections& c = connections();
  std::lock_guard g(c.m);
  c.peak = c.open;
}

void ProcessWatch::stop() {
  peak_threads_ = thread_peak.load();
  Connections& c = connections();
  std::lock_guard g(c.m);
  for (const auto& [host, n] : c.peak)
    if (n > peak_conns_) {
      peak_conns_ = n;
      busiest_host_ = host;
    }
}
