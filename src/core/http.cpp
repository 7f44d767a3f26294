#include "core/http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "core/activity.h"
#include "core/checksum.h"
#include "core/http_client.h"
#include "core/paths.h"
#include "core/session_log.h"
#include "core/sync.h"

namespace {

// Counts the fetch as a running download for exactly as long as it lasts.
struct DownloadCount {
  DownloadCount() { DlStarted(); }
  ~DownloadCount() { DlFinished(); }
  DownloadCount(const DownloadCount&) = delete;
  DownloadCount& operator=(const DownloadCount&) = delete;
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
  // An error page is never taken for the object asked for.
  if (r.status != 0 && (r.status < 200 || r.status > 299)) {
    Error e("HTTP status " + std::to_string(r.status));
    LogInfo("http.Get", url, e);
    return e;
  }
  if (r.error && !r.body_started) LogInfo("http.Get", url, r.error);
  return r.error;
}

class LinesSink : public BodySink {
 public:
  // An over-long line ends the list there, as in a file; the rest is not fetched.
  bool write(const char* data, std::size_t size) override { return splitter.feed({data, size}); }
  LineSplitter splitter;
};

// Streams a body into a temporary file beside the target, which replaces the target only
// once the body is complete (and matches its checksum): a broken transfer leaves the
// previous file whole.
class FileSink : public BodySink {
 public:
  FileSink(std::string target, std::optional<std::uint32_t> expected_crc)
      : target_(std::move(target)), expected_crc_(expected_crc) {}
  ~FileSink() override { discard(); }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  bool write(const char* data, std::size_t size) override {
    if (fd_ < 0 && !open()) return false;
    crc_ = crc32_update(crc_, data, size);
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = Error::system(errno, "write", target_);
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // After a complete transfer: puts the file in place.
  Error commit() {
    if (fd_ < 0 && !open()) return error_;  // an empty body writes nothing on the way
    if (expected_crc_ && *expected_crc_ != crc_)
      return Error("CRC-32 mismatch: expected " + std::to_string(*expected_crc_) + ", got " + std::to_string(crc_));
    if (::close(std::exchange(fd_, -1)) != 0) return Error::system(errno, "close", target_);
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
      Error e = Error::system(errno, "rename", target_);
      LogInfo("os.Create", target_, e);
      return e;
    }
    tmp_.clear();
    return {};
  }

  // Why the sink stopped the transfer.
  const Error& error() const { return error_; }

 private:
  bool open() {
    const std::string folder = parent_path(target_);
    if (!IsFileExist(folder)) {
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);  // 0777 less the umask
      if (ec) {
        error_ = Error::system(ec.value(), "mkdir", folder);
        LogInfo("os.MkdirAll", folder, error_);
        return false;
      }
    }
    // Beside the target so that the rename stays on one file system; a name left by a
    // crashed run is skipped, never reused.
    static std::atomic<unsigned> counter{0};
    const std::size_t cut = target_.find_last_of(native_path_style == PathStyle::Windows ? "/\\" : "/") + 1;
    const std::string stem = target_.substr(0, cut) + "." + target_.substr(cut, 200) + ".part" +
                             std::to_string(::getpid()) + "-";
    for (int attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
      tmp_ = stem + std::to_string(counter.fetch_add(1));
      fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
      tmp_.clear();
      error_ = Error::system(errno, "open", target_);
      LogInfo("os.Create", target_, error_);
      return false;
    }
    // A replaced file keeps its permission bits: an add-on's scripts stay executable.
    struct stat old {};
    if (::stat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd_, old.st_mode & 07777);
    return true;
  }

  void discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    tmp_.clear();
  }

  std::string target_;
  std::optional<std::uint32_t> expected_crc_;
  std::string tmp_;
  int fd_ = -1;
  std::uint32_t crc_ = 0;
  Error error_;
};

// One file download from its request to its outcome, kept alive by its transfer.
struct FileDownload {
  FileDownload(const std::string& url, const std::string& target, std::optional<std::uint32_t> expected_crc)
      : url(url), sink(target, expected_crc) {}

  Error outcome(const FetchResult& r) {
    if (Error e = fetch_outcome(url, r)) return e;
    if (r.sink_stopped) return sink.error();
    return sink.commit();
  }

  DownloadCount counted;
  std::string url;
  FileSink sink;
};

}  // namespace

Error DownloadStrings(const std::string& url, Lines& out) {
  DownloadCount counted;
  LogDebug("DownloadStrings", url);
  out.clear();
  std::string wire;
  if (Error e = wire_url(url, wire)) return e;
  LinesSink sink;
  if (Error e = fetch_outcome(url, http_fetch(wire, sink))) return e;
  out = sink.splitter.finish();
  return {};
}

void DownloadToFileAsync(const std::string& filePath, const std::string& url, std::optional<std::uint32_t> expected_crc,
                         DownloadDone done) {
  auto d = std::make_shared<FileDownload>(url, filePath, expected_crc);
  LogDebug("DownloadToFile", url, filePath);
  std::string wire;
  if (Error e = wire_url(url, wire)) {
    d.reset();
    return done(std::move(e));
  }
  BodySink& sink = d->sink;
  http_fetch_async(wire, sink, [d = std::move(d), done = std::move(done)](const FetchResult& r) mutable {
    Error e = d->outcome(r);
    // The temporary file is gone and the fetch counted out before the caller hears.
    d.reset();
    done(std::move(e));
  });
}

Error DownloadToFile(const std::string& filePath, const std::string& url, std::optional<std::uint32_t> expected_crc) {
  Handoff<Error> outcome;
  DownloadToFileAsync(filePath, url, expected_crc, [&outcome](Error e) { outcome.set(std::move(e)); });
  return outcome.wait();
}
