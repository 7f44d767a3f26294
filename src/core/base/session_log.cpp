#include "base/session_log.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <mutex>
#include <vector>


namespace {

// The installed log. The one piece of process-wide state below the session: every thread
// logs through free functions, and the session that owns the log installs it.
std::mutex installed_mutex;
SessionLog* installed = nullptr;

std::string short_location(const char* file, int line) {
  std::string_view f(file);
  const std::size_t slash = f.find_last_of("/\\");
  if (slash != std::string_view::npos) f.remove_prefix(slash + 1);
  return std::string(f) + ":" + std::to_string(line);
}

void emit(std::string_view prefix, const std::string& location, const std::string& message) {
  const std::string line = format_log_line(prefix, location, message);
  std::lock_guard guard(installed_mutex);
  if (installed) installed->write(line);
}

}  // namespace

SessionLog::~SessionLog() {
  uninstall();
  close_file(fd_);
}

Error SessionLog::open(const std::string& path) {
  FileHandle fd;
  if (Error e = open_for_appending(path, fd)) return e;
  std::lock_guard guard(m_);
  close_file(fd_);
  fd_ = fd;
  return {};
}

void SessionLog::install() {
  std::lock_guard guard(installed_mutex);
  installed = this;
}

void SessionLog::uninstall() {
  std::lock_guard guard(installed_mutex);
  if (installed == this) installed = nullptr;
}

void SessionLog::write(const std::string& line) {
  std::lock_guard guard(m_);
  // A full disk must not stop the program: the line is lost.
  if (fd_ != no_file) write_all(fd_, line, {});
}

std::string local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

bool log_verbose() {
  std::lock_guard guard(installed_mutex);
  return installed && installed->verbose();
}

namespace {

// A message is written on one line, whatever it holds: a name or a text from a server
// with a line break, a carriage return or a terminal escape in it must neither forge a
// line of its own nor rewrite the terminal that shows the log. A tab does neither, and
// some messages hold one.
void append_printable(std::string& line, std::string_view message) {
  static constexpr char hex[] = "0123456789abcdef";
  for (const char ch : message) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 0x20 && c != 0x7f) || c == '\t') {
      line += ch;
      continue;
    }
    line += "\\x";
    line += hex[c >> 4];
    line += hex[c & 0xf];
  }
}

}  // namespace

std::string printable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_printable(out, text);
  return out;
}

std::string format_log_line(std::string_view prefix, std::string_view location, std::string_view message) {
  std::string line;
  line.reserve(prefix.size() + location.size() + message.size() + 24);
  line += prefix;
  line += local_timestamp();
  line += ' ';
  line += location;
  line += ": ";
  append_printable(line, message);
  line += '\n';
  return line;
}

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
