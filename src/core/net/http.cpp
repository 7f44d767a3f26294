#include "net/http.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/checksum.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/session_log.h"
#include "base/sync.h"
#include "base/textfiles.h"

namespace {

// Counts the fetch as a running download for exactly as long as it lasts.
struct DownloadCount {
  explicit DownloadCount(HttpClient& client) : client(client) { client.DlStarted(); }
  ~DownloadCount() { client.DlFinished(); }
  DownloadCount(const DownloadCount&) = delete;
  DownloadCount& operator=(const DownloadCount&) = delete;
  HttpClient& client;
};

// Turns the address into its wire form; a bad one is logged.
Error wire_url(const std::string& url, std::string& wire) {
  Error e = http_request_url(url, wire);
  if (e) LogInfo("http.NewRequest GET", url, e);
  return e;
}

// What a finished transfer means for its caller; logs the failures that happen before a
// body arrives. A body that breaks off is the caller's to report; a sink that stopped the
// transfer knows why.
Error fetch_outcome(const std::string& url, const FetchResult& r) {
  if (r.sink_stopped) return {};
  // An error page is never taken for the object asked for, nor a part of it or nothing
  // (206, 204) when the whole object was asked for.
  if (r.status != 0 && (r.status < 200 || r.status > 299 || r.status == 204 || r.status == 206)) {
    Error e("HTTP status " + std::to_string(r.status));
    LogInfo("http.Get", url, e);
    return e;
  }
  if (r.error && !r.body_started) LogInfo("http.Get", url, r.error);
  return r.error;
}

// A small text object (a remote configuration): an over-long line ends it there, as in a
// file, and the rest is not fetched; a body past max_text_bytes is refused whole, so a
// hostile server cannot make it cost memory.
class LinesSink : public BodySink {
 public:
  bool write(const char* data, std::size_t size) override {
    bytes += size;
    if (bytes > max_text_bytes) return false;
    return splitter.feed({data, size});
  }
  LineSplitter splitter;
  std::size_t bytes = 0;
};

// Streams a body into a temporary file beside the target, which replaces the target only
// once the body is complete (and matches its checksum and size): a broken transfer leaves
// the previous file whole.
class FileSink : public BodySink {
 public:
  FileSink(const std::string& folders_root, std::string target, std::optional<std::uint32_t> expected_crc,
           std::optional<std::uint64_t> expected_size, std::atomic<std::int64_t>* progress,
           std::optional<Digest> expected_digest)
      : folders_root_(folders_root),
        target_(std::move(target)),
        expected_crc_(expected_crc),
        expected_size_(expected_size),
        expected_digest_(expected_digest),
        progress_(progress) {
    if (expected_digest_) digest_.emplace();
  }

  bool write(const char* data, std::size_t size) override {
    // Neither a gzip bomb nor an endless body fills the disk past the listed size.
    received_ += size;
    if (progress_) progress_->fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
    if (expected_size_ && received_ > *expected_size_) {
      error_ = Error("body larger than the listed " + std::to_string(*expected_size_) + " bytes");
      return false;
    }
    crc_ = crc32_update(crc_, data, size);
    if (digest_) digest_->update(std::string_view(data, size));
    return gather(std::string_view(data, size));
  }

  // After a complete transfer: puts the file in place.
  Error commit() {
    // A body whose end is the connection's close cannot tell a cut from its end; the list can.
    if (expected_size_ && received_ != *expected_size_)
      return Error("body of " + std::to_string(received_) + " bytes, the list gives " +
                   std::to_string(*expected_size_));
    if (expected_crc_ && *expected_crc_ != crc_)
      return Error(std::string(crc_mismatch_text) + ": expected " + std::to_string(*expected_crc_) + ", got " +
                   std::to_string(crc_));
    if (digest_ && *expected_digest_ != digest_->finish())
      return Error(std::string(digest_mismatch_text) + ": the file is not the one that was signed");
    if (!flush()) return error_;
    // The update flushes its files in one go before it records the version; begun for each
    // large file, most of the writing overlaps the downloads still running. Small files
    // wait for that flush: for them the call would cost more than the writing it moves.
    if (received_ >= writeback_from) file_.begin_writeback();
    Error e = file_.commit(false);
    if (e) LogInfo("os.Create", target_, e);
    return e;
  }

  // Before the transfer, off the transfer thread: the folder and the temporary file.
  bool open() {
    const std::string folder = parent_path(target_);
    // Beside the target, hidden from the user's listings until it takes the target's place.
    // The folder is made when the file cannot be, which spares every other file a look.
    error_ = file_.create(target_);
    if (error_) {
      if (!IsFileExist(folder)) {
        if ((error_ = make_folders_below(folders_root_, folder))) {
          LogInfo("os.MkdirAll", folder, error_);
          return false;
        }
      }
      // Again, whoever made the folder: another download into it may have made it between
      // the first try and the look.
      error_ = file_.create(target_);
    }
    if (error_) {
      LogInfo("os.Create", target_, error_);
      return false;
    }
    return true;
  }

  // Why the sink stopped the transfer.
  const Error& error() const { return error_; }

  // A failed body leaves nothing behind, so its bytes are no longer progress.
  void take_back_progress() {
    if (progress_) progress_->fetch_sub(static_cast<std::int64_t>(received_), std::memory_order_relaxed);
  }

 private:
  // libcurl hands a body on in pieces of 16 KiB: written one by one, a large file would
  // cost a system call for each. They are gathered and written in larger blocks.
  static constexpr std::size_t block = 256 * 1024;
  static constexpr std::uint64_t writeback_from = 1024 * 1024;

  bool gather(std::string_view piece) {
    if (pending_.capacity() == 0) {
      // No more than the file needs, so that thousands of small files cost little.
      const std::uint64_t room = expected_size_ ? std::min<std::uint64_t>(*expected_size_, block) : block;
      pending_.reserve(std::max<std::size_t>(static_cast<std::size_t>(room), piece.size()));
    }
    if (pending_.size() + piece.size() > pending_.capacity() && !flush()) return false;
    if (piece.size() >= pending_.capacity()) {
      error_ = file_.write(piece);
      return !error_;
    }
    pending_.append(piece);
    return true;
  }

  bool flush() {
    if (pending_.empty()) return true;
    error_ = file_.write(pending_);
    pending_.clear();
    return !error_;
  }

  const std::string& folders_root_;
  std::string target_;
  std::optional<std::uint32_t> expected_crc_;
  std::optional<std::uint64_t> expected_size_;
  std::optional<Digest> expected_digest_;
  std::optional<DigestStream> digest_;  // only when a digest is expected
  AtomicFile file_;  // removed with the sink unless committed
  std::string pending_;  // received, not yet written
  std::uint32_t crc_ = 0;
  std::uint64_t received_ = 0;
  std::atomic<std::int64_t>* progress_;
  Error error_;
};

// What a finished transfer means for a file: in place, or an error with the temporary gone.
Error file_outcome(const std::string& url, FileSink& sink, const FetchResult& r) {
  Error e = fetch_outcome(url, r);
  if (!e && r.sink_stopped) e = sink.error();
  if (!e) e = sink.commit();
  if (e) sink.take_back_progress();
  return e;
}

class PiecesSink : public BodySink {
 public:
  explicit PiecesSink(const BodyPieces& pieces) : pieces_(pieces) {}
  bool write(const char* data, std::size_t size) override {
    error_ = pieces_({data, size});
    return !error_;
  }
  const Error& error() const { return error_; }

 private:
  const BodyPieces& pieces_;
  Error error_;
};

// Sends the fetch and waits for its end without a thread; goes on on `steps`.
auto transfer(HttpClient& client, Executor& steps, const std::string& wire, BodySink& sink, std::stop_token cancel) {
  return on_callback<FetchResult>(steps, [&client, &wire, &sink, cancel = std::move(cancel)](auto resume) mutable {
    client.fetch_async(wire, sink, std::move(resume), std::move(cancel));
  });
}

}  // namespace

Task<Error> fetch_lines(HttpClient& client, Executor& steps, const std::string& url, Lines& out,
                        std::stop_token cancel, bool* long_line) {
  DownloadCount counted(client);
  LogDebug("DownloadStrings", url);
  out.clear();
  std::string wire;
  if (Error e = wire_url(url, wire)) co_return e;
  LinesSink sink;
  const FetchResult r = co_await transfer(client, steps, wire, sink, std::move(cancel));
  if (Error e = fetch_outcome(url, r)) co_return e;
  if (sink.bytes > max_text_bytes) {
    Error e(url + " is larger than " + std::to_string(max_text_bytes >> 20) + " MiB");
    LogInfo("http.Get", url, e);
    co_return e;
  }
  // Within the size limit, only an over-long line stops the sink.
  if (long_line) *long_line = r.sink_stopped;
  out = sink.splitter.finish();
  co_return Error();
}

Task<Error> fetch_pieces(HttpClient& client, Executor& steps, const std::string& url, const BodyPieces& pieces,
                         std::stop_token cancel) {
  DownloadCount counted(client);
  LogDebug("DownloadPieces", url);
  std::string wire;
  if (Error e = wire_url(url, wire)) co_return e;
  PiecesSink sink(pieces);
  const FetchResult r = co_await transfer(client, steps, wire, sink, std::move(cancel));
  if (Error e = fetch_outcome(url, r)) co_return e;
  co_return r.sink_stopped ? sink.error() : Error();
}

Task<Error> fetch_file(HttpClient& client, Executor& steps, const std::string& folders_root, const std::string& filePath,
                       const std::string& url, std::optional<std::uint32_t> expected_crc,
                       std::optional<std::uint64_t> expected_size, std::atomic<std::int64_t>* received,
                       std::stop_token cancel, std::optional<Digest> expected_digest) {
  DownloadCount counted(client);
  LogDebug("DownloadToFile", url, filePath);
  std::string wire;
  if (Error e = wire_url(url, wire)) co_return e;
  FileSink sink(folders_root, filePath, expected_crc, expected_size, received, expected_digest);
  if (!sink.open()) co_return sink.error();
  const FetchResult r = co_await transfer(client, steps, wire, sink, std::move(cancel));
  co_return file_outcome(url, sink, r);
}

Error DownloadStrings(HttpClient& client, const std::string& url, Lines& out, std::stop_token cancel) {
  RunLoop loop;
  return sync_wait(fetch_lines(client, loop, url, out, std::move(cancel)), &loop);
}

Error DownloadPieces(HttpClient& client, const std::string& url, const BodyPieces& pieces, std::stop_token cancel) {
  RunLoop loop;
  return sync_wait(fetch_pieces(client, loop, url, pieces, std::move(cancel)), &loop);
}

Error DownloadToFile(HttpClient& client, const std::string& folders_root, const std::string& filePath,
                     const std::string& url, std::optional<std::uint32_t> expected_crc,
                     std::optional<std::uint64_t> expected_size, std::stop_token cancel) {
  RunLoop loop;
  return sync_wait(fetch_file(client, loop, folders_root, filePath, url, expected_crc, expected_size, nullptr,
                              std::move(cancel)),
                   &loop);
}
