#pragma once
// The session log: "INFO : " and "DEBUG: " lines with date, time and source location,
// values separated by single spaces. Safe to call from every thread.
#include <atomic>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <mutex>

#include "base/error.h"
#include "base/files.h"
#include "base/maps.h"

// The log file of a session. Its owner installs it; LogInfo and LogDebug write to the one
// installed, from any thread, and write nothing while none is.
class SessionLog {
 public:
  SessionLog() = default;
  // Uninstalls itself first, so no thread writes to a log that is gone.
  ~SessionLog();
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  // Opens (creates, truncates) the log file. On failure the program prints its
  // standard-error line and exits with code 1; that decision belongs to the caller.
  Error open(const std::string& path);
  // Makes this the log that LogInfo and LogDebug write to.
  void install();
  void uninstall();

  // Whether LogDebug writes; the owner sets it from the user's choice.
  void set_verbose(bool on) { verbose_.store(on, std::memory_order_relaxed); }
  bool verbose() const { return verbose_.load(std::memory_order_relaxed); }

  // Writes one whole line, so that lines of different threads never mix.
  void write(const std::string& line);

 private:
  std::mutex m_;
  FileHandle fd_ = no_file;
  std::atomic<bool> verbose_{false};
};

// Local date and time as the log lines write them: "2026/12/15 03:04:05".
std::string local_timestamp();

// Whether LogDebug writes: the installed log's verbose flag, read at every call.
bool log_verbose();

// Default text forms of logged values.
inline std::string log_text(std::string_view s) { return std::string(s); }
inline std::string log_text(const char* s) { return s; }
inline std::string log_text(const std::string& s) { return s; }
inline std::string log_text(bool b) { return b ? "true" : "false"; }
std::string log_text(float f);   // shortest form that reads back: 16, 17.5
std::string log_text(double d);
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string log_text(T v) {
  return std::to_string(v);
}
inline std::string log_text(const Error& e) { return e.text(); }
// "map[k1:v1 k2:v2]" with keys in ascending byte order.
std::string log_text(const ConfigMap& m);

template <class... Ts>
std::string log_message(const Ts&... values) {
  std::string out;
  bool first = true;
  ((out += first ? "" : " ", out += log_text(values), first = false), ...);
  return out;
}

void write_info_line(const std::string& message);
void write_debug_line(const std::string& message);

// The text as a log line writes it: every control byte but the tab shown as "\xNN", so that a value
// from outside can neither break the line nor drive the terminal that shows it.
std::string printable_text(std::string_view text);

// For tests and diagnostics: the line formats without the file.
std::string format_log_line(std::string_view prefix, std::string_view location, std::string_view message);

template <class... Ts>
void LogInfo(const Ts&... values) {
  write_info_line(log_message(values...));
}

template <class... Ts>
void LogDebug(const Ts&... values) {
  if (log_verbose()) write_debug_line(log_message(values...));
}
