#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace {

// Error pages are dropped as they arrive; past this much the connection is given up.
constexpr std::size_t max_error_page = 1 << 20;
// Large reads keep the per-piece cost small on fast links.
constexpr long receive_buffer = 64 * 1024;
// Idle connections kept for reuse: the download slots plus the checks' list fetches.
constexpr long idle_connections = 96;
// Connections to one host (name and port) at once, at least: what browsers open, so that
// "check all" of many add-ons on one server neither floods it nor waits on one connection.
constexpr long min_host_connections = 6;
// Easy handles kept for the next transfers.
constexpr std::size_t spare_handles = 64;

using Clock = std::chrono::steady_clock;

class TransferThread;

// Wakes the transfer thread of a fetch whose caller cancelled it, from the caller's thread.
struct CancelWake {
  TransferThread* thread;
  void operator()() const noexcept;
};

// The speed limit over every transfer of the client, whichever thread runs it: a bucket
// of bytes that fills at the limit's rate. Each piece of body takes its size out; while
// the bucket is empty, transfers pause, and they go on once it holds bytes again. A piece
// may take the bucket below empty: the next pieces wait that much longer.
class SpeedBudget {
 public:
  void set_limit(std::int64_t bytes_per_second) {
    std::lock_guard g(m_);
    refill(Clock::now());
    limit_ = std::max<std::int64_t>(0, bytes_per_second);
    bytes_ = std::min(bytes_, burst());
    on_.store(limit_ > 0, std::memory_order_relaxed);
  }
  std::int64_t limit() const {
    std::lock_guard g(m_);
    return limit_;
  }
  // Cheap enough for every piece: without a limit nothing else is asked.
  bool on() const { return on_.load(std::memory_order_relaxed); }
  // Takes a piece of `size` bytes; false, taking nothing, while the bucket is empty.
  bool take(std::size_t size) {
    std::lock_guard g(m_);
    if (limit_ <= 0) return true;
    refill(Clock::now());
    if (bytes_ <= 0) return false;
    bytes_ -= double(size);
    return true;
  }
  // How long until the bucket holds bytes again: zero when it does, or without a limit.
  std::chrono::milliseconds wait() {
    std::lock_guard g(m_);
    if (limit_ <= 0) return {};
    refill(Clock::now());
    if (bytes_ > 0) return {};
    return std::chrono::milliseconds(1 + std::int64_t((1 - bytes_) * 1000 / double(limit_)));
  }

 private:
  // A tenth of a second's worth: enough to keep a transfer moving between two looks of
  // its thread, small enough that the limit holds over any second.
  double burst() const { return std::max(16.0 * 1024, double(limit_) / 10); }
  void refill(Clock::time_point now) {
    if (limit_ > 0)
      bytes_ = std::min(burst(), bytes_ + double(limit_) * std::chrono::duration<double>(now - last_).count());
    last_ = now;
  }

  mutable std::mutex m_;
  std::int64_t limit_ = 0;
  double bytes_ = 0;
  Clock::time_point last_ = Clock::now();
  std::atomic<bool> on_{false};
};

// The CA bundle libcurl was built with, null when none: a spare handle that served a
// fetch with a CA file of its own gets it back.
const char* builtin_ca_file() {
  static const char* const path = [] {
    char* p = nullptr;
    CURL* probe = curl_easy_init();
    if (probe) curl_easy_getinfo(probe, CURLINFO_CAINFO, &p);
    curl_easy_cleanup(probe);
    return p;
  }();
  return path;
}

// Only an address sent over TLS from the start stays on TLS through its redirects.
bool is_https(const std::string& url) {
  constexpr std::string_view scheme = "https://";
  return url.size() >= scheme.size() &&
         std::equal(scheme.begin(), scheme.end(), url.begin(),
                    [](char s, char u) { return s == std::tolower(static_cast<unsigned char>(u)); });
}

struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { curl_slist_free_all(headers); }

  std::string url;
  std::optional<RangeRequest> range;
  std::string range_text;           // "<from>-[<last>]", as libcurl takes it
  curl_slist* headers = nullptr;    // If-Range, for a range; the validators asked with
  Validators if_changed;
  bool https = false;                // the address asked for: every redirect stays on https
  std::string ca_file;               // empty: the system's bundle
  const char* http_proxy = nullptr;  // for an http address, when libcurl would not find it
  BodySink* sink = nullptr;
  FetchDone done;
  std::stop_token cancel;
  std::optional<std::stop_callback<CancelWake>> wake_on_cancel;
  SpeedBudget* budget = nullptr;
  bool paused = false;  // waits for the speed budget
  bool head_told = false;  // the sink heard the head
  CURL* easy = nullptr;
  std::size_t dropped = 0;
  // The TLS handshake of a new connection: its local port once it is connected, the port
  // of the last connection that got through to the request, and since when the handshake
  // has been seen running.
  long prereq_port = 0;
  std::optional<Clock::time_point> handshake_since;
  bool handshake_timed_out = false;
  int stall_seconds = 60, handshake_seconds = 10;
  FetchResult result;
  char errbuf[CURL_ERROR_SIZE] = {};
};

// One thread driving one curl multi handle, with the connections, DNS answers and TLS
// sessions of the transfers that it runs. No handle of it is touched by another thread.
class TransferThread {
 public:
  TransferThread(SpeedBudget& budget, int download_limit) : budget_(budget), download_limit_(download_limit) {
    // Nothing of libcurl before the first transfer or timer, or start_now(): loading it
    // holds the dynamic loader's lock, which the window's own start needs, and a client
    // that never fetches never loads it. Until the handles exist, wake() reaches the thread
    // through `first_work_`; it looks at its queue, timers and cancels before it first
    // sleeps in libcurl.
    thread_ = std::thread([this] {
      {
        std::unique_lock g(mutex_);
        first_work_.wait(g, [this] { return stopping_ || start_asked_ || !queue_.empty() || !timers_.empty(); });
        if (stopping_) return;
      }
      curl_started_.store(true);
      curl_global_init(CURL_GLOBAL_DEFAULT);
      CURLM* multi = curl_multi_init();
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, idle_connections);
      share_ = curl_share_init();
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      multi_.store(multi);
      apply_connection_limits();
      loop();
    });
  }
  TransferThread(const TransferThread&) = delete;
  TransferThread& operator=(const TransferThread&) = delete;

  bool is_current() const { return std::this_thread::get_id() == thread_.get_id(); }

  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard g(mutex_);
      if (!stopping_) {
        queue_.push_back(std::move(t));
        // One wake-up serves every transfer queued before the thread takes the queue; the
        // thread itself looks at the queue before it sleeps.
        if (queue_.size() == 1 && !is_current()) wake();
        return;
      }
    }
    t->result.error = Error("the HTTP client has stopped");
    t->done(t->result);
  }

  void run_later(std::chrono::milliseconds delay, std::function<void()> fn, std::stop_token cancel) {
    Timer timer{std::move(fn), std::move(cancel), nullptr};
    {
      std::lock_guard g(mutex_);
      if (!stopping_) {
        const auto due = Clock::now() + delay;
        // The thread sleeps until the earliest timer; an earlier one must wake it.
        if ((timers_.empty() || due < timers_.begin()->first) && !is_current()) wake();
        // A cancel asked for even now wakes the thread, which then finds the timer.
        if (timer.cancel.stop_possible())
          timer.wake = std::make_unique<std::stop_callback<CancelWake>>(timer.cancel, CancelWake{this});
        timers_.emplace(due, std::move(timer));
        return;
      }
    }
    timer.fn();
  }

  // Some fetch of this thread was cancelled, or the speed limit changed: the thread looks
  // at its transfers again.
  void cancel_seen() {
    cancels_.store(true);
    wake_handles();
  }
  void limit_changed() { wake_handles(); }
  // The download limit bounds the connections: transfers past them wait in libcurl for one.
  void set_download_limit(int limit) {
    download_limit_.store(limit);
    wake_handles();
  }

  void start_now() {
    std::lock_guard g(mutex_);
    start_asked_ = true;
    first_work_.notify_one();
  }

  void stop() {
    {
      std::lock_guard g(mutex_);
      stopping_ = true;
      wake();
    }
    thread_.join();
    if (!curl_started_.load()) return;
    curl_multi_cleanup(multi_);
    curl_share_cleanup(share_);
  }

  // Whether the thread set libcurl up, which the client then cleans up.
  bool curl_started() const { return curl_started_.load(); }

 private:
  void loop() {
    std::vector<std::unique_ptr<Transfer>> incoming;
    std::vector<std::function<void()>> due;
    for (;;) {
      const bool cancels = cancels_.exchange(false);
      {
        std::lock_guard g(mutex_);
        if (stopping_) break;
        incoming.swap(queue_);
        const auto now = Clock::now();
        // Due, or cancelled: a pause whose caller cancelled ends at once.
        for (auto it = timers_.begin(); it != timers_.end();) {
          if (it->first <= now || (cancels && it->second.cancel.stop_requested())) {
            due.push_back(std::move(it->second.fn));
            it = timers_.erase(it);
          } else {
            ++it;
            if (!cancels) break;  // the rest are later still
          }
        }
      }
      for (auto& fn : due) fn();
      due.clear();
      for (auto& t : incoming) start(std::move(t));
      incoming.clear();
      if (cancels) abort_cancelled();
      apply_connection_limits();
      resume_paused();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      // What the callbacks above queued starts at once; otherwise the thread sleeps until
      // a socket is ready, another thread wakes it, or the next timer is due.
      int wait_ms = 1000;
      {
        std::lock_guard g(mutex_);
        if (!queue_.empty()) {
          wait_ms = 0;
        } else if (!timers_.empty()) {
          const auto until = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now());
          wait_ms = static_cast<int>(std::clamp<std::int64_t>(until.count(), 0, wait_ms));
        }
      }
      // Paused transfers go on as soon as the budget allows.
      if (std::any_of(active_.begin(), active_.end(), [](const Transfer* t) { return t->paused; }))
        wait_ms = static_cast<int>(std::clamp<std::int64_t>(budget_.wait().count(), 1, wait_ms));
      if (wait_ms > 0) curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
    // Whoever still waits hears an error. Nothing is queued once stopping_ is set: later
    // submissions and timers fail or run on their callers.
    std::vector<std::function<void()>> timers;
    {
      std::lock_guard g(mutex_);
      incoming.swap(queue_);
      for (auto& [when, timer] : timers_) timers.push_back(std::move(timer.fn));
      timers_.clear();
    }
    for (auto& t : incoming) fail(std::move(t), "the HTTP client has stopped");
    for (auto& fn : timers) fn();
    for (Transfer* t : active_) {
      curl_multi_remove_handle(multi_, t->easy);
      curl_easy_cleanup(t->easy);
      fail(std::unique_ptr<Transfer>(t), "the HTTP client has stopped");
    }
    active_.clear();
    for (CURL* e : spare_) curl_easy_cleanup(e);
    spare_.clear();
  }

  // A handle with the options that every transfer shares.
  CURL* new_handle() {
    CURL* e = curl_easy_init();
    if (!e) return nullptr;
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SHARE, share_);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // The server must see a key's "." and ".." elements: they are part of its name there.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
    // No deadline for the whole transfer, which may be large; only silence ends it.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, receive_buffer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &TransferThread::on_body);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &TransferThread::on_connected);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &TransferThread::on_progress);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    return e;
  }

  void start(std::unique_ptr<Transfer> owned) {
    Transfer& t = *owned;
    if (t.cancel.stop_requested()) return fail(std::move(owned), "cancelled");
    CURL* e = nullptr;
    if (!spare_.empty()) {
      e = spare_.back();
      spare_.pop_back();
    } else if (!(e = new_handle())) {
      return fail(std::move(owned), "curl_easy_init failed");
    }
    t.easy = e;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    // A file asked for over TLS could be forged on a plain hop, its CRC-32 along with it.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, t.https ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_CAINFO, t.ca_file.empty() ? builtin_ca_file() : t.ca_file.c_str());
    // Null leaves the proxy to libcurl's own reading of the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, t.http_proxy);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(t.stall_seconds));
    // A spare handle may come from a range's fetch: every fetch sets these.
    if (t.range) {
      t.range_text = std::to_string(t.range->from) + "-" + (t.range->last ? std::to_string(*t.range->last) : "");
      if (!t.range->if_range.empty())
        t.headers = curl_slist_append(nullptr, ("If-Range: " + t.range->if_range).c_str());
    }
    // Both when the server gave both: one that knows ETags goes by the ETag alone.
    for (const auto& [name, value] : {std::pair{"If-None-Match: ", &t.if_changed.etag},
                                      std::pair{"If-Modified-Since: ", &t.if_changed.last_modified}})
      if (!value->empty())
        if (curl_slist* more = curl_slist_append(t.headers, (name + *value).c_str())) t.headers = more;
    curl_easy_setopt(e, CURLOPT_RANGE, t.range ? t.range_text.c_str() : nullptr);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, t.range ? nullptr : "gzip");
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    if (CURLMcode rc = curl_multi_add_handle(multi_, e); rc != CURLM_OK) {
      curl_easy_cleanup(e);
      return fail(std::move(owned), curl_multi_strerror(rc));
    }
    // Registered once the transfer is running here: a stop asked for in between wakes the
    // thread at once all the same.
    if (t.cancel.stop_possible()) t.wake_on_cancel.emplace(t.cancel, CancelWake{this});
    t.budget = &budget_;
    active_.push_back(owned.release());
  }

  // A download per slot and the checks' list fetches beside them; per host, the slots or
  // a browser's share, whichever is more. Set on this thread only, which owns the handle.
  void apply_connection_limits() {
    const long limit = download_limit_.load();
    if (limit == applied_limit_) return;
    applied_limit_ = limit;
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, limit + 2);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, std::max(limit, min_host_connections));
  }

  // Ends the transfers whose callers cancelled them; their callers hear "cancelled".
  void abort_cancelled() {
    std::vector<Transfer*> ended;
    for (Transfer* t : active_)
      if (t->cancel.stop_requested()) ended.push_back(t);
    for (Transfer* t : ended) {
      curl_multi_remove_handle(multi_, t->easy);
      std::erase(active_, t);
      // Cut in the middle of a body: not worth keeping.
      curl_easy_cleanup(t->easy);
      fail(std::unique_ptr<Transfer>(t), "cancelled");
    }
  }

  // Lets the paused transfers go on once the budget holds bytes again, all of them, so
  // that each gets its turn.
  void resume_paused() {
    bool checked = false;
    for (Transfer* t : active_) {
      if (!t->paused) continue;
      if (!checked && budget_.wait().count() > 0) return;
      checked = true;
      t->paused = false;
      // The piece held back is handed over from inside this call, and may pause it again.
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }
  }

  void finish(CURL* e, CURLcode code) {
    Transfer* raw = nullptr;
    curl_easy_getinfo(e, CURLINFO_PRIVATE, &raw);
    curl_multi_remove_handle(multi_, e);
    std::erase(active_, raw);
    std::unique_ptr<Transfer> t(raw);
    if (code == CURLE_OK) {
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t->result.status);
      // Also for a response without a body, whose sink heard no head.
      const ResponseHead head = head_of(e, t->result.status);
      t->result.validators = {head.etag, head.last_modified};
      t->result.date = head.date;
    } else if (t->handshake_timed_out) {
      t->result.error = Error("TLS handshake timed out after " + std::to_string(t->handshake_seconds) + " s");
    } else if (!t->result.sink_stopped) {
      t->result.error = Error(t->errbuf[0] ? t->errbuf : curl_easy_strerror(code));
    }
    // The handle keeps its options and its receive buffer, whose allocation would cost
    // fresh page faults on every transfer; the multi handle keeps the connection.
    if (spare_.size() < spare_handles)
      spare_.push_back(e);
    else
      curl_easy_cleanup(e);
    complete(std::move(t));
  }

  void complete(std::unique_ptr<Transfer> t) {
    t->done(t->result);
  }
  void fail(std::unique_ptr<Transfer> t, const std::string& text) {
    t->result.error = Error(text);
    complete(std::move(t));
  }

  // A connection, new or reused, is ready for the request: past any TLS handshake.
  static int on_connected(void* user, char*, char*, int, int local_port) {
    auto* t = static_cast<Transfer*>(user);
    t->prereq_port = local_port;
    t->handshake_since.reset();
    return CURL_PREREQFUNC_OK;
  }

  // Called often while data moves and about once a second while nothing does. libcurl's
  // connect limit covers the TCP connect and the TLS handshake together; a handshake that
  // stalls on a connected socket is cut sooner. A connection is past its TCP connect when
  // it has a local port, and past its handshake once the request may go: a local port
  // that no request has used yet means a handshake is running.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    long port = 0;
    curl_easy_getinfo(t->easy, CURLINFO_LOCAL_PORT, &port);
    if (port == 0 || port == t->prereq_port) return 0;
    const auto now = Clock::now();
    if (!t->handshake_since) t->handshake_since = now;
    if (now - *t->handshake_since < std::chrono::seconds(t->handshake_seconds)) return 0;
    t->handshake_timed_out = true;
    return 1;
  }

  // The final response's head: the headers of redirects before it are not its own.
  static ResponseHead head_of(CURL* e, long status) {
    ResponseHead head;
    head.status = status;
    const auto value = [e](const char* name, std::string& out) {
      curl_header* h = nullptr;
      if (curl_easy_header(e, name, 0, CURLH_HEADER, -1, &h) == CURLHE_OK && h && h->value) out = h->value;
    };
    value("ETag", head.etag);
    value("Last-Modified", head.last_modified);
    value("Content-Range", head.content_range);
    value("Date", head.date);
    return head;
  }

  static std::size_t on_body(char* data, std::size_t, std::size_t size, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->budget->on() && !t->budget->take(size)) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    FetchResult& r = t->result;
    if (!r.body_started) {
      r.body_started = true;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &r.status);
    }
    if (r.status < 200 || r.status > 299) {
      t->dropped += size;
      return t->dropped > max_error_page ? 0 : size;
    }
    if (!t->head_told) {
      t->head_told = true;
      if (!t->sink->begin(head_of(t->easy, r.status))) {
        r.sink_stopped = true;
        return 0;
      }
    }
    if (!t->sink->write(data, size)) {
      r.sink_stopped = true;
      return 0;
    }
    return size;
  }

  // Wakes the thread, under mutex_: out of libcurl's wait, or out of the wait for its first work.
  void wake() {
    if (!wake_handles()) first_work_.notify_one();
  }
  // Wakes the thread out of libcurl's wait; false before the handles exist, when the thread
  // looks at everything anyway once they do.
  bool wake_handles() {
    CURLM* multi = multi_.load();
    if (!multi) return false;
    curl_multi_wakeup(multi);
    return true;
  }

  std::atomic<CURLM*> multi_{nullptr};  // made by the thread; other threads only wake it
  std::atomic<bool> curl_started_{false};
  std::condition_variable first_work_;  // with mutex_
  bool start_asked_ = false;             // with mutex_
  CURLSH* share_ = nullptr;              // TLS sessions, used by the transfer thread only
  std::thread thread_;
  std::vector<Transfer*> active_;  // transfer thread only
  std::vector<CURL*> spare_;       // transfer thread only
  SpeedBudget& budget_;
  std::atomic<bool> cancels_{false};
  std::atomic<int> download_limit_;
  long applied_limit_ = 0;  // transfer thread only

  std::mutex mutex_;
  std::vector<std::unique_ptr<Transfer>> queue_;
  struct Timer {
    std::function<void()> fn;
    std::stop_token cancel;
    std::unique_ptr<std::stop_callback<CancelWake>> wake;
  };
  std::multimap<Clock::time_point, Timer> timers_;
  bool stopping_ = false;
};

void CancelWake::operator()() const noexcept { thread->cancel_seen(); }


}  // namespace

// One transfer thread: it only moves bytes (the files' folders, temporaries and renames
// are done by the jobs), which keeps up with curl on a fast link, and one connection cache
// is what keeps the connections within the download limit.
struct HttpClient::Impl {
  explicit Impl(int download_limit) : http_proxy(upper_case_http_proxy()) {
    thread = std::make_unique<TransferThread>(budget, download_limit);
  }
  // libcurl, set up by the transfer thread, is cleaned up only with the client, after
  // everyone who used it: a job may still form an address with it after the transfers stopped.
  ~Impl() {
    stop();
    if (thread->curl_started()) curl_global_cleanup();
  }

  void stop() {
    if (stopped.exchange(true)) return;
    thread->stop();
  }

  // libcurl reads http_proxy but never HTTP_PROXY, which a web server could set from a
  // request's header; no request sets this program's environment. The other variables it
  // reads in both cases, and no_proxy applies to a proxy set here too.
  static std::optional<std::string> upper_case_http_proxy() {
    const char* upper = std::getenv("HTTP_PROXY");
    if (std::getenv("http_proxy") || !upper || !*upper) return std::nullopt;
    return upper;
  }

  std::string ca_file() const {
    std::lock_guard g(ca_mutex);
    return ca_file_;
  }

  SpeedBudget budget;  // before the thread, which uses it
  std::unique_ptr<TransferThread> thread;
  std::atomic<bool> stopped{false};
  std::atomic<int> stall_seconds{60};
  std::atomic<int> handshake_seconds{10};
  mutable std::mutex ca_mutex;
  std::string ca_file_;
  // For http addresses, read once: the environment is not safe to read while it changes.
  const std::optional<std::string> http_proxy;
};

HttpClient::HttpClient(std::function<void(int)> downloads_changed, int download_limit)
    : impl_(std::make_unique<Impl>(download_limit)), downloads_changed_(std::move(downloads_changed)), downloads_(download_limit) {}

HttpClient::~HttpClient() { stop(); }

void HttpClient::stop() { impl_->stop(); }

void HttpClient::start_now() { impl_->thread->start_now(); }

void HttpClient::set_stall_seconds(int seconds) { impl_->stall_seconds.store(seconds); }
void HttpClient::set_handshake_seconds(int seconds) { impl_->handshake_seconds.store(seconds); }
void HttpClient::set_ca_file(const std::string& pem_path) {
  std::lock_guard g(impl_->ca_mutex);
  impl_->ca_file_ = pem_path;
}

Error http_request_url(const std::string& text, std::string& url) {
  CURLU* u = curl_url();
  if (!u) return Error("out of memory");
  Error err;
  // What a URL may not hold as it is gets encoded here; a "%" is taken for an escape and
  // kept, so a key escaped before is not escaped twice.
  constexpr unsigned flags = CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS;
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), flags)) {
    err = Error(curl_url_strerror(rc));
  } else {
    char* out = nullptr;
    if (CURLUcode rc2 = curl_url_get(u, CURLUPART_URL, &out, 0))
      err = Error(curl_url_strerror(rc2));
    else
      url = out;
    curl_free(out);
  }
  curl_url_cleanup(u);
  return err;
}

void HttpClient::set_speed_limit(std::int64_t bytes_per_second) {
  impl_->budget.set_limit(bytes_per_second);
  impl_->thread->limit_changed();
}

void HttpClient::set_download_limit(int limit) {
  downloads_.set_limit(limit);
  impl_->thread->set_download_limit(limit);
}

std::int64_t HttpClient::speed_limit() const { return impl_->budget.limit(); }

void HttpClient::fetch_async(const std::string& url, BodySink& sink, FetchDone done, std::stop_token cancel,
                             std::optional<RangeRequest> range, Validators if_changed) {
  auto t = std::make_unique<Transfer>();
  t->url = url;
  t->range = std::move(range);
  t->if_changed = std::move(if_changed);
  t->https = is_https(url);
  t->ca_file = impl_->ca_file();
  if (!t->https && impl_->http_proxy) t->http_proxy = impl_->http_proxy->c_str();
  t->sink = &sink;
  t->done = std::move(done);
  t->cancel = std::move(cancel);
  t->stall_seconds = impl_->stall_seconds.load();
  t->handshake_seconds = impl_->handshake_seconds.load();
  impl_->thread->submit(std::move(t));
}

FetchResult HttpClient::fetch(const std::string& url, BodySink& sink, std::stop_token cancel) {
  Handoff<FetchResult> outcome;
  fetch_async(url, sink, [&outcome](const FetchResult& r) { outcome.set(r); }, std::move(cancel));
  return outcome.wait();
}

void HttpClient::run_later(std::chrono::milliseconds delay, std::function<void()> fn, std::stop_token cancel) {
  impl_->thread->run_later(delay, std::move(fn), std::move(cancel));
}

// The count and its report change under one lock, so the window always shows the count
// it was last told.
void HttpClient::DlStarted() {
  std::lock_guard g(m_down_);
  ++n_down_;
  if (downloads_changed_) downloads_changed_(n_down_);
}

void HttpClient::DlFinished() {
  std::lock_guard g(m_down_);
  --n_down_;
  if (downloads_changed_) downloads_changed_(n_down_);
}

int HttpClient::downloads_running() const {
  std::lock_guard g(m_down_);
  return n_down_;
}
