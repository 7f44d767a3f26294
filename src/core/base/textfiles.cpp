/*
 * Turns bytes into lines and lines into maps, and writes a map back as sorted lines. ReadLines
 * feeds a file's chunks to a LineSplitter, which carries an unfinished line over from one chunk to
 * the next; ReadConfig then splits the lines at their bars. The map readers start from an empty
 * map, pass over lines that do not fit, and let a later line replace an earlier one with the same
 * key.
 */
#include "base/textfiles.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/session_log.h"

bool LineSplitter::feed(std::string_view chunk) {
  if (stopped_) return false;
  while (!chunk.empty()) {
    const std::size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      // Even a line feed arriving next would make this line too long.
      if (partial_.size() + chunk.size() >= max_line_bytes) return stop();
      partial_.append(chunk);
      return true;
    }
    // The line feed counts: 65535 bytes and a line feed still pass, one byte more does not.
    if (partial_.size() + nl + 1 > max_line_bytes) return stop();
    // A line whole within the chunk is handed on without a copy.
    std::string_view line = chunk.substr(0, nl);
    // With "ab" held and "c\nd" arriving, partial_ becomes "abc" and is handed on, then "d" is
    // held. The view points into partial_, so that is cleared only after take().
    if (!partial_.empty()) {
      partial_.append(line);
      line = partial_;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    take(line);
    partial_.clear();
    chunk.remove_prefix(nl + 1);
  }
  return true;
}

// Drops the unfinished line so that finish() cannot return a piece of it; lines completed earlier
// remain.
bool LineSplitter::stop() {
  stopped_ = true;
  partial_.clear();
  return false;
}

Lines LineSplitter::finish() {
  if (!stopped_ && !partial_.empty()) {
    std::string_view line = partial_;
    if (line.back() == '\r') line.remove_suffix(1);
    take(line);
  }
  partial_.clear();
  stopped_ = true;
  return std::move(lines_);
}

// The callback gets a view into the chunk or partial_, so it must copy whatever it keeps beyond
// the call.
void LineSplitter::take(std::string_view line) {
  if (on_line_)
    on_line_(line);
  else
    lines_.emplace_back(line);
}

Error ReadLines(const std::string& name, Lines& out, std::uint64_t max_bytes) {
  out.clear();
  LineSplitter splitter;
  if (Error e = read_chunks(clean_path(name), max_bytes,
                            [&splitter](std::string_view chunk) { return splitter.feed(chunk); }))
    return e;
  // Reached only after a successful read; on an error out stays empty.
  out = splitter.finish();
  return {};
}

namespace {

// The pieces are views into line, one more than there are bars: "a||b" gives "a", "" and "b", and
// an empty line gives one empty piece.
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
  // from_chars accepts a minus sign but no plus, so the plus is removed by hand.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;  // "+-1" is not a number
  }
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, v, 10);
  // Stopping before the end refuses "12x"; ec refuses an empty text and a number beyond 64 bits.
  return ec == std::errc() && ptr == end;
}

}  // namespace

Error ReadConfig(const std::string& name, ConfigMap& out) {
  out = ConfigMap();
  const std::string path = clean_path(name);
  LogDebug("Read from", path);
  Lines lines;
  if (Error e = ReadLines(path, lines, max_local_file_bytes)) return e;
  for (const std::string& line : lines) {
    auto pieces = split_bars(line);
    // Pieces after the second are ignored here: "a|b|c" sets a to b, whereas
    // LinesToMapStringString leaves out such a line.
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
  std::string_view key;
  std::int64_t v = 0;
  for (const std::string& line : lines)
    if (ParseNumberLine(line, key, v)) out[std::string(key)] = v;
}

// key is a view into line and is set only on success; value may change even on failure, as "a|12x"
// leaves 12 in it.
bool ParseNumberLine(std::string_view line, std::string_view& key, std::int64_t& value) {
  const std::size_t bar = line.find('|');
  if (bar == std::string_view::npos || line.find('|', bar + 1) != std::string_view::npos) return false;
  if (!parse_int64(line.substr(bar + 1), value)) return false;
  key = line.substr(0, bar);
  return true;
}

Error WriteConfig(const std::string& name, const ConfigMap& m) {
  const std::string path = clean_path(name);
  LogDebug("Save to", path);
  // Sorted, so that a rewritten file differs from the old one only where values changed.
  std::vector<const ConfigMap::value_type*> entries;
  entries.reserve(m.size());
  // Pointers into m spare copying the strings.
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

bool IsFileExist(const std::string& path) { return path_exists(path); }

// A key already present keeps its value, even an empty one.
void MapDefault(ConfigMap& m, const std::string& key, const std::string& value) { m.try_emplace(key, value); }

bool HasKey(const ConfigMap& m, const std::string& key) { return m.contains(key); }

// Only the exact text counts: "True", "1" and "" are all false.
bool StringToBool(std::string_view s) { return s == "true"; }

std::string BoolToString(bool b) { return b ? "true" : "false"; }
