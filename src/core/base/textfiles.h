#pragma once
// Line-oriented text files: reading lines, the "key|value" syntax, writing a
// configuration file, and the small helpers around maps and flags.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/maps.h"

// Longest line accepted, its line feed included. Reading stops silently at a longer one.
inline constexpr std::size_t max_line_bytes = 65536;

// Splits a byte stream into lines as it arrives: "\n" ends a line, one "\r" before it is
// dropped, a final line without "\n" counts when not empty (a final "\r" is dropped too).
// Shared by file reading and by list downloads so both follow the same rules.
class LineSplitter {
 public:
  using OnLine = std::function<void(std::string_view)>;
  // Keeps the lines for finish() to return.
  LineSplitter() = default;
  // Hands each line to `on_line` as soon as it is complete and keeps none: a long list
  // then costs only what its reader keeps of it.
  explicit LineSplitter(OnLine on_line) : on_line_(std::move(on_line)) {}

  // Returns false once an over-long line has been met; everything after it is ignored.
  bool feed(std::string_view chunk);
  // Ends the stream and returns the lines kept.
  Lines finish();

 private:
  void take(std::string_view line);
  bool stop();

  OnLine on_line_;
  Lines lines_;
  std::string partial_;
  bool stopped_ = false;
};

// The most a local configuration file may hold: the add-on's configuration, beta
// configuration and ignore list, and the preferences. Each is a few lines; anything larger
// is not one of them and would only cost memory.
inline constexpr std::uint64_t max_local_file_bytes = 1 << 20;
// No bound, for files that are as large as their owner's work needs (a developer's lists,
// read by the publishing tool).
inline constexpr std::uint64_t any_file_size = UINT64_MAX;

// Reads a regular file of at most `max_bytes` as lines; see read_chunks for the refusals.
Error ReadLines(const std::string& name, Lines& out, std::uint64_t max_bytes);
// Reads a local configuration file: "key|value" lines, at most max_local_file_bytes.
Error ReadConfig(const std::string& name, ConfigMap& out);
// Writes "key|value\n" lines, replacing the file atomically: a crash or a full disk
// mid-write leaves the previous file whole. The old file's permission bits are kept.
Error WriteConfig(const std::string& name, const ConfigMap& m);
void LinesToMapStringString(const Lines& lines, ConfigMap& out);
void LinesToMapStringInt(const Lines& lines, NumberMap& out);
// One "key|value" line with exactly two pieces and a decimal value within 64 bits (an
// optional sign, nothing else): its key and value. Any other line is no entry.
bool ParseNumberLine(std::string_view line, std::string_view& key, std::int64_t& value);
bool IsFileExist(const std::string& path);
void MapDefault(ConfigMap& m, const std::string& key, const std::string& value);
bool HasKey(const ConfigMap& m, const std::string& key);
bool StringToBool(std::string_view s);
std::string BoolToString(bool b);

template <class T>
T Clamp(T min, T value, T max) {
  if (value < min) return min;
  if (value > max) return max;
  return value;
}
