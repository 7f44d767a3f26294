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
#include "net/kept_copy.h"
#include "net/partial.h"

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

// An error page is never taken for the object asked for, nor a part of it or nothing (206,
// 204) when the whole object was asked for. A part asked for reaches the sink, which
// judges its range.
bool status_refused(const FetchResult& r, bool range_asked) {
  return r.status != 0 && (r.status < 200 || r.status > 299 || r.status == 204 || (r.status == 206 && !range_asked));
}

// What a finished transfer means for its caller; logs the failures that happen before a
// body arrives. A body that breaks off is the caller's to report; a sink that stopped the
// transfer knows why.
Error fetch_outcome(const std::string& url, const FetchResult& r, bool range_asked = false) {
  if (r.sink_stopped) return {};
  if (status_refused(r, range_asked)) {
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
// the previous file whole. A file large enough, with a listed CRC-32 and size, goes into
// its partial instead, which a broken transfer leaves behind to be resumed: its bytes, and
// its record, written as the first piece arrives, of what they are for.
class FileSink : public BodySink {
 public:
  FileSink(const std::string& folders_root, std::string target, const FileFetch& what)
      : folders_root_(folders_root),
        target_(std::move(target)),
        expected_crc_(what.crc),
        expected_size_(what.size),
        expected_digest_(what.digest),
        progress_(what.received) {}

  // Whether the file may be kept partly: its checksum and size say when the pieces make it.
  bool resumable() const { return expected_crc_ && expected_size_ && *expected_size_ >= resumable_min_bytes; }

  // The server's head, on the transfer thread. A partial goes on only from a range that
  // starts where its bytes end and runs to the file's end; a whole body starts it over.
  bool begin(const ResponseHead& head) override {
    // A temporary takes the body as it comes; a part of it is refused once it has ended.
    if (!partial_) return true;
    if (head.status == 206) {
      if (kept_ > 0 && range_fits(head.content_range)) return true;
      keepable_ = false;
      error_ = Error("the server answered with another part of the file (" +
                     (head.content_range.empty() ? std::string("no range") : head.content_range) + ")");
      return false;
    }
    if (kept_ > 0) {
      // The server ignored the range, or its copy changed since: from the first byte again.
      if (progress_) progress_->fetch_sub(static_cast<std::int64_t>(kept_), std::memory_order_relaxed);
      received_ = kept_ = 0;
      crc_ = 0;
      if ((error_ = file_.resume_at(0))) return keepable_ = false;
    }
    validator_ = validator_of(head.etag, head.last_modified);
    // Without a validator nothing could be resumed safely: the record stays empty and the
    // partial goes if the transfer breaks.
    if ((error_ = record_.resume_at(0))) return keepable_ = false;
    if (validator_.empty()) return true;
    if ((error_ = record_.write(format_record({*expected_crc_, *expected_size_, validator_}))))
      return keepable_ = false;
    return true;
  }

  bool write(const char* data, std::size_t size) override {
    // Neither a gzip bomb nor an endless body fills the disk past the listed size.
    received_ += size;
    if (progress_) progress_->fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
    if (expected_size_ && received_ > *expected_size_) {
      keepable_ = false;
      error_ = Error("body larger than the listed " + std::to_string(*expected_size_) + " bytes");
      return false;
    }
    crc_ = crc32_update(crc_, data, size);
    return gather(std::string_view(data, size));
  }

  // After a complete transfer: whether the body is the listed file, and all of it written.
  Error complete() {
    // A body whose end is the connection's close cannot tell a cut from its end; the list can.
    if (expected_size_ && received_ != *expected_size_)
      return Error("body of " + std::to_string(received_) + " bytes, the list gives " +
                   std::to_string(*expected_size_));
    keepable_ = false;
    if (expected_crc_ && *expected_crc_ != crc_)
      return Error(std::string(crc_mismatch_text) + ": expected " + std::to_string(*expected_crc_) + ", got " +
                   std::to_string(crc_));
    if (!flush()) return error_;
    return {};
  }

  bool is_signed() const { return expected_digest_.has_value(); }

  // A signed file's hash, over the whole file as written (the bytes a partial kept too).
  // Read back after the transfer, on a reading thread: hashed as the body streamed in, it
  // would hold up every other transfer on the transfer thread.
  Error check_digest() {
    DigestStream digest;
    std::uint64_t bytes = 0;
    if (Error e = file_.read_from_start([&digest](std::string_view piece) { digest.update(piece); }, bytes))
      return e;
    if (bytes != received_ || *expected_digest_ != digest.finish())
      return Error(std::string(digest_mismatch_text) + ": the file is not the one that was signed");
    return {};
  }

  // After complete() and the hash: puts the file in place.
  Error place() {
    // The update flushes its files in one go before it records the version; begun for each
    // large file, most of the writing overlaps the downloads still running. Small files
    // wait for that flush: for them the call would cost more than the writing it moves.
    if (received_ >= writeback_from) file_.begin_writeback();
    Error e = file_.commit(false);
    if (e) LogInfo("os.Create", target_, e);
    return e;
  }

  // Before the transfer, off the transfer thread: the folder and the temporary file, or
  // the partial. Only a partial with kept bytes is still to be read back (seed()).
  bool open() {
    // Beside the target, hidden from the user's listings until it takes the target's place.
    // The folder is made when the file cannot be, which spares every other file a look.
    error_ = create();
    if (error_) {
      const std::string folder = parent_path(target_);
      if (!IsFileExist(folder)) {
        if ((error_ = make_folders_below(folders_root_, folder))) {
          LogInfo("os.MkdirAll", folder, error_);
          return false;
        }
      }
      // Again, whoever made the folder: another download into it may have made it between
      // the first try and the look.
      error_ = create();
    }
    if (error_) {
      LogInfo("os.Create", target_, error_);
      return false;
    }
    return true;
  }

  // Whether open() found bytes kept for this very file, to be read back before the fetch.
  bool has_kept() const { return partial_ && kept_record_; }

  // Reads the kept bytes back into the CRC-32, on a reading thread: the finished file's
  // CRC-32 covers all of it. Returns the range to ask for, or nothing to start over.
  std::optional<RangeRequest> seed() {
    std::uint64_t kept = 0;
    Error e = file_.read_from_start(
        [this](std::string_view bytes) { crc_ = crc32_update(crc_, bytes.data(), bytes.size()); }, kept);
    // Nothing to resume when all of it is there: it was not the file, or a kill came
    // between its last byte and its rename; either way it is fetched again.
    if (e || kept == 0 || kept >= *expected_size_ || (e = file_.resume_at(kept))) {
      crc_ = 0;
      file_.resume_at(0);
      return std::nullopt;
    }
    kept_ = received_ = kept;
    validator_ = kept_record_->validator;
    if (progress_) progress_->fetch_add(static_cast<std::int64_t>(kept), std::memory_order_relaxed);
    LogDebug("Resuming", target_, "at byte", kept);
    return RangeRequest{kept, validator_, std::nullopt};
  }

  // Why the sink stopped the transfer.
  const Error& error() const { return error_; }

  // Ends a failed transfer: a partial whose bytes are still good stays to be resumed (when
  // the transfer broke, not when what arrived was refused); anything else goes. Its bytes
  // are no longer progress either way: the file is still to fetch.
  void failed(bool answer_refused) {
    if (progress_) progress_->fetch_sub(static_cast<std::int64_t>(received_), std::memory_order_relaxed);
    if (!partial_) return;
    if (answer_refused || !keepable_ || validator_.empty() || !flush() || received_ == 0) {
      record_.discard();
      return;  // the partial goes with the sink
    }
    file_.keep();
    record_.keep();
    kept_after_ = received_;
  }

  // The bytes a failed transfer left in its partial.
  std::uint64_t kept_bytes() const { return kept_after_; }

 private:
  // libcurl hands a body on in pieces of 16 KiB: written one by one, a large file would
  // cost a system call for each. They are gathered and written in larger blocks.
  static constexpr std::size_t block = 256 * 1024;
  static constexpr std::uint64_t writeback_from = 1024 * 1024;

  // The partial when the file may be kept partly and it can be had, else a new temporary.
  Error create() {
    const std::string partial = resumable() ? partial_name(target_) : std::string();
    if (!partial.empty() && open_partial(partial)) return {};
    return file_.create(target_);
  }

  // Opens the partial and its record. What the record says is taken only when it is for
  // this very file; anything else starts over. False when the partial cannot be had: the
  // file then goes through a temporary as any other.
  bool open_partial(const std::string& partial) {
    const std::optional<FileStamp> stamp = open_kept_partial(file_, record_, claim_, target_, partial);
    if (!stamp) return false;
    std::string text;
    std::uint64_t size = 0;
    const auto take = [&text](std::string_view bytes) { text.append(bytes.substr(0, 4096 - text.size())); };
    if (!record_.read_from_start(take, size)) {
      const std::optional<PartialRecord> record = parse_record(text);
      if (record && record->crc == *expected_crc_ && record->size == *expected_size_) kept_record_ = record;
    }
    // Bytes kept for another version of the file are of no use.
    if (!kept_record_ && stamp->size > 0 && file_.resume_at(0)) {
      file_.keep();
      record_.keep();
      return false;
    }
    partial_ = true;
    return true;
  }

  // "bytes <kept>-<size - 1>/<size or *>": exactly the rest of this file.
  bool range_fits(const std::string& content_range) const {
    const std::string want = "bytes " + std::to_string(kept_) + "-" + std::to_string(*expected_size_ - 1) + "/";
    return content_range.starts_with(want) && (content_range.substr(want.size()) == std::to_string(*expected_size_) ||
                                               content_range.substr(want.size()) == "*");
  }

  bool gather(std::string_view piece) {
    if (!reserved_) {
      // No more than the file needs, so that thousands of small files cost little. (An
      // empty string has room for a few bytes already: its capacity cannot tell.)
      const std::uint64_t room = expected_size_ ? std::min<std::uint64_t>(*expected_size_, block) : block;
      pending_.reserve(std::max<std::size_t>(static_cast<std::size_t>(room), piece.size()));
      reserved_ = true;
    }
    if (pending_.size() + piece.size() > pending_.capacity() && !flush()) return false;
    if (piece.size() >= pending_.capacity()) {
      error_ = file_.write(piece);
      if (error_) keepable_ = false;
      return !error_;
    }
    pending_.append(piece);
    return true;
  }

  bool flush() {
    if (pending_.empty()) return true;
    // A disk that cannot take them keeps nothing: the partial would not hold what it says.
    error_ = file_.write(pending_);
    pending_.clear();
    if (error_) keepable_ = false;
    return !error_;
  }

  const std::string& folders_root_;
  std::string target_;
  std::optional<std::uint32_t> expected_crc_;
  std::optional<std::uint64_t> expected_size_;
  std::optional<Digest> expected_digest_;
  PartialClaim claim_;  // before the files: let go of only once they are closed
  AtomicFile file_;  // removed with the sink unless committed or kept
  AtomicFile record_;  // the partial's record, when there is a partial
  bool partial_ = false;
  std::optional<PartialRecord> kept_record_;  // what open() found, for this file
  std::string validator_;  // of the copy the partial's bytes come from
  std::uint64_t kept_ = 0;  // bytes the partial held before this transfer
  std::uint64_t kept_after_ = 0;  // and after it failed
  bool keepable_ = true;  // nothing refused the bytes written so far
  std::string pending_;  // received, not yet written
  bool reserved_ = false;  // pending_ has its room
  std::uint32_t crc_ = 0;
  std::uint64_t received_ = 0;
  std::atomic<std::int64_t>* progress_;
  Error error_;
};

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

// Sends the fetch and waits for its end without a thread; goes on on `steps`. (The
// validators come by pointer: GCC 12 mishandles a default argument of a class type in a
// co_await's operand, which freed its strings twice.)
auto transfer(HttpClient& client, Executor& steps, const std::string& wire, BodySink& sink, std::stop_token cancel,
              const Validators* ask = nullptr) {
  return on_callback<FetchResult>(steps, [&client, &wire, &sink, cancel = std::move(cancel),
                                          if_changed = ask ? *ask : Validators()](auto resume) mutable {
    client.fetch_async(wire, sink, std::move(resume), std::move(cancel), std::nullopt, std::move(if_changed));
  });
}

// Hands a body to its reader and what the reader takes of it to a new kept copy.
class KeepingSink : public BodySink {
 public:
  KeepingSink(BodySink& reader, KeptCopy& kept) : reader_(reader), kept_(kept) {}
  bool begin(const ResponseHead& head) override {
    kept_.begin({head.etag, head.last_modified}, head.date);
    return taken(reader_.begin(head));
  }
  bool write(const char* data, std::size_t size) override {
    if (!taken(reader_.write(data, size))) return false;
    kept_.add({data, size});
    return true;
  }

 private:
  bool taken(bool ok) {
    if (!ok) kept_.abandon();
    return ok;
  }
  BodySink& reader_;
  KeptCopy& kept_;
};

// The transfer of an object with a kept copy: asked with the copy's validators, a server
// that answers 304 has the copy read in its place, as if the body had come.
Task<FetchResult> transfer_kept(HttpClient& client, Executor& steps, const std::string& url, const std::string& wire,
                                BodySink& sink, std::stop_token cancel, KeptCopy& kept) {
  const Validators held = kept.validators_for(url);
  const bool asked = !held.empty();
  KeepingSink keeping(sink, kept);
  FetchResult r = co_await transfer(client, steps, wire, keeping, cancel, asked ? &held : nullptr);
  if (asked && !r.error && r.status == 304) {
    co_await resume_on(kept.readers());
    const bool replayed = kept.replay(sink, r);
    co_await resume_on(steps);
    if (replayed) co_return r;
    // Not the copy that was asked about any more, or not whole: a 304 says nothing of the
    // body then, which is asked for again without validators.
    LogInfo("Kept copy of " + url + " unreadable, fetching it again");
    r = co_await transfer(client, steps, wire, keeping, std::move(cancel));
  }
  kept.ended(r);
  co_return r;
}

// A file's transfer, waited for without a thread; goes on on `steps`.
auto file_transfer(HttpClient& client, Executor& steps, const std::string& wire, BodySink& sink,
                   std::stop_token cancel, std::optional<RangeRequest> range) {
  return on_callback<FetchResult>(steps, [&client, &wire, &sink, cancel = std::move(cancel),
                                          range = std::move(range)](auto resume) mutable {
    fetch_in_turn(client, wire, sink, std::move(resume), std::move(cancel), std::move(range));
  });
}

// A small object held whole, refused past its cap as it streams in.
class CappedSink : public BodySink {
 public:
  CappedSink(std::string& out, std::size_t cap) : out_(out), cap_(cap) {}
  bool write(const char* data, std::size_t size) override {
    if (out_.size() + size > cap_) return false;
    out_.append(data, size);
    return true;
  }

 private:
  std::string& out_;
  std::size_t cap_;
};

}  // namespace

void fetch_in_turn(HttpClient& client, const std::string& wire, BodySink& sink, FetchDone done,
                   std::stop_token cancel, std::optional<RangeRequest> range) {
  client.sem_downloads().transfer_turn([&client, &wire, &sink, cancel = std::move(cancel), range = std::move(range),
                                        done = std::move(done)]() mutable {
    client.DlStarted();
    client.fetch_async(
        wire, sink,
        [&client, done = std::move(done)](const FetchResult& r) mutable {
          client.DlFinished();
          client.sem_downloads().transfer_ended();
          done(r);
        },
        std::move(cancel), std::move(range));
  });
}

Task<Error> fetch_object(HttpClient& client, Executor& steps, const std::string& url, std::size_t max_bytes,
                         std::string& out, bool& found, std::stop_token cancel) {
  DownloadCount counted(client);
  LogDebug("DownloadObject", url);
  out.clear();
  found = false;
  std::string wire;
  if (Error e = wire_url(url, wire)) co_return e;
  CappedSink sink(out, max_bytes);
  const FetchResult r = co_await transfer(client, steps, wire, sink, std::move(cancel));
  // Not there is an answer of its own, which the caller tells about if it wants to.
  if (r.status == 404) co_return Error();
  if (Error e = fetch_outcome(url, r)) co_return e;
  if (r.sink_stopped) co_return Error(url + " is larger than " + std::to_string(max_bytes) + " bytes");
  found = true;
  co_return Error();
}

Task<Error> fetch_lines(HttpClient& client, Executor& steps, const std::string& url, Lines& out,
                        std::stop_token cancel, bool* long_line, KeptCopy* kept) {
  DownloadCount counted(client);
  LogDebug("DownloadStrings", url);
  out.clear();
  std::string wire;
  if (Error e = wire_url(url, wire)) co_return e;
  LinesSink sink;
  FetchResult r;
  if (kept)
    r = co_await transfer_kept(client, steps, url, wire, sink, std::move(cancel), *kept);
  else
    r = co_await transfer(client, steps, wire, sink, std::move(cancel));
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
                         std::stop_token cancel, KeptCopy* kept) {
  DownloadCount counted(client);
  LogDebug("DownloadPieces", url);
  std::string wire;
  if (Error e = wire_url(url, wire)) co_return e;
  PiecesSink sink(pieces);
  FetchResult r;
  if (kept)
    r = co_await transfer_kept(client, steps, url, wire, sink, std::move(cancel), *kept);
  else
    r = co_await transfer(client, steps, wire, sink, std::move(cancel));
  if (Error e = fetch_outcome(url, r)) co_return e;
  co_return r.sink_stopped ? sink.error() : Error();
}

Task<Error> fetch_file(HttpClient& client, Executor& steps, const std::string& folders_root, const std::string& filePath,
                       const std::string& url, const FileFetch& what, std::stop_token cancel) {
  LogDebug("DownloadToFile", url, filePath);
  std::string wire;
  if (Error e = wire_url(url, wire)) co_return e;
  FileSink sink(folders_root, filePath, what);
  if (!sink.open()) co_return sink.error();
  // Reading gigabytes back is the readers' work, never a step's.
  Executor& readers = what.readers ? *what.readers : steps;
  std::optional<RangeRequest> range;
  if (sink.has_kept()) {
    co_await resume_on(readers);
    range = sink.seed();
    co_await resume_on(steps);
  }
  const bool range_asked = range.has_value();
  const FetchResult r = co_await file_transfer(client, steps, wire, sink, std::move(cancel), std::move(range));
  // In place, or an error with the temporary gone (or the partial kept).
  Error e = fetch_outcome(url, r, range_asked);
  const bool answer_refused = !r.sink_stopped && status_refused(r, range_asked);
  if (!e && r.sink_stopped) e = sink.error();
  if (!e) e = sink.complete();
  if (!e && sink.is_signed()) {
    co_await resume_on(readers);
    e = sink.check_digest();
    co_await resume_on(steps);
  }
  if (!e) e = sink.place();
  if (e) sink.failed(answer_refused);
  if (what.kept) *what.kept = sink.kept_bytes();
  co_return e;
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
  FileFetch what;
  what.crc = expected_crc;
  what.size = expected_size;
  RunLoop loop;
  return sync_wait(fetch_file(client, loop, folders_root, filePath, url, what, std::move(cancel)), &loop);
}
