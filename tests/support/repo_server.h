#pragma once
// A repository on 127.0.0.1 for the engine tests: serves a folder over HTTP/1.1 (or
// HTTPS with a certificate of its own) with keep-alive, answers ranges as a web server
// does, misbehaves on request (error statuses, redirects, gzip and gzip bombs, cut-off,
// endless, oversized, stalled or slow bodies, wrong content, ranges ignored or wrong),
// and records what it saw.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// How the server answers a path. The plain form serves the file as it is.
struct Fault {
  enum class Kind {
    none, status, redirects, redirect_to, gzip, gzip_bomb, cut, close_cut, stall, slow, content, endless, oversize,
    partial, ignore_range, wrong_range, no_validators, last_modified_only, not_modified
  };
  Kind kind = Kind::none;
  int status = 0;                     // status: the code, sent with a small HTML page
  int hops = 0;                       // redirects: 302 answers before the file
  // cut, close_cut, stall: bytes sent first; slow: bytes per piece; gzip_bomb: bytes once
  // inflated; oversize: bytes sent past the file; partial: the bytes of the file sent
  std::size_t bytes = 0;
  std::chrono::milliseconds pause{};  // stall: the silence; slow: the pause between pieces
  // content: sent instead of the file; endless: the line repeated; gzip_bomb: the pattern
  // repeated; redirect_to: the Location
  std::string body;
  // How many requests the fault answers before the path is served plainly again; 0: all.
  int times = 0;

  static Fault Status(int code);
  static Fault Redirects(int hops);
  // The file's bytes gzip-compressed, with "Content-Encoding: gzip".
  static Fault Gzip();
  // Declares the file's full length, sends `sent` bytes and closes the connection.
  static Fault CutAfter(std::size_t sent);
  // Sends `sent` bytes, then nothing for `silence`, then the rest.
  static Fault StallAfter(std::size_t sent, std::chrono::milliseconds silence);
  // Sends the file in pieces of `piece` bytes with `pause` between them.
  static Fault Slow(std::size_t piece, std::chrono::milliseconds pause);
  // Serves `bytes` in place of the file (even when there is no file).
  static Fault Content(std::string bytes);
  // Answers 302 with exactly this Location, e.g. another server's "http://..." URL.
  static Fault RedirectTo(std::string location);
  // A chunked body with no end: `line` again and again until the client goes away.
  static Fault Endless(std::string line);
  // A small gzip body, with "Content-Encoding: gzip" and a Content-Length, that inflates
  // to `inflated_bytes` bytes of `pattern` repeated (zeros by default). Built from a small
  // piece compressed once and sent again and again, so even gigabytes cost the server
  // neither memory nor time.
  static Fault GzipBomb(std::size_t inflated_bytes, std::string pattern = std::string(1, '\0'));
  // No Content-Length: `sent` bytes of the file, then an orderly close (with close_notify
  // over TLS), which ends a body of that kind just as the file's real end would.
  static Fault CloseCut(std::size_t sent);
  // The file and then `extra` zero bytes, the Content-Length counting them all.
  static Fault Oversize(std::size_t extra);
  // "206 Partial Content" for a request that asked for no range: the file's first `sent`
  // bytes, with a Content-Range that says so.
  static Fault Partial(std::size_t sent);
  // Answers a range request with the whole file and "200", as a server without ranges does.
  static Fault IgnoreRange();
  // Answers a range request with "206" and the file from byte `from` (or its last byte) to
  // its end, whatever the range asked for, its Content-Range telling so.
  static Fault WrongRange(std::size_t from);
  // The file without ETag nor Last-Modified, as a server that sends no validators; it
  // never answers 304 then.
  static Fault NoValidators();
  // The file with its Last-Modified date but no ETag.
  static Fault LastModifiedOnly();
  // "304 Not Modified" whatever the request asked, even with nothing to compare.
  static Fault NotModified();
  // The same fault for the next `n` requests of its path only.
  Fault only(int n) const;
};

struct SeenRequest {
  std::string path;    // decoded, without the leading "/", e.g. "a b.txt"
  std::string target;  // as sent on the request line, e.g. "/a%20b.txt"
  std::string user_agent;
  std::string accept_encoding;
  std::string range, if_range;  // the request's Range and If-Range headers
  std::string if_none_match, if_modified_since;
  std::chrono::steady_clock::time_point arrived;
};

struct ServerStats {
  std::vector<SeenRequest> requests;  // in arrival order, redirect hops included
  int in_flight = 0;                  // answers being sent now
  int max_in_flight = 0;              // the most at once since the start or the last reset
  int connections = 0;                // TCP connections accepted
  std::uint64_t body_bytes = 0;       // bytes of files' bodies sent
  std::map<std::string, std::uint64_t> body_bytes_of;  // the same, per path asked for
  int not_modified = 0;               // "304 Not Modified" answers
};

// Whether the server speaks TLS, with a self-signed certificate for 127.0.0.1 made when
// it starts: a client trusts it through cert_file(), never through the system's store.
enum class Tls { off, on };

class RepoServer {
 public:
  // Serves `folder`: "GET /a/b" answers with folder/a/b, 404 when there is none. Files come
// with a strong ETag (from their content), their Last-Modified date and the Date, and a request for
// "Range: bytes=N-" gets the rest of the file ("206"), one for "bytes=N-M" those bytes,
// unless its If-Range names neither. A
// request whose If-None-Match names the file's ETag (weak or strong), or, without
// If-None-Match, whose If-Modified-Since is exactly its Last-Modified date (as a web server
// compares it by default), gets "304 Not Modified" and no body, unless a fault shapes the
// body: that is sent whatever the request asked.
  explicit RepoServer(std::string folder, int worker_threads = 64, Tls tls = Tls::off);
  ~RepoServer();
  RepoServer(const RepoServer&) = delete;
  RepoServer& operator=(const RepoServer&) = delete;

  // "http://127.0.0.1:PORT/" ("https://" with Tls::on): a base URL to which file keys
  // are appended.
  std::string url() const;
  int port() const;
  // The PEM certificate a client must trust to reach a Tls::on server; empty without TLS.
  // It is valid for "127.0.0.1" and "localhost", and goes away with the server.
  std::string cert_file() const;

  // For one path (a key relative to the folder, like "a/b c.txt"), or for every path that
  // has no fault of its own.
  void set_fault(const std::string& path, Fault fault);
  void set_fault(Fault fault);
  void clear_faults();

  ServerStats stats() const;
  void reset_stats();
  // The ETag the server sends with a path's file as it is now.
  std::string etag(const std::string& path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
