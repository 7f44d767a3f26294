#pragma once
// The HTTP client: one transfer thread drives every fetch with one curl multi handle, so
// connections, DNS answers and TLS sessions are reused across all fetches, and the
// connections stay within the download limit (plus two for the checks' lists; per host,
// the limit or 6, whichever is more). It also counts the running downloads and holds the
// download limit. The rest of the engine fetches through http.h.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "net/download_queue.h"

inline constexpr const char* user_agent =
    "Mozilla/5.0 (X11; Linux x86_64; rv:132.0) Gecko/20100101 Firefox/132.0";

// What a file's fetch may ask beyond the whole object: its bytes from `from` on (to `last`,
// inclusive, when given), but only while the server's copy is still the one `if_range`
// names (its ETag or Last-Modified); otherwise the whole object again. With `if_range`
// empty, the range of whatever copy the server has.
struct RangeRequest {
  std::uint64_t from = 0;
  std::string if_range;
  std::optional<std::uint64_t> last;
};

// What a server tells of its copy of an object, to ask it later whether that copy changed:
// its ETag (a weak one too) and its Last-Modified date, each empty when it sent none.
struct Validators {
  std::string etag, last_modified;
  bool empty() const { return etag.empty() && last_modified.empty(); }
};

// The head of a response with a success status, as far as a body's reader needs it.
struct ResponseHead {
  long status = 0;
  std::string etag, last_modified, content_range, date;  // empty when the response has none
};

// Receives a body with a success status, piece by piece, on a transfer thread.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Hears the response's head before its first piece; false stops the transfer, and the
  // sink then knows why.
  virtual bool begin(const ResponseHead&) { return true; }
  // False stops the transfer; the sink then knows why.
  virtual bool write(const char* data, std::size_t size) = 0;
};

struct FetchResult {
  long status = 0;            // the final response's status, 0 when none arrived
  bool body_started = false;  // the final response's head was in and its body began
  bool sink_stopped = false;  // the sink refused a piece
  Error error;                // the transport's failure, if any
  Validators validators;      // the final response's, when it ended without a failure
  std::string date;           // and its Date
};

// Turns the text into the address sent on the wire: characters a URL may not hold as
// they are (a space) are percent-encoded, escapes already there are kept as they are,
// and "." and ".." elements stay in the path; a text that is no URL is an error.
Error http_request_url(const std::string& text, std::string& url);

// Receives a transfer's outcome on its transfer thread (or at once on the caller's when
// the client has stopped). It must not block, and must never wait for another fetch: that
// fetch would need this very thread.
using FetchDone = std::function<void(const FetchResult&)>;

class HttpClient {
 public:
  // `downloads_changed` hears the number of running downloads each time it changes, in
  // order (it is called under the counter's lock, so it must not fetch). Proxies come from
  // the environment as it is then: for http addresses http_proxy, else HTTP_PROXY (which
  // libcurl leaves alone for the sake of CGI programs, and a desktop program need not);
  // the other proxy variables as libcurl reads them, in either case.
  explicit HttpClient(std::function<void(int)> downloads_changed = nullptr, int download_limit = 16);
  // Stops first.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Loads and sets up libcurl on the transfer thread now rather than with the first fetch,
  // for a caller about to fetch with other work to do first. Loading it holds the dynamic
  // loader's lock, which starting a thread takes too: asked for once the caller's threads
  // run, it delays none of them.
  void start_now();

  // Ends every transfer (its caller hears "the HTTP client has stopped") and joins the
  // transfer thread; fetches asked for afterwards fail at once.
  void stop();

  // A fetch that receives no byte for this many seconds fails; a slow transfer that keeps
  // moving never does, and there is no deadline for a whole transfer. libcurl measures the
  // rate over its last few seconds, so the abort comes up to about five seconds later.
  // 60 by default. Applies to fetches that start afterwards.
  void set_stall_seconds(int seconds);
  // A TLS handshake that takes longer than this many seconds after the TCP connect fails
  // the fetch; the 30 s connect limit still bounds the two together. 10 by default.
  void set_handshake_seconds(int seconds);
  // Server certificates are checked against the certificates in this PEM file instead of
  // the system's bundle (a test server's own certificate); verification stays on. Empty,
  // the default: the system's bundle. Applies to fetches that start afterwards.
  void set_ca_file(const std::string& pem_path);
  // The most bytes a second that all transfers together receive, 0 for no limit. The
  // transfers take turns in one budget, so one held back by its server leaves its part
  // to the others. Applies at once, to running transfers too.
  void set_speed_limit(std::int64_t bytes_per_second);
  std::int64_t speed_limit() const;

  // Sends GET `url` (from http_request_url) and returns at once; `done` hears the
  // outcome. The sink must live until then. Only a body with a 2xx status reaches the
  // sink; error pages are read and dropped so that the connection stays usable. A fetch
  // of an https address follows redirects to https addresses only. A stop asked of
  // `cancel` ends the fetch at once, queued or running, with the error "cancelled". With
  // `range`, the fetch asks for that range, and uncompressed: the range counts the file's
  // own bytes. With `if_changed`, the server is asked to answer "304 Not Modified", with no
  // body (which reaches no sink), while its copy is still the one those validators name
  // (If-None-Match, If-Modified-Since).
  void fetch_async(const std::string& url, BodySink& sink, FetchDone done, std::stop_token cancel = {},
                   std::optional<RangeRequest> range = std::nullopt, Validators if_changed = {});
  // The same, blocking until the transfer is over. Never call it from a FetchDone.
  FetchResult fetch(const std::string& url, BodySink& sink, std::stop_token cancel = {});
  // Runs `fn` on a transfer thread once `delay` has passed (at once on the caller's when
  // the client has stopped): a pause between two attempts that holds no thread. The same
  // rules as for a FetchDone apply to it.
  // A stop asked of `cancel` cuts the pause short: `fn` then runs at once.
  void run_later(std::chrono::milliseconds delay, std::function<void()> fn, std::stop_token cancel = {});

  // The running downloads: every fetch counts itself in and out.
  void DlStarted();
  void DlFinished();
  int downloads_running() const;

  // The download limit shared by every update.
  DownloadQueue& sem_downloads() { return downloads_; }
  // Changes the limit, and the connections allowed with it.
  void set_download_limit(int limit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::function<void(int)> downloads_changed_;
  mutable std::mutex m_down_;
  int n_down_ = 0;
  DownloadQueue downloads_;
};
