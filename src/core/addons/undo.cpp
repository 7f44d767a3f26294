// Undo of the last update: every file it replaced or deleted back in place, the files it
// added removed, and the version before it recorded again, from the add-on's own folder
// alone. Each file goes back by one rename, and the record says an undo began before the
// first one, so an undo cut short at any point is finished by the next undo or update.
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_set>

#include "addons/addon.h"
#include "addons/containment.h"
#include "addons/undo_record.h"
#include "base/paths.h"
#include "base/session_log.h"
#include "repository/keys.h"

namespace fs = std::filesystem;

namespace {

const std::string log_advice =
    "Look into <X-Plane>/quillmarten_updater_log.txt for the files and why. Undo again to finish the job.";

// The folders an undo has found or made: each is looked at once, not once for every file
// in it, which would cost a system call for each of its levels.
class ReadyFolders {
 public:
  // `folder` (below `root`) is there, made if need be.
  Error ensure(const std::string& root, const std::string& folder) {
    if (ready_.count(folder)) return {};
    if (!is_folder(folder))
      if (Error e = make_folders_below(root, folder)) return e;
    ready_.insert(folder);
    return {};
  }

 private:
  std::unordered_set<std::string> ready_;
};

// The update's own file leaves the add-on by a name in the record's folder (`move`), or
// gets a second name there before another file replaces it, rather than being deleted:
// freeing a file's blocks can cost milliseconds (a disk that discards them at once), which
// waits until the add-on is back. Best effort: without it (nothing there, a folder there,
// a file system without links), the file is deleted as usual.
void set_aside(const UndoRecord& r, const UndoChange& c, const fs::path& file, FolderBounds& bounds,
               ReadyFolders& folders, bool move) {
  const std::string aside = superseded_path(r.folder, c.key);
  if (!bounds.parent_stays_inside(aside) || folders.ensure(r.folder, parent_path(aside))) return;
  std::error_code ec;
  if (move)
    fs::rename(file, fs_path(aside), ec);
  else
    fs::create_hard_link(file, fs_path(aside), ec);
}

// Puts one change back; an error when it could not be.
Error put_back(const UndoRecord& r, const UndoChange& c, const std::string& base_path, FolderBounds& bounds,
               ReadyFolders& folders) {
  const std::optional<std::string> target = remote_key_path(base_path, c.key);
  if (!target) return {};  // never a key the update could write
  if (!bounds.parent_stays_inside(*target)) return Error("it lies outside the addon folder");
  std::error_code ec;
  const fs::path to = fs_path(*target);
  if (c.kind == UndoChange::Added) {
    const fs::file_type t = fs::symlink_status(to, ec).type();
    // Gone already, or a folder there, which is the user's: only the file the update made goes.
    if (t != fs::file_type::regular && t != fs::file_type::symlink) return {};
    set_aside(r, c, to, bounds, folders, true);
    fs::remove(to, ec);
    return ec ? Error(ec.message()) : Error();
  }
  const std::string kept = kept_path(r.folder, c.key);
  if (!bounds.parent_stays_inside(kept)) return Error("the undo folder lies outside the addon folder");
  // Not kept: put back by an undo cut short, or never replaced at all.
  if (!fs::exists(fs::symlink_status(fs_path(kept), ec))) return {};
  if (Error e = folders.ensure(base_path, parent_path(*target))) return e;
  // A link to a file or a link there; nothing for a folder there, whose rename fails below.
  set_aside(r, c, to, bounds, folders, false);
  // One step: the file there until now, or the one from before the update, never neither.
  fs::rename(fs_path(kept), to, ec);
  return ec ? Error(ec.message()) : Error();
}

}  // namespace

UndoSummary Addon::undo_summary() const {
  std::lock_guard g(lock);
  return undo_;
}

void Addon::load_undo_summary() {
  UndoSummary s = summarise(load_undo_records(base_path));
  std::lock_guard g(lock);
  undo_ = std::move(s);
}

Addon::UndoEnd Addon::undo_changes(UndoRecord& r, FolderBounds& bounds) {
  LogInfo("Undoing the update of " + base_path + " from version " + r.from + " to " + r.to);
  r.undoing = true;
  if (Error e = write_undo_record(r)) {
    LogInfo("Error writing the undo record in " + r.folder, e);
    return UndoEnd::Failed;
  }
  int failed = 0;
  std::size_t done = 0;
  const auto cut = [&] { return (undo_stops_after && done == *undo_stops_after) || stopping(); };
  ReadyFolders folders;
  for (auto it = r.changes.rbegin(); it != r.changes.rend(); ++it) {
    if (cut()) return UndoEnd::Stopped;
    if (Error e = put_back(r, *it, base_path, bounds, folders)) {
      LogInfo("Error undoing " + it->key + " in " + base_path, e);
      ++failed;
    }
    ++done;
  }
  if (failed > 0) return UndoEnd::Failed;
  if (cut()) return UndoEnd::Stopped;
  ConfigMap local;
  {
    std::lock_guard g(lock);
    conf.local.version = r.from;
    maps.local["version"] = r.from;
    local = maps.local;
  }
  if (WriteMap(file.local, local)) return UndoEnd::Failed;
  // Done: the record stays for the history; the emptied folders of kept files and the
  // update's files set aside go once the add-on is back, on the reading pool.
  r.undone = r.dropped = true;
  if (Error e = write_undo_record(r)) LogInfo("Error writing the undo record in " + r.folder, e);
  svc.readers.submit([folder = r.folder] {
    std::error_code ec;
    for (const char* leftover : {"files", "undone"}) fs::remove_all(fs_path(join_path(folder, leftover)), ec);
  });
  LogInfo("Undone: " + base_path + " is back to version " + r.from);
  return UndoEnd::Done;
}

Task<void> Addon::undo_job() {
  FolderBounds bounds(base_path);
  std::vector<UndoRecord> records = load_undo_records(base_path);
  const UndoRecord* latest = latest_update(records);
  if (!bounds.still_there() || !latest || !latest->can_undo()) {
    state(StatusCode::UndoErrors, "Nothing to undo", "No update of this add-on has its old files kept.");
    co_return;
  }
  UndoRecord r = *latest;
  plan_.reset();
  {
    std::lock_guard g(lock);
    state_.status = {StatusCode::Undoing, "Undoing the last update", ""};
  }
  const UndoEnd end = undo_changes(r, bounds);
  // Killed, as the program's end or a test stops it: nothing more is written.
  if (end == UndoEnd::Stopped && (svc.stop.stop_requested() || undo_stops_after)) co_return;
  {
    std::lock_guard g(lock);
    state_.failed = {};
    switch (end) {
      case UndoEnd::Done:
        end_update({StatusCode::Undone, "Undone: back to version " + r.from, ""}, true);
        break;
      case UndoEnd::Failed:
        end_update({StatusCode::UndoErrors, "Undo failed: files could not be put back", log_advice}, true);
        break;
      case UndoEnd::Stopped:
        end_update({StatusCode::Cancelled, "Undo cancelled: undo again to finish it", ""}, true);
        break;
    }
  }
  load_undo_summary();
}

Task<bool> Addon::finish_interrupted_undo() {
  std::vector<UndoRecord> records = load_undo_records(base_path);
  const UndoRecord* latest = latest_update(records);
  if (!latest || !latest->undoing) co_return true;
  LogInfo("An undo of " + base_path + " was cut short: it is finished before the update");
  // A plan made before would fetch over files about to change.
  plan_.reset();
  UndoRecord r = *latest;
  FolderBounds bounds(base_path);
  const UndoEnd end = undo_changes(r, bounds);
  load_undo_summary();
  if (end == UndoEnd::Done) {
    // The check that follows reads the configuration again, with the version put back.
    co_return true;
  }
  if (end == UndoEnd::Failed)
    state(StatusCode::UndoErrors, "Undo failed: files could not be put back", log_advice);
  co_return false;
}
