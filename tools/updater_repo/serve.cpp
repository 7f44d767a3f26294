/*
 * Serves one folder over HTTP with httplib until a stop request ends it. serve_repository resolves
 * the root, binds the port, sets up the StopRequest and then blocks in listen_after_bind, while
 * pool threads run serve_file for each GET. serve_file decodes the target, resolves it to a real
 * path under the root and sends either a list, gzipped on demand, or a file streamed in blocks.
 * The handlers share only the root path, which stays unchanged while the server runs.
 */
#include "serve.h"

#include <libdeflate.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <httplib.h>

#include "base/files.h"
#include "repository/format.h"
#include "file_names.h"
#include "stop_request.h"

namespace fs = std::filesystem;

bool percent_decode(std::string_view in, std::string& out) {
  out.clear();
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must be there: "%41" has size 3 and becomes 'A' (4 * 16 + 1 = 65), while "%4"
      // is refused.
      if (i + 2 >= in.size()) return false;
      const int hi = hex(in[i + 1]);
      const int lo = hex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return false;
    out += c;
  }
  return true;
}

bool accepts_gzip(std::string_view header) {
  // -1 means not mentioned, which differs from an explicit q of 0.
  double gzip_q = -1, any_q = -1;
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const std::size_t semi = item.find(';');
    std::string_view coding = item.substr(0, semi);
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    coding = trim(coding);
    double q = 1;
    if (semi != std::string_view::npos) {
      std::string_view param = trim(item.substr(semi + 1));
      if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=')
        q = std::strtod(std::string(param.substr(2)).c_str(), nullptr);
    }
    std::string lower(coding);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == "gzip" || lower == "x-gzip") gzip_q = q;
    if (lower == "*") any_q = q;
  }
  // An entry for gzip outranks the wildcard: "gzip;q=0, *" gives 0 and 1 and is refused, while
  // "*;q=0.5" alone is accepted. An empty header leaves both at -1 and is refused.
  return gzip_q >= 0 ? gzip_q > 0 : any_q > 0;
}

namespace {

std::string gzip(const std::string& data) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  // The bound is the largest size the output can reach, so compression cannot run out of room; the
  // string is then cut to the real length.
  std::string out(libdeflate_gzip_compress_bound(c, data.size()), '\0');
  out.resize(libdeflate_gzip_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// Compares the whole relative path, so a file of the same name in a subfolder is not treated as a
// list.
bool is_list(const std::string& rel) {
  for (const char* name : {local_config_name, whitelist_name, sizeslist_name, blacklist_name})
    if (rel == name) return true;
  return false;
}

// Compares element by element, because a plain string prefix would put /srv/repo2 inside
// /srv/repo. Both paths must be canonical.
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (const auto& element : root) {
    if (p == path.end() || *p != element) return false;
    ++p;
  }
  return true;
}

void refuse(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(std::string(text) + "\n", "text/plain");
}

// The request target decides the file; httplib's own decoded path is not used because it
// also decodes non-standard "%u" escapes.
void serve_file(const fs::path& root, const httplib::Request& req, httplib::Response& res) {
  // The query is cut off before decoding, so an encoded "%3F" remains part of the file name.
  std::string target = req.target.substr(0, req.target.find_first_of("?#"));
  std::string path;
  if (!percent_decode(target, path) || path.empty() || path[0] != '/') return refuse(res, 400, "Bad request");

  fs::path file = root;
  std::string rel;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string element = path.substr(start, slash - start);
    start = slash + 1;
    // Empty elements are skipped, so "/a//b" gives rel "a/b", and "/" leaves the root itself,
    // which ends as 404 because it is not a regular file.
    if (element.empty() || element == ".") continue;
    // Decoding came first, so "%2e%2e" is caught here as well.
    if (element == ".." || element.find('\\') != std::string::npos) return refuse(res, 403, "Forbidden");
    file /= element;
    rel += (rel.empty() ? "" : "/") + element;
  }
  std::error_code ec;
  // Resolved with its links, so a link cannot lead out of the repository either.
  const fs::path real = fs::canonical(file, ec);
  if (ec) return refuse(res, 404, "Not found");
  if (!inside(real, root)) return refuse(res, 403, "Forbidden");
  if (!fs::is_regular_file(real, ec)) return refuse(res, 404, "Not found");

  res.set_header("Cache-Control", "no-store");
  // Served as opaque bytes so that httplib never compresses on its own: only the lists are
  // compressed, and only when the client asks for it.
  const char* type = "application/octet-stream";
  if (is_list(rel)) {
    std::ifstream in(real, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return refuse(res, 500, "Cannot read file");
    // Set for the plain form too, since the same URL has two encodings.
    res.set_header("Vary", "Accept-Encoding");
    if (accepts_gzip(req.get_header_value("Accept-Encoding"))) {
      res.set_header("Content-Encoding", "gzip");
      body = gzip(body);
    }
    res.set_content(body, type);
    return;
  }
  const auto size = static_cast<std::size_t>(fs::file_size(real, ec));
  // Shared with the callback below, which runs after this function has returned and needs the
  // stream open.
  auto in = std::make_shared<std::ifstream>(real, std::ios::binary);
  if (ec || !*in) return refuse(res, 500, "Cannot read file");
  if (size == 0) return res.set_content("", type);
  // httplib calls this until all bytes are sent, and each call sends at most 64 KiB: a file of
  // 150000 bytes goes out as 65536, 65536 and 18928.
  res.set_content_provider(size, type, [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    char buf[64 * 1024];
    // A read that ran into the end leaves the fail bit set, and seekg would then do nothing.
    in->clear();
    in->seekg(static_cast<std::streamoff>(offset));
    in->read(buf, static_cast<std::streamsize>(std::min(length, sizeof buf)));
    const std::streamsize n = in->gcount();
    // No bytes here means the file became shorter than the announced size or cannot be read; false
    // aborts the response.
    if (n <= 0) return false;
    sink.write(buf, static_cast<std::size_t>(n));
    return true;
  });
}

// An IPv6 address needs brackets to keep its colons apart from the port's: "::1" becomes "[::1]".
std::string url_host(const std::string& bind) { return bind.find(':') != std::string::npos ? "[" + bind + "]" : bind; }

}  // namespace

Error serve_repository(const ServeOptions& o) {
  std::error_code ec;
  // Must be canonical, since inside() compares it with canonical file paths.
  const fs::path root = fs::canonical(o.dir, ec);
  if (ec || !fs::is_directory(root, ec)) return Error("DIR " + quote_name(o.dir) + " is not a folder");

  httplib::Server svr;
  // Never a port that another server already listens on: without SO_REUSEPORT on POSIX
  // systems, and with the port to ourselves on Windows, where SO_REUSEADDR would share it.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
#ifdef _WIN32
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  });
  // The updater keeps many connections open at once and sends thousands of requests on each.
  svr.new_task_queue = [] { return new httplib::ThreadPool(64); };
  svr.set_keep_alive_max_count(1000000);
  svr.set_keep_alive_timeout(10);
  svr.Get(".*", [&root](const httplib::Request& req, httplib::Response& res) { serve_file(root, req, res); });
  svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    if (res.status >= 400) std::fprintf(stderr, "%d %s %s\n", res.status, req.method.c_str(), req.target.c_str());
  });

  int port = o.port;
  // Cleared so that an older error is not reported as the reason for a failed bind.
  errno = 0;
  if (port == 0) {
    port = svr.bind_to_any_port(o.bind);
  } else if (!svr.bind_to_port(o.bind, port)) {
    port = -1;
  }
  if (port < 0) {
    const int err = errno;
    return Error("cannot listen on " + url_host(o.bind) + ":" + std::to_string(o.port) + ": " +
                 (err ? std::strerror(err) : "address not available"));
  }

  // The stop thread uses this flag and svr, so both are declared before request: its destructor,
  // which runs first, ends that thread.
  std::atomic<bool> finished = false;
  // Created before listening starts, so the pool threads inherit the signal mask set on POSIX. The
  // callback waits at most 500 * 10 ms = 5 s for the server to run, and after stop() at most 2 s
  // for it to finish.
  StopRequest request([&] {
    // A request that comes before the server runs must still stop it.
    for (int i = 0; i < 500 && !svr.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    svr.stop();
    // Requests under way get a moment to end; a client idling on a kept-alive connection
    // would hold the server's threads until its time-out, and it loses nothing if we go.
    for (int i = 0; i < 200 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Ends the process at once with exit code 0, without running destructors.
    if (!finished) std::_Exit(0);
  });

  // Printed after the bind, so a port of 0 already shows as the real number, and flushed so that a
  // program reading through a pipe sees it at once.
  std::printf("Serving %s at http://%s:%d/\n", utf8_path(root).c_str(), url_host(o.bind).c_str(), port);
  std::fflush(stdout);
  const bool ok = svr.listen_after_bind();
  finished = true;
  // A failed listen counts as an error only when no stop was requested.
  if (!ok && !request.came()) return Error("the server stopped unexpectedly");
  return {};
}
