#pragma once
// What an update changed in an add-on, kept so that it can be undone and told in the
// add-on's history. Each update has a folder of its own below the add-on's hidden undo
// folder, ".quillmarten~undo/<when>/": its record, the journal the running update adds
// to file by file, and "files/", the old files themselves under their keys.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"

// Records kept for the history, the newest; their old files are kept for fewer.
inline constexpr std::size_t history_kept = 10;

struct UndoChange {
  enum Kind { Replaced, Added, Deleted };
  Kind kind = Replaced;
  std::string key;
  // The old file's size (0 for an added file).
  std::int64_t size = 0;
};

struct UndoRecord {
  std::string folder;  // its folder's full path
  std::int64_t time = 0;  // when the update began, seconds since 1970
  std::string from, to;   // the version before, and the one the update set out to record
  std::vector<UndoChange> changes;  // one per key, in the order they happened
  // The number of files changed, kept when the list itself is dropped.
  std::int64_t changed = 0;
  std::int64_t fetched = 0;  // bytes the update fetched
  bool ended = false;    // the update recorded its version; else it was cut short
  bool dropped = false;  // the old files are gone (or were never kept): history only
  bool undoing = false;  // an undo began: it is not done until `undone`
  bool undone = false;

  // What the window shows and what an undo can do.
  bool can_undo() const { return !dropped && !undone; }
  std::int64_t kept_bytes() const;
};

// The add-on's records, oldest first (their folders' names are their times); unreadable
// ones are left out.
std::vector<UndoRecord> load_undo_records(const std::string& base_path);
// Reads one record folder; false when it holds no record.
bool load_undo_record(const std::string& folder, UndoRecord& out);
// Writes the record whole, replacing the last one at once, and empties the journal.
Error write_undo_record(const UndoRecord& r);
// The record's folder for an update beginning at `time`, not yet made.
std::string new_undo_folder(const std::string& base_path, std::int64_t time);
// Where a key's old file is kept in a record's folder.
std::string kept_path(const std::string& record_folder, const std::string& key);
// Where an undo sets aside the file the update had put at the key, until it is deleted
// once the undo has ended.
std::string superseded_path(const std::string& record_folder, const std::string& key);
// The journal's name in a record's folder, and one line of it for a change.
std::string journal_path(const std::string& record_folder);
std::string journal_line(const UndoChange& c);

// What the add-on's page shows: its updates, the newest first, and what undo can do.
struct UndoSummary {
  struct Update {
    std::int64_t time = 0;
    std::string from, to;
    std::int64_t changed = 0, fetched = 0;
    bool ended = false, undone = false;
    bool operator==(const Update&) const = default;
  };
  std::vector<Update> updates;
  bool can_undo = false;
  // The space the kept old files take.
  std::int64_t bytes = 0;
  bool operator==(const UndoSummary&) const = default;
};
UndoSummary summarise(const std::vector<UndoRecord>& records);
// The newest record that was not undone, which an undo takes; null when there is none.
const UndoRecord* latest_update(const std::vector<UndoRecord>& records);
