/*
 * Turns text files into lines and `key|value` maps, and writes such maps back. LineSplitter cuts
 * chunks of bytes into lines under a length limit, and ReadLines feeds it from a file; ReadConfig
 * and the two LinesToMap functions then cut lines at the bars. WriteConfig goes the other way and
 * hands the finished text to replace_file, which writes a temporary file and renames it over the
 * target. A splitter takes feed() calls until one returns false or the input ends, then one
 * finish().
 */
#include "core/textfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <vector>

#include "core/paths.h"
#include "core/session_log.h"

// A line may span chunks, so partial_ keeps its beginning: "ab\ncd" and then "e\n" give "ab" and
// "cde". After a line that is too long this returns false and ignores further chunks, but the
// lines completed before it stay.
bool LineSplitter::feed(std::string_view chunk) {
  if (stopped_) return false;
  while (!chunk.empty()) {
    const std::size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(chunk);
      // Even a line feed arriving next would make this line too long.
      if (partial_.size() >= max_line_bytes) {
        stopped_ = true;
        partial_.clear();
        return false;
      }
      return true;
    }
    // The line feed counts towards the limit: were it 10, nine bytes and a line feed would pass,
    // ten and a line feed would not.
    if (partial_.size() + nl + 1 > max_line_bytes) {
      stopped_ = true;
      partial_.clear();
      return false;
    }
    partial_.append(chunk.substr(0, nl));
    // Done on the joined line, since "\r" may end one chunk and "\n" start the next.
    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    lines_.push_back(std::move(partial_));
    partial_.clear();
    chunk.remove_prefix(nl + 1);
  }
  return true;
}

// A last line without a line feed still counts, while text that ends in one adds no empty line.
// The splitter is spent afterwards.
Lines LineSplitter::finish() {
  if (!stopped_ && !partial_.empty()) {
    if (partial_.back() == '\r') partial_.pop_back();
    lines_.push_back(std::move(partial_));
  }
  partial_.clear();
  stopped_ = true;
  return std::move(lines_);
}

Error ReadLines(const std::string& name, Lines& out) {
  out.clear();
  const std::string path = clean_path(name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::system(errno, "open", path);
  LineSplitter splitter;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal interrupted the read before it got any data; that is not the end of the file.
    if (n < 0 && errno == EINTR) continue;
    // A read error part-way ends the file like its end would: the lines so far count.
    if (n <= 0) break;
    if (!splitter.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
  }
  ::close(fd);
  out = splitter.finish();
  return {};
}

namespace {

// Empty pieces are kept: "a||b" gives "a", "" and "b", and an empty line gives one empty piece.
// The pieces point into `line` and must not outlive it.
std::vector<std::string_view> split_bars(std::string_view line) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = line.find('|', start);
    if (bar == std::string_view::npos) {
      pieces.push_back(line.substr(start));
      return pieces;
    }
    pieces.push_back(line.substr(start, bar - start));
    start = bar + 1;
  }
}

// Optional sign, then one or more decimal digits, nothing else, within 64 bits.
bool parse_int64(std::string_view s, std::int64_t& v) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;  // "+-1" is not a number
  }
  const char* end = s.data() + s.size();
  // from_chars accepts a minus but no plus, hence the step above. The test on ptr refuses "12x",
  // and a number beyond 64 bits sets ec.
  auto [ptr, ec] = std::from_chars(s.data(), end, v, 10);
  return ec == std::errc() && ptr == end;
}

}  // namespace

Error ReadConfig(const std::string& name, ConfigMap& out) {
  out = ConfigMap();
  const std::string path = clean_path(name);
  LogDebug("Read from", path);
  Lines lines;
  if (Error e = ReadLines(path, lines)) return e;
  for (const std::string& line : lines) {
    auto pieces = split_bars(line);
    // Pieces after the second are ignored here, so "a|b|c" stores "b" under "a";
    // LinesToMapStringString skips such a line. A repeated key keeps its last value.
    if (pieces.size() >= 2) out[std::string(pieces[0])] = std::string(pieces[1]);
  }
  return {};
}

void LinesToMapStringString(const Lines& lines, ConfigMap& out) {
  out = ConfigMap();
  for (const std::string& line : lines) {
    auto pieces = split_bars(line);
    if (pieces.size() == 2) out[std::string(pieces[0])] = std::string(pieces[1]);
  }
}

void LinesToMapStringInt(const Lines& lines, NumberMap& out) {
  out = NumberMap();
  for (const std::string& line : lines) {
    auto pieces = split_bars(line);
    std::int64_t v = 0;
    if (pieces.size() == 2 && parse_int64(pieces[1], v)) out[std::string(pieces[0])] = v;
  }
}

Error WriteConfig(const std::string& name, const ConfigMap& m) {
  const std::string path = clean_path(name);
  LogDebug("Save to", path);
  // Sorted, so that a rewritten file differs from the old one only where values changed.
  std::vector<const ConfigMap::value_type*> entries;
  entries.reserve(m.size());
  for (const auto& kv : m) entries.push_back(&kv);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string bytes;
  for (const auto* kv : entries) {
    bytes += kv->first;
    bytes += '|';
    bytes += kv->second;
    bytes += '\n';
  }
  return replace_file(path, bytes);
}

Error replace_file(const std::string& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int fd = -1;
  // A name left behind by a crashed run is skipped, never reused.
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    // The process id keeps two running programs apart, the counter two threads or attempts. The
    // file lies beside the target because rename() cannot cross file systems.
    tmp = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    // 0666 on creation lets the file-creation mask apply, as for any new file.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Error::system(errno, "open", path);
  auto fail = [&](int err, const char* op) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error::system(err, op, path);
  };
  struct stat old {};
  // The new file takes over the old one's permission bits; without an old file, stat() fails and
  // the creation mode stays.
  if (::stat(path.c_str(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0) return fail(errno, "chmod");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write");
    }
    // write() may take fewer bytes than asked, so the loop goes on from there.
    done += static_cast<std::size_t>(n);
  }
  // On disk before it replaces the old file, so a crash leaves one or the other whole.
  if (::fsync(fd) != 0) return fail(errno, "write");
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Error::system(errno, "close", path);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Kept before unlink() can overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return Error::system(err, "rename", path);
  }
  return {};
}

// Any failure but "no such entry" counts as existing, for example a folder that may not be
// searched.
bool IsFileExist(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

// A value already present stays, even an empty one.
void MapDefault(ConfigMap& m, const std::string& key, const std::string& value) { m.try_emplace(key, value); }

bool HasKey(const ConfigMap& m, const std::string& key) { return m.contains(key); }

bool StringToBool(std::string_view s) { return s == "true"; }

std::string BoolToString(bool b) { return b ? "true" : "false"; }
