#include "support/repo_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <libdeflate.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Redirect hops go through "/.hop/<hops left>/<original target>".
constexpr std::string_view hop_prefix = ".hop/";

std::string gzip(const std::string& in) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::string out(libdeflate_gzip_compress_bound(c, in.size()), '\0');
  out.resize(libdeflate_gzip_compress(c, in.data(), in.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

std::string error_page(int status) {
  const char* reason = status == 404 ? "Not Found" : status == 500 ? "Internal Server Error" : "Error";
  const std::string title = std::to_string(status) + " " + reason;
  return "<html>\r\n<head><title>" + title + "</title></head>\r\n<body>\r\n<center><h1>" + title +
         "</h1></center>\r\n</body>\r\n</html>\r\n";
}

// A key that stays inside the served folder: no "..", no absolute path.
bool safe_key(const std::string& key) {
  if (key.empty() || key.front() == '/') return false;
  std::istringstream in(key);
  for (std::string part; std::getline(in, part, '/');)
    if (part == "..") return false;
  return true;
}

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
// The scan below looks at descriptors that the server's threads close at any moment. The
// duplicate makes that safe, but ThreadSanitizer takes any two unordered uses of one
// descriptor number for a race, so the scan is kept out of its view.
struct UnwatchedScan {
  UnwatchedScan() {
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
  }
  ~UnwatchedScan() {
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
  }
};
#else
struct UnwatchedScan {};
#endif

// httplib lets an idle keep-alive connection sit out its time-out even after stop(), and
// the client under test keeps its connections open. Shutting down the server's side of
// every connection ends those waits at once.
void shut_accepted_connections(int port) {
  [[maybe_unused]] UnwatchedScan unwatched;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    // The duplicate pins the socket being looked at, even if its number is closed and
    // reused meanwhile by another thread.
    const int fd = ::dup(std::atoi(entry.path().filename().c_str()));
    if (fd < 0) continue;
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0 && local.sin_family == AF_INET &&
        ntohs(local.sin_port) == port && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0)
      ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

}  // namespace

Fault Fault::Status(int code) {
  Fault f;
  f.kind = Kind::status;
  f.status = code;
  return f;
}

Fault Fault::Redirects(int hops) {
  Fault f;
  f.kind = Kind::redirects;
  f.hops = hops;
  return f;
}

Fault Fault::Gzip() {
  Fault f;
  f.kind = Kind::gzip;
  return f;
}

Fault Fault::CutAfter(std::size_t sent) {
  Fault f;
  f.kind = Kind::cut;
  f.bytes = sent;
  return f;
}

Fault Fault::StallAfter(std::size_t sent, std::chrono::milliseconds silence) {
  Fault f;
  f.kind = Kind::stall;
  f.bytes = sent;
  f.pause = silence;
  return f;
}

Fault Fault::Slow(std::size_t piece, std::chrono::milliseconds pause) {
  Fault f;
  f.kind = Kind::slow;
  f.bytes = piece;
  f.pause = pause;
  return f;
}

Fault Fault::Content(std::string bytes) {
  Fault f;
  f.kind = Kind::content;
  f.body = std::move(bytes);
  return f;
}

struct RepoServer::Impl {
  std::string folder;
  httplib::Server server;
  std::thread listener;
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable wake;  // ends stalls and pauses when the server stops
  bool stopping = false;
  std::map<std::string, Fault> faults;
  Fault fallback;
  ServerStats stats;

  // Counts an answer from its request until its last byte has gone out (or the
  // connection dropped): the body provider owns it, so it ends when the response does.
  struct InFlight {
    Impl& impl;
    explicit InFlight(Impl& i) : impl(i) {
      std::lock_guard g(impl.mutex);
      impl.stats.max_in_flight = std::max(impl.stats.max_in_flight, ++impl.stats.in_flight);
    }
    ~InFlight() {
      std::lock_guard g(impl.mutex);
      --impl.stats.in_flight;
    }
  };

  // Each accepted connection is handed to the pool once: that is where they are counted.
  struct CountingPool : httplib::ThreadPool {
    Impl& impl;
    CountingPool(std::size_t n, Impl& i) : httplib::ThreadPool(n), impl(i) {}
    void enqueue(std::function<void()> fn) override {
      {
        std::lock_guard g(impl.mutex);
        ++impl.stats.connections;
      }
      httplib::ThreadPool::enqueue(std::move(fn));
    }
  };

  // False when the server stopped during the pause.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, d, [&] { return stopping; });
  }

  Fault fault_for(const std::string& key) const {
    std::lock_guard g(mutex);
    auto it = faults.find(key);
    return it != faults.end() ? it->second : fallback;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    auto token = std::make_shared<InFlight>(*this);
    std::string key = req.path.substr(1);
    {
      std::lock_guard g(mutex);
      stats.requests.push_back(
          {key, req.target, req.get_header_value("User-Agent"), req.get_header_value("Accept-Encoding"),
           std::chrono::steady_clock::now()});
    }
    std::string raw = req.target.substr(1);  // keeps the client's encoding for the Location
    Fault fault;
    if (key.starts_with(hop_prefix)) {
      // ".hop/<n>/<rest>": n more redirects, then the plain file.
      const std::size_t slash = key.find('/', hop_prefix.size());
      const std::size_t raw_slash = raw.find('/', hop_prefix.size());
      if (slash == std::string::npos || raw_slash == std::string::npos) return send_status(res, token, 404);
      const int left = std::stoi(key.substr(hop_prefix.size(), slash - hop_prefix.size()));
      key = key.substr(slash + 1);
      raw = raw.substr(raw_slash + 1);
      if (left > 0) fault = Fault::Redirects(left);
    } else {
      fault = fault_for(key);
    }

    switch (fault.kind) {
      case Fault::Kind::status:
        return send_status(res, token, fault.status);
      case Fault::Kind::redirects:
        if (fault.hops > 0) {
          res.set_redirect("/" + std::string(hop_prefix) + std::to_string(fault.hops - 1) + "/" + raw, 302);
          return;
        }
        break;
      case Fault::Kind::content:
        return send(res, token, std::make_shared<const std::string>(fault.body), fault);
      default:
        break;
    }

    std::error_code ec;
    const fs::path file = fs::path(folder) / key;
    if (!safe_key(key) || !fs::is_regular_file(file, ec)) return send_status(res, token, 404);
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (fault.kind == Fault::Kind::gzip) {
      res.set_header("Content-Encoding", "gzip");
      return send(res, token, std::make_shared<const std::string>(gzip(content.str())), fault);
    }
    send(res, token, std::make_shared<const std::string>(content.str()), fault);
  }

  void send_status(httplib::Response& res, const std::shared_ptr<InFlight>& token, int status) {
    res.status = status;
    send(res, token, std::make_shared<const std::string>(error_page(status)), Fault{}, "text/html");
  }

  // The body always goes through a provider with a declared length: that keeps httplib
  // from compressing it on its own and lets the faults act on the bytes on the wire.
  void send(httplib::Response& res, std::shared_ptr<InFlight> token, std::shared_ptr<const std::string> body,
            Fault fault, const char* type = "application/octet-stream") {
    if (body->empty()) {
      res.set_content("", type);
      return;
    }
    auto provider = [this, token, body, fault, stalled = false](std::size_t offset, std::size_t length,
                                                                httplib::DataSink& sink) mutable {
      std::size_t n = std::min<std::size_t>(length, 64 * 1024);
      switch (fault.kind) {
        case Fault::Kind::cut:
          if (offset >= fault.bytes) return false;  // closes the connection short of the length
          n = std::min(n, fault.bytes - offset);
          break;
        case Fault::Kind::stall:
          if (offset >= fault.bytes && !stalled) {
            stalled = true;
            if (!pause(fault.pause)) return false;
          }
          if (offset < fault.bytes) n = std::min(n, fault.bytes - offset);
          break;
        case Fault::Kind::slow:
          if (offset > 0 && !pause(fault.pause)) return false;
          n = std::min(n, std::max<std::size_t>(fault.bytes, 1));
          break;
        default:
          break;
      }
      return sink.write(body->data() + offset, n);
    };
    res.set_content_provider(body->size(), type, std::move(provider));
  }
};

RepoServer::RepoServer(std::string folder, int worker_threads) : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  im.folder = std::move(folder);
  // Enough workers for every connection a test opens: each keep-alive connection holds one.
  im.server.new_task_queue = [&im, worker_threads] {
    return new Impl::CountingPool(static_cast<std::size_t>(worker_threads), im);
  };
  im.server.set_keep_alive_max_count(1000000);
  im.server.set_keep_alive_timeout(5);
  im.server.set_tcp_nodelay(true);
  im.server.Get(".*", [&im](const httplib::Request& req, httplib::Response& res) { im.handle(req, res); });
  im.port = im.server.bind_to_any_port("127.0.0.1");
  if (im.port <= 0) throw std::runtime_error("repo server: cannot bind 127.0.0.1");
  im.listener = std::thread([&im] { im.server.listen_after_bind(); });
  // stop() does nothing to a server that is not listening yet, so wait for it.
  while (!im.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

RepoServer::~RepoServer() {
  {
    std::lock_guard g(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->server.stop();
  shut_accepted_connections(impl_->port);
  impl_->listener.join();
}

std::string RepoServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/"; }
int RepoServer::port() const { return impl_->port; }

void RepoServer::set_fault(const std::string& path, Fault fault) {
  std::lock_guard g(impl_->mutex);
  impl_->faults[path] = std::move(fault);
}

void RepoServer::set_fault(Fault fault) {
  std::lock_guard g(impl_->mutex);
  impl_->fallback = std::move(fault);
}

void RepoServer::clear_faults() {
  std::lock_guard g(impl_->mutex);
  impl_->faults.clear();
  impl_->fallback = Fault{};
}

ServerStats RepoServer::stats() const {
  std::lock_guard g(impl_->mutex);
  return impl_->stats;
}

void RepoServer::reset_stats() {
  std::lock_guard g(impl_->mutex);
  const int in_flight = impl_->stats.in_flight;
  impl_->stats = ServerStats{};
  impl_->stats.in_flight = in_flight;
}
