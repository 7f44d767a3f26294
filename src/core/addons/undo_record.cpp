#include "addons/undo_record.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "base/files.h"
#include "base/paths.h"
#include "base/textfiles.h"
#include "base/utc_time.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* record_name = "record";
constexpr const char* journal_name = "journal";
// A record of a 20,000-file update holds a line per file: well below this.
constexpr std::uint64_t max_record_bytes = std::uint64_t{64} << 20;

constexpr std::string_view kind_words[] = {"replaced", "added", "deleted"};

// "word rest": the first word and what follows its space.
std::pair<std::string_view, std::string_view> split_word(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return {line, {}};
  return {line.substr(0, space), line.substr(space + 1)};
}

bool parse_number(std::string_view text, std::int64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// A change line: "<kind> <size> <key>"; false for any other line.
bool parse_change(std::string_view word, std::string_view rest, UndoChange& c) {
  const auto kind = std::find(std::begin(kind_words), std::end(kind_words), word);
  if (kind == std::end(kind_words)) return false;
  const auto [size, key] = split_word(rest);
  if (key.empty() || !parse_number(size, c.size)) return false;
  c.kind = static_cast<UndoChange::Kind>(kind - std::begin(kind_words));
  c.key = std::string(key);
  return true;
}

// Adds the lines of a record or of its journal; a key already seen keeps its first line,
// which tells what the update found before it touched the file.
void take_lines(const Lines& lines, UndoRecord& r, std::unordered_set<std::string>& keys) {
  for (const std::string& line : lines) {
    const auto [word, rest] = split_word(line);
    UndoChange c;
    if (parse_change(word, rest, c)) {
      if (keys.insert(c.key).second) r.changes.push_back(std::move(c));
    } else if (word == "time") {
      parse_number(rest, r.time);
    } else if (word == "from") {
      r.from = std::string(rest);
    } else if (word == "to") {
      r.to = std::string(rest);
    } else if (word == "fetched") {
      parse_number(rest, r.fetched);
    } else if (word == "changed") {
      parse_number(rest, r.changed);
    } else if (word == "ended") {
      r.ended = true;
    } else if (word == "dropped") {
      r.dropped = true;
    } else if (word == "undoing") {
      r.undoing = true;
    } else if (word == "undone") {
      r.undone = true;
    }
  }
}

bool is_plain_folder_entry(const fs::path& p) {
  std::error_code ec;
  // A link is never followed: what it leads to is not the add-on's.
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

}  // namespace

std::int64_t UndoRecord::kept_bytes() const {
  if (dropped || undone) return 0;
  std::int64_t sum = 0;
  for (const UndoChange& c : changes)
    if (c.kind != UndoChange::Added) sum += c.size;
  return sum;
}

std::string kept_path(const std::string& record_folder, const std::string& key) {
  return join_path(join_path(record_folder, "files"), key);
}

std::string superseded_path(const std::string& record_folder, const std::string& key) {
  return join_path(join_path(record_folder, "undone"), key);
}

std::string journal_path(const std::string& record_folder) { return join_path(record_folder, journal_name); }

std::string journal_line(const UndoChange& c) {
  return std::string(kind_words[c.kind]) + " " + std::to_string(c.size) + " " + c.key + "\n";
}

bool load_undo_record(const std::string& folder, UndoRecord& out) {
  Lines record, journal;
  if (ReadLines(join_path(folder, record_name), record, max_record_bytes)) return false;
  out = {};
  out.folder = folder;
  std::unordered_set<std::string> keys;
  take_lines(record, out, keys);
  // What an update cut short had done since the record was last written whole.
  if (!ReadLines(journal_path(folder), journal, max_record_bytes)) take_lines(journal, out, keys);
  out.changed = std::max<std::int64_t>(out.changed, static_cast<std::int64_t>(out.changes.size()));
  return true;
}

std::vector<UndoRecord> load_undo_records(const std::string& base_path) {
  std::vector<UndoRecord> records;
  const fs::path root = fs_path(join_path(base_path, undo_folder_name));
  if (!is_plain_folder_entry(root)) return records;
  std::error_code ec;
  std::vector<std::string> folders;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (is_plain_folder_entry(it->path())) folders.push_back(utf8_path(it->path()));
  std::sort(folders.begin(), folders.end());
  for (const std::string& folder : folders) {
    UndoRecord r;
    if (load_undo_record(folder, r)) records.push_back(std::move(r));
  }
  return records;
}

Error write_undo_record(const UndoRecord& r) {
  const std::int64_t changed = std::max<std::int64_t>(r.changed, static_cast<std::int64_t>(r.changes.size()));
  std::string text = "time " + std::to_string(r.time) + "\nfrom " + r.from + "\nto " + r.to + "\nfetched " +
                     std::to_string(r.fetched) + "\nchanged " + std::to_string(changed) + "\n";
  if (r.ended) text += "ended\n";
  if (r.dropped) text += "dropped\n";
  if (r.undoing) text += "undoing\n";
  if (r.undone) text += "undone\n";
  // The history needs only the count of a record whose files are gone.
  if (!r.dropped)
    for (const UndoChange& c : r.changes) text += journal_line(c);
  if (Error e = replace_file(join_path(r.folder, record_name), text)) return e;
  // Everything the journal held is in the record now.
  std::error_code ec;
  fs::remove(fs_path(journal_path(r.folder)), ec);
  return {};
}

std::string new_undo_folder(const std::string& base_path, std::int64_t time) {
  // "20270115T053000Z": the time without the marks a folder name on Windows may not hold.
  std::string name = utc_time_text(time);
  std::erase_if(name, [](char c) { return c == '-' || c == ':'; });
  const std::string root = join_path(base_path, undo_folder_name);
  std::string folder = join_path(root, name);
  // Two updates within one second: the second one's name gets a number.
  for (int n = 2; path_exists(folder); ++n) folder = join_path(root, name + "-" + std::to_string(n));
  return folder;
}

const UndoRecord* latest_update(const std::vector<UndoRecord>& records) {
  for (auto it = records.rbegin(); it != records.rend(); ++it)
    if (!it->undone) return &*it;
  return nullptr;
}

UndoSummary summarise(const std::vector<UndoRecord>& records) {
  UndoSummary s;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    s.updates.push_back({it->time, it->from, it->to, it->changed, it->fetched, it->ended, it->undone});
    s.bytes += it->kept_bytes();
  }
  const UndoRecord* latest = latest_update(records);
  s.can_undo = latest && latest->can_undo();
  return s;
}
