/*
 * Formats the session's log lines and appends them to one file, whose descriptor all threads share
 * under a mutex. A line is built by format_log_line before the lock is taken, then written by
 * emit. Until open_session_log has succeeded, lines are dropped silently.
 */
#include "core/session_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <mutex>
#include <vector>

#include "core/preferences.h"

namespace {

std::mutex log_mutex;
int log_fd = -1;

// Keeps what follows the last slash of either kind: "src/core/a.cpp" and 12 give "a.cpp:12".
std::string short_location(const char* file, int line) {
  std::string_view f(file);
  const std::size_t slash = f.find_last_of("/\\");
  if (slash != std::string_view::npos) f.remove_prefix(slash + 1);
  return std::string(f) + ":" + std::to_string(line);
}

// The whole line goes out in one write, under the lock, so lines of different threads never mix.
void emit(std::string_view prefix, const std::string& location, const std::string& message) {
  const std::string line = format_log_line(prefix, location, message);
  std::lock_guard guard(log_mutex);
  if (log_fd < 0) return;
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(log_fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk must not stop the program: the line is lost
    // A write may take only part of the line; the loop goes on with the rest.
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

Error open_session_log(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, 0666);
  if (fd < 0) return Error::system(errno, "open", path);
  std::lock_guard guard(log_mutex);
  // The earlier log is closed only once the new one is open, so a failed open leaves it in use.
  if (log_fd >= 0) ::close(log_fd);
  log_fd = fd;
  return {};
}

std::string local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

bool log_verbose() { return conf.Verbose.load(std::memory_order_relaxed); }

std::string format_log_line(std::string_view prefix, std::string_view location, std::string_view message) {
  std::string line;
  // The 24 covers what is added to the three parts: 19 characters of timestamp, one space, two for
  // ": " and one line end make 23.
  line.reserve(prefix.size() + location.size() + message.size() + 24);
  line += prefix;
  line += local_timestamp();
  line += ' ';
  line += location;
  line += ": ";
  line += message;
  line += '\n';
  return line;
}

// Gives the shortest text that reads back as the same float, so 16 becomes "16" and not
// "16.000000". to_chars writes no terminating zero, hence the string ends at `end`.
std::string log_text(float f) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, end);
}

std::string log_text(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, end);
}

// Sorted by key, so that equal maps give equal text: b=2 and a=1 give "map[a:1 b:2]". Only
// pointers are sorted; the entries stay in the map.
std::string log_text(const ConfigMap& m) {
  std::vector<const ConfigMap::value_type*> entries;
  for (const auto& kv : m) entries.push_back(&kv);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out = "map[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ' ';
    out += entries[i]->first;
    out += ':';
    out += entries[i]->second;
  }
  out += ']';
  return out;
}

void write_info_line(const std::string& message) { emit("INFO : ", short_location(__FILE__, __LINE__), message); }

void write_debug_line(const std::string& message) { emit("DEBUG: ", short_location(__FILE__, __LINE__), message); }
