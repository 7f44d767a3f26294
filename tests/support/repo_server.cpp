#include "support/repo_server.h"
#include "support/temp_dir.h"

#include <httplib.h>
#include <libdeflate.h>
#include <zlib.h>
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

// The HTTPS server needs httplib's TLS half, which Debian's build has (its pkg-config file
// turns it on). The Windows build has none: certificates are checked there by the
// system's own TLS, which wine does not verify, so TLS is tested on Linux.
#if !defined(CPPHTTPLIB_OPENSSL_SUPPORT) && !defined(_WIN32)
#error "repo server: cpp-httplib without CPPHTTPLIB_OPENSSL_SUPPORT"
#endif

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

// A gzip stream too large to hold: a head, one compressed piece sent `units` times, and a
// tail with the rest and the trailer. Each piece ends on a full flush, so it refers to
// nothing before it and the same bytes are valid wherever they stand.
struct Bomb {
  std::string head;
  std::string unit;
  std::size_t units = 0;
  std::string tail;

  std::size_t size() const { return head.size() + unit.size() * units + tail.size(); }

  // The bytes from `offset`, no more than `max` of them and never across a part's end.
  std::string_view at(std::size_t offset, std::size_t max) const {
    auto from = [&](std::string_view part, std::size_t o) { return part.substr(o, std::min(max, part.size() - o)); };
    if (offset < head.size()) return from(head, offset);
    offset -= head.size();
    if (offset < unit.size() * units) return from(unit, offset % unit.size());
    return from(tail, offset - unit.size() * units);
  }
};

// Raw deflate of `in`: ended by a full flush (a piece to repeat) or as the last block.
std::string deflate_raw(std::string_view in, int flush) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("repo server: deflateInit2");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buffer[16 * 1024];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = deflate(&z, flush);
    out.append(buffer, sizeof buffer - z.avail_out);
  } while (flush == Z_FINISH ? rc == Z_OK : z.avail_out == 0);
  deflateEnd(&z);
  return out;
}

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

Bomb make_bomb(std::size_t inflated, const std::string& pattern) {
  // A piece of about 1 MiB keeps the ratio near deflate's best (about 1000:1) while
  // compressing it takes a few milliseconds. Whole patterns only, so the repeats line up.
  std::string plain;
  const std::size_t reps = std::max<std::size_t>(1, (1 << 20) / pattern.size());
  plain.reserve(reps * pattern.size());
  for (std::size_t i = 0; i < reps; ++i) plain += pattern;

  Bomb b;
  b.head = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10);
  b.units = inflated / plain.size();
  const std::size_t rest = inflated % plain.size();
  uLong crc = crc32(0, nullptr, 0);
  if (b.units > 0) {
    b.unit = deflate_raw(plain, Z_FULL_FLUSH);
    const uLong unit_crc = crc32(0, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size()));
    for (std::size_t i = 0; i < b.units; ++i)
      crc = crc32_combine(crc, unit_crc, static_cast<z_off_t>(plain.size()));
  }
  const std::string_view tail_plain = std::string_view(plain).substr(0, rest);
  b.tail = deflate_raw(tail_plain, Z_FINISH);
  crc = crc32_combine(
      crc, crc32(0, reinterpret_cast<const Bytef*>(tail_plain.data()), static_cast<uInt>(tail_plain.size())),
      static_cast<z_off_t>(rest));
  put_le32(b.tail, static_cast<std::uint32_t>(crc));
  put_le32(b.tail, static_cast<std::uint32_t>(inflated));  // gzip keeps the length modulo 2^32
  return b;
}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
// A self-signed certificate for the loopback address, and its key.
struct TlsIdentity {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
};

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  const bool added = ext && X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  if (!added) throw std::runtime_error(std::string("repo server: certificate extension ") + value);
}

// Also writes the certificate to `pem`. It is marked as a CA so that OpenSSL takes it as its
// own trust anchor.
TlsIdentity make_identity(const fs::path& pem) {
  TlsIdentity id;
  id.key.reset(EVP_EC_gen("P-256"));
  id.cert.reset(X509_new());
  if (!id.key || !id.cert) throw std::runtime_error("repo server: cannot make a TLS key");
  X509* x = id.cert.get();
  X509_set_version(x, 2);
  // A fresh serial each time: some clients refuse a second certificate with the issuer and
  // serial of one they have seen.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), std::random_device{}() | 1ULL << 40);
  X509_gmtime_adj(X509_getm_notBefore(x), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, id.key.get());
  add_extension(x, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(x, NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(x, NID_ext_key_usage, "serverAuth");
  add_extension(x, NID_subject_key_identifier, "hash");
  add_extension(x, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  if (X509_sign(x, id.key.get(), EVP_sha256()) == 0) throw std::runtime_error("repo server: cannot sign");

  std::FILE* out = std::fopen(pem.c_str(), "w");
  const bool written = out && PEM_write_X509(out, x) == 1;
  if (out) std::fclose(out);
  if (!written) throw std::runtime_error("repo server: cannot write " + pem.string());
  return id;
}
#endif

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
#ifdef _WIN32
// No list of the process's own sockets there: idle connections sit out their time-out.
void shut_accepted_connections(int) {}
#else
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
#endif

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

Fault Fault::RedirectTo(std::string location) {
  Fault f;
  f.kind = Kind::redirect_to;
  f.body = std::move(location);
  return f;
}

Fault Fault::Endless(std::string line) {
  Fault f;
  f.kind = Kind::endless;
  f.body = std::move(line);
  return f;
}

Fault Fault::GzipBomb(std::size_t inflated_bytes, std::string pattern) {
  Fault f;
  f.kind = Kind::gzip_bomb;
  f.bytes = inflated_bytes;
  f.body = std::move(pattern);
  return f;
}

Fault Fault::CloseCut(std::size_t sent) {
  Fault f;
  f.kind = Kind::close_cut;
  f.bytes = sent;
  return f;
}

Fault Fault::Oversize(std::size_t extra) {
  Fault f;
  f.kind = Kind::oversize;
  f.bytes = extra;
  return f;
}

Fault Fault::Partial(std::size_t sent) {
  Fault f;
  f.kind = Kind::partial;
  f.bytes = sent;
  return f;
}

Fault Fault::IgnoreRange() {
  Fault f;
  f.kind = Kind::ignore_range;
  return f;
}

Fault Fault::WrongRange(std::size_t from) {
  Fault f;
  f.kind = Kind::wrong_range;
  f.bytes = from;
  return f;
}

Fault Fault::NoValidators() {
  Fault f;
  f.kind = Kind::no_validators;
  return f;
}

Fault Fault::LastModifiedOnly() {
  Fault f;
  f.kind = Kind::last_modified_only;
  return f;
}

Fault Fault::NotModified() {
  Fault f;
  f.kind = Kind::not_modified;
  return f;
}

Fault Fault::only(int n) const {
  Fault f = *this;
  f.times = n;
  return f;
}

namespace {

// A strong validator that changes with the content, as a real server's does.
std::string etag_of(const std::string& content) {
  char text[32];
  std::snprintf(text, sizeof text, "\"%zx-%zx\"", content.size(), std::hash<std::string>{}(content));
  return text;
}

std::string http_date(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// Whether an If-None-Match list ("*", or ETags separated by commas) names `etag`; a weak
// ETag matches its strong form, as the comparison for this header wants.
bool names_etag(const std::string& list, const std::string& etag) {
  const auto strong = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
  std::istringstream in(list);
  for (std::string one; std::getline(in, one, ',');) {
    const std::size_t from = one.find_first_not_of(' '), to = one.find_last_not_of(' ');
    if (from == std::string::npos) continue;
    const std::string_view t = std::string_view(one).substr(from, to - from + 1);
    if (t == "*" || strong(t) == strong(etag)) return true;
  }
  return false;
}

// "bytes=N-" or "bytes=N-M": N and, when given, M; nothing for any other range (several
// ranges among them).
struct AskedRange {
  std::size_t from = 0;
  std::optional<std::size_t> last;
};
std::optional<AskedRange> asked_range(const std::string& header) {
  constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit)) return std::nullopt;
  const std::string spec = header.substr(unit.size());
  const std::size_t dash = spec.find('-');
  const auto number = [](const std::string& digits) {
    return !digits.empty() && digits.size() < 19 && digits.find_first_not_of("0123456789") == std::string::npos;
  };
  if (dash == std::string::npos || !number(spec.substr(0, dash))) return std::nullopt;
  AskedRange range{std::stoull(spec.substr(0, dash)), std::nullopt};
  const std::string last = spec.substr(dash + 1);
  if (last.empty()) return range;
  if (!number(last) || std::stoull(last) < range.from) return std::nullopt;
  range.last = std::stoull(last);
  return range;
}

}  // namespace

struct RepoServer::Impl {
  std::string folder;
  std::unique_ptr<httplib::Server> server;
  std::thread listener;
  int port = 0;
  fs::path cert_folder;  // with TLS: holds the certificate, removed with the server
  std::string cert_file;

  mutable std::mutex mutex;
  std::condition_variable wake;  // ends stalls and pauses when the server stops
  bool stopping = false;
  std::map<std::string, Fault> faults;
  Fault fallback;
  ServerStats stats;
  std::map<std::pair<std::size_t, std::string>, std::shared_ptr<const Bomb>> bombs;  // made once each

  // Counts an answer from its request until its last byte has gone out (or the
  // connection dropped): the body provider owns it, so it ends when the response does.
  struct InFlight {
    Impl& impl;
    std::string path;  // what the body's bytes are counted for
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

  Fault fault_for(const std::string& key) {
    std::lock_guard g(mutex);
    auto it = faults.find(key);
    if (it == faults.end()) return fallback;
    Fault f = it->second;
    if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
    return f;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    auto token = std::make_shared<InFlight>(*this);
    std::string key = req.path.substr(1);
    {
      std::lock_guard g(mutex);
      stats.requests.push_back({key, req.target, req.get_header_value("User-Agent"),
                                req.get_header_value("Accept-Encoding"), req.get_header_value("Range"),
                                req.get_header_value("If-Range"), req.get_header_value("If-None-Match"),
                                req.get_header_value("If-Modified-Since"), std::chrono::steady_clock::now()});
    }
    // Ranges are answered here, as each fault wants, never by httplib on its own.
    const_cast<httplib::Request&>(req).ranges.clear();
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
    token->path = key;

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
      case Fault::Kind::redirect_to:
        res.set_redirect(fault.body, 302);
        return;
      case Fault::Kind::endless:
        return send_endless(res, token, fault.body);
      case Fault::Kind::gzip_bomb:
        return send_bomb(res, token, bomb(fault.bytes, fault.body));
      case Fault::Kind::not_modified:
        return send_not_modified(res);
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
    if (fault.kind == Fault::Kind::close_cut)
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
      return send_close_cut(res, token, std::make_shared<const std::string>(content.str()), fault.bytes,
                            const_cast<SSL*>(req.ssl));
#else
      return send_close_cut(res, token, std::make_shared<const std::string>(content.str()), fault.bytes);
#endif
    if (fault.kind == Fault::Kind::oversize)
      return send_oversize(res, token, std::make_shared<const std::string>(content.str()), fault.bytes);
    if (fault.kind == Fault::Kind::partial) {
      const std::string whole = content.str();
      const std::size_t sent = std::min(fault.bytes, whole.size());
      res.status = 206;
      res.set_header("Content-Range", "bytes 0-" + std::to_string(sent - 1) + "/" + std::to_string(whole.size()));
      return send(res, token, std::make_shared<const std::string>(whole.substr(0, sent)), Fault{});
    }
    std::string whole = content.str();
    const std::string etag = etag_of(whole),
                      modified = http_date(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                          std::chrono::file_clock::to_sys(fs::last_write_time(file, ec))));
    res.set_header("Date", http_date(std::chrono::system_clock::now()));
    if (fault.kind != Fault::Kind::no_validators) {
      const bool with_etag = fault.kind != Fault::Kind::last_modified_only;
      if (with_etag) res.set_header("ETag", etag);
      res.set_header("Last-Modified", modified);
      // A fault that shapes the body sends it, whatever the request asked.
      const std::string if_none_match = req.get_header_value("If-None-Match");
      const bool unchanged = !if_none_match.empty() ? with_etag && names_etag(if_none_match, etag)
                                                    : req.get_header_value("If-Modified-Since") == modified;
      if (unchanged && (fault.kind == Fault::Kind::none || fault.kind == Fault::Kind::last_modified_only))
        return send_not_modified(res);
    }
    const std::optional<AskedRange> range = asked_range(req.get_header_value("Range"));
    const std::string if_range = req.get_header_value("If-Range");
    const bool same_copy = if_range.empty() || if_range == etag || if_range == modified;
    if (range && range->from < whole.size() && same_copy && fault.kind != Fault::Kind::ignore_range) {
      const bool wrong = fault.kind == Fault::Kind::wrong_range;
      const std::size_t start = wrong ? std::min(fault.bytes, whole.size() - 1) : range->from;
      const std::size_t last = wrong || !range->last ? whole.size() - 1 : std::min(*range->last, whole.size() - 1);
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(last) + "/" +
                                          std::to_string(whole.size()));
      whole = whole.substr(start, last - start + 1);
    }
    send(res, token, std::make_shared<const std::string>(std::move(whole)), fault);
  }

  std::shared_ptr<const Bomb> bomb(std::size_t inflated, std::string pattern) {
    if (pattern.empty()) pattern.assign(1, '\0');
    auto key = std::make_pair(inflated, std::move(pattern));
    {
      std::lock_guard g(mutex);
      if (auto it = bombs.find(key); it != bombs.end()) return it->second;
    }
    auto made = std::make_shared<const Bomb>(make_bomb(inflated, key.second));
    std::lock_guard g(mutex);
    return bombs.emplace(std::move(key), std::move(made)).first->second;
  }

  // With a Content-Length, as a real server sends a stored .gz: only inflating tells.
  void send_bomb(httplib::Response& res, std::shared_ptr<InFlight> token, std::shared_ptr<const Bomb> bomb) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content_provider(bomb->size(), "application/octet-stream",
                             [token, bomb](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               const std::string_view part = bomb->at(offset, std::min<std::size_t>(length, 64 * 1024));
                               return sink.write(part.data(), part.size());
                             });
  }

  // Chunked, and a type httplib does not compress, so the line goes out as it is.
  void send_endless(httplib::Response& res, std::shared_ptr<InFlight> token, std::string line) {
    if (line.empty()) line = "\n";  // an empty line would send nothing, forever
    auto piece = std::make_shared<std::string>();
    while (piece->size() < 64 * 1024) *piece += line;
    res.set_chunked_content_provider("application/octet-stream",
                                     [token, piece = std::shared_ptr<const std::string>(piece)](
                                         std::size_t, httplib::DataSink& sink) {
                                       return sink.write(piece->data(), piece->size());
                                     });
  }

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
  using SSL = void;
#endif
  // `ssl` is the connection's TLS session, null over plain HTTP.
  void send_close_cut(httplib::Response& res, std::shared_ptr<InFlight> token, std::shared_ptr<const std::string> body,
                      std::size_t sent, SSL* ssl = nullptr) {
    const std::size_t end = std::min(sent, body->size());
    res.set_header("Connection", "close");
    res.set_content_provider("application/octet-stream", [token, body, end, ssl](std::size_t offset,
                                                                                 httplib::DataSink& sink) {
      if (offset < end) return sink.write(body->data() + offset, std::min<std::size_t>(end - offset, 64 * 1024));
      // Failing here makes httplib close the connection at once, rather than keep it for a
      // next request that the client cannot send; but then it skips TLS's close_notify,
      // without which the end is a truncation, so that is sent first.
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
      if (ssl) SSL_shutdown(ssl);
#endif
      return false;
    });
  }

  void send_oversize(httplib::Response& res, std::shared_ptr<InFlight> token, std::shared_ptr<const std::string> body,
                     std::size_t extra) {
    static const std::string zeros(64 * 1024, '\0');
    res.set_content_provider(body->size() + extra, "application/octet-stream",
                             [token, body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::size_t n = std::min<std::size_t>(length, 64 * 1024);
                               if (offset < body->size())
                                 return sink.write(body->data() + offset, std::min(n, body->size() - offset));
                               return sink.write(zeros.data(), n);
                             });
  }

  void send_not_modified(httplib::Response& res) {
    {
      std::lock_guard g(mutex);
      ++stats.not_modified;
    }
    res.status = 304;
  }

  void send_status(httplib::Response& res, const std::shared_ptr<InFlight>& token, int status) {
    res.status = status;
    // A 204 carries no body: a client reading none would take the page that followed as
    // the start of the next answer on the same connection.
    if (status == 204) return;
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
      {
        std::lock_guard g(mutex);
        stats.body_bytes += n;
        stats.body_bytes_of[token->path] += n;
      }
      return sink.write(body->data() + offset, n);
    };
    res.set_content_provider(body->size(), type, std::move(provider));
  }
};

RepoServer::RepoServer(std::string folder, int worker_threads, Tls tls) : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  im.folder = std::move(folder);
  if (tls == Tls::on) {
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
    throw std::runtime_error("repo server: this build has no TLS");
#else
    im.cert_folder = make_temp_folder("repo-server-tls-");
    im.cert_file = (im.cert_folder / "cert.pem").string();
    try {
      const TlsIdentity id = make_identity(im.cert_file);
      // httplib's context takes its own references to both.
      auto server = std::make_unique<httplib::SSLServer>(id.cert.get(), id.key.get());
      if (!server->is_valid()) throw std::runtime_error("repo server: TLS context refused the certificate");
      im.server = std::move(server);
    } catch (...) {
      std::error_code ec;
      fs::remove_all(im.cert_folder, ec);
      throw;
    }
#endif
  } else {
    im.server = std::make_unique<httplib::Server>();
  }
  httplib::Server& server = *im.server;
  // Enough workers for every connection a test opens: each keep-alive connection holds one.
  server.new_task_queue = [&im, worker_threads] {
    return new Impl::CountingPool(static_cast<std::size_t>(worker_threads), im);
  };
  server.set_keep_alive_max_count(1000000);
  server.set_keep_alive_timeout(5);
  server.set_tcp_nodelay(true);
  server.Get(".*", [&im](const httplib::Request& req, httplib::Response& res) { im.handle(req, res); });
  im.port = server.bind_to_any_port("127.0.0.1");
  if (im.port <= 0) {
    std::error_code ec;
    if (!im.cert_folder.empty()) fs::remove_all(im.cert_folder, ec);
    throw std::runtime_error("repo server: cannot bind 127.0.0.1");
  }
  im.listener = std::thread([&im] { im.server->listen_after_bind(); });
  // stop() does nothing to a server that is not listening yet, so wait for it.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

RepoServer::~RepoServer() {
  {
    std::lock_guard g(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->server->stop();
  shut_accepted_connections(impl_->port);
  impl_->listener.join();
  if (!impl_->cert_folder.empty()) {
    std::error_code ec;
    fs::remove_all(impl_->cert_folder, ec);
  }
}

std::string RepoServer::url() const {
  return (impl_->cert_file.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(impl_->port) + "/";
}
int RepoServer::port() const { return impl_->port; }
std::string RepoServer::cert_file() const { return impl_->cert_file; }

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

std::string RepoServer::etag(const std::string& path) const {
  std::ifstream in(fs::path(impl_->folder) / path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return etag_of(content.str());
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
