#include "addons/undo_keeper.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "addons/containment.h"
#include "base/paths.h"
#include "base/utc_time.h"
#include "base/session_log.h"

namespace fs = std::filesystem;

namespace {

// A regular file or a link, judged by itself: what an update replaces or deletes.
bool is_file_entry(fs::file_type t) { return t == fs::file_type::regular || t == fs::file_type::symlink; }

void remove_tree(const std::string& folder) {
  std::error_code ec;
  // Links inside are removed, never followed.
  fs::remove_all(fs_path(folder), ec);
  if (ec) LogInfo("Error removing " + folder, ec.message());
}

}  // namespace

UndoKeeper::UndoKeeper(const std::string& base_path, FolderBounds& bounds, const std::string& from,
                       const std::string& to, std::int64_t keep)
    : base_path_(base_path), bounds_(bounds), keep_(std::max<std::int64_t>(keep, 0)) {
  std::vector<UndoRecord> records = load_undo_records(base_path);
  UndoRecord* last = records.empty() ? nullptr : &records.back();
  if (last && !last->ended && !last->undoing && !last->undone && last->from == from) {
    record_ = std::move(*last);
    for (const UndoChange& c : record_.changes) recorded_.insert(c.key);
  } else {
    record_.time = now_seconds();
    record_.folder = new_undo_folder(base_path, record_.time);
    record_.from = from;
    // Without old files to keep, the record is history from the start.
    record_.dropped = keep_ == 0;
  }
  record_.to = to;
  // The record folder never lies through a link out of the add-on.
  active_ = bounds_.parent_stays_inside(join_path(record_.folder, "record"));
  if (!active_) LogInfo("Error keeping the undo record in " + record_.folder, "it lies outside the addon folder");
}

UndoKeeper::~UndoKeeper() {
  // Ended by the session's end: what changed is told, unless the add-on's folder is no
  // longer the one the update began in.
  if (!finished_ && bounds_.still_there()) finish(false);
  close_file(journal_);
}

bool UndoKeeper::open() {
  if (journal_ != no_file) return true;
  // Made with the first change: an update that changes nothing leaves nothing behind.
  Error e = make_folders_below(base_path_, record_.folder);
  // Written whole before anything changes, which also folds in the journal of a run cut short.
  if (!e) e = write_undo_record(record_);
  if (!e) e = open_for_appending(journal_path(record_.folder), journal_);
  if (!e) return true;
  LogInfo("Error keeping the undo record in " + record_.folder, e);
  active_ = false;
  return false;
}

bool UndoKeeper::note(UndoChange change) {
  if (!open()) return false;
  if (Error e = write_all(journal_, journal_line(change), journal_path(record_.folder))) {
    lost(record_.folder, e.text());
  }
  recorded_.insert(change.key);
  fresh_.insert(change.key);
  record_.changes.push_back(std::move(change));
  return true;
}

void UndoKeeper::lost(const std::string& path, const std::string& why) {
  if (!incomplete_) LogInfo("Error keeping " + path + " for undo", why + "; this update cannot be undone");
  incomplete_ = true;
}

void UndoKeeper::forget(const std::string& key) {
  std::erase_if(record_.changes, [&key](const UndoChange& c) { return c.key == key; });
  recorded_.erase(key);
  fresh_.erase(key);
}

UndoKeeper::Pending UndoKeeper::before_fetch(const std::string& key, const std::string& path) {
  keep(key, path);
  return Pending(*this, key, path);
}

void UndoKeeper::keep(const std::string& key, const std::string& path) {
  std::lock_guard g(m_);
  if (!active_) return;
  // Carried on from a run cut short: the copy kept then is the file from before it.
  if (recorded_.count(key)) return;
  std::error_code ec;
  const fs::path target = fs_path(path);
  const fs::file_status st = fs::symlink_status(target, ec);
  if (!fs::exists(st)) {
    note({UndoChange::Added, key, 0});
    return;
  }
  // A folder in the file's place: the download fails it, and nothing changes.
  if (!is_file_entry(st.type())) return;
  const std::int64_t size = st.type() == fs::file_type::regular ? std::int64_t(fs::file_size(target, ec)) : 0;
  if (!note({UndoChange::Replaced, key, ec ? 0 : size}) || keep_ == 0 || incomplete_) return;
  const std::string kept = kept_path(record_.folder, key);
  if (!bounds_.parent_stays_inside(kept)) return lost(path, "the undo folder lies outside the addon folder");
  if (Error e = make_folders_below(record_.folder, parent_path(kept))) return lost(path, e.text());
  // A link of the same file: no copy, and the file stays in place until the new one
  // replaces it at once, so a failed download leaves the add-on as it was. A copy left by
  // a run killed right here is the same old file.
  fs::remove(fs_path(kept), ec);
  fs::create_hard_link(target, fs_path(kept), ec);
  if (!ec) return;
  // A file system without links (FAT, exFAT, some shares): the file is moved, which costs
  // no copy either. The add-on then lacks it until the new one arrives, and a failed
  // download moves it back; an undo puts it back whenever the update was cut short.
  fs::rename(target, fs_path(kept), ec);
  if (ec) return lost(path, ec.message());
  moved_.insert(key);
}

void UndoKeeper::after_fetch(const std::string& key, const std::string& path, bool arrived, std::int64_t bytes) {
  std::lock_guard g(m_);
  if (!active_) return;
  if (arrived) {
    record_.fetched += bytes;
    return;
  }
  // The file was not replaced: only what this run itself noted is taken back; a run cut
  // short before may have replaced it already.
  if (!fresh_.count(key)) return;
  const std::string kept = kept_path(record_.folder, key);
  std::error_code ec;
  if (moved_.count(key)) {
    if (!fs::exists(fs::symlink_status(fs_path(path), ec))) fs::rename(fs_path(kept), fs_path(path), ec);
    if (ec) {
      // Still in the record: an undo puts it back.
      LogInfo("Error putting back " + path, ec.message());
      return;
    }
    moved_.erase(key);
  } else {
    fs::remove(fs_path(kept), ec);
  }
  forget(key);
}

bool UndoKeeper::take_deleted(const std::string& key, const std::string& path) {
  std::lock_guard g(m_);
  if (!active_) return false;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(fs_path(path), ec);
  if (!is_file_entry(st.type()) || recorded_.count(key)) return false;
  const std::int64_t size = st.type() == fs::file_type::regular ? std::int64_t(fs::file_size(fs_path(path), ec)) : 0;
  if (!note({UndoChange::Deleted, key, ec ? 0 : size}) || keep_ == 0 || incomplete_) return false;
  const std::string kept = kept_path(record_.folder, key);
  if (!bounds_.parent_stays_inside(kept)) {
    lost(path, "the undo folder lies outside the addon folder");
    return false;
  }
  if (Error e = make_folders_below(record_.folder, parent_path(kept))) {
    lost(path, e.text());
    return false;
  }
  // The move is the deletion: the file leaves the add-on whole, in one step.
  fs::rename(fs_path(path), fs_path(kept), ec);
  if (ec) lost(path, ec.message());
  return !ec;
}

void UndoKeeper::finish(bool ended) {
  std::lock_guard g(m_);
  finished_ = true;
  // A record tells of files changed, or of a version recorded.
  const bool changed = !record_.changes.empty() || record_.changed > 0;
  const bool news = changed || (ended && record_.from != record_.to);
  if (!active_ || (journal_ == no_file && !news) || !open()) return;
  close_file(std::exchange(journal_, no_file));
  record_.ended = ended;
  if (incomplete_) record_.dropped = true;
  if (record_.dropped) remove_tree(join_path(record_.folder, "files"));
  if (!news) {
    remove_tree(record_.folder);
    // The undo folder itself, when that record was all it held.
    std::error_code ec;
    fs::remove(fs_path(parent_path(record_.folder)), ec);
  } else if (Error e = write_undo_record(record_)) {
    LogInfo("Error writing the undo record in " + record_.folder, e);
  }
  if (ended) prune();
}

void UndoKeeper::prune() const {
  std::vector<UndoRecord> records = load_undo_records(base_path_);
  std::int64_t with_files = 0;
  std::size_t shown = 0;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (++shown > history_kept) {
      remove_tree(it->folder);
      continue;
    }
    if (!it->can_undo() || ++with_files <= keep_) continue;
    remove_tree(join_path(it->folder, "files"));
    it->dropped = true;
    if (Error e = write_undo_record(*it)) LogInfo("Error writing the undo record in " + it->folder, e);
  }
}
