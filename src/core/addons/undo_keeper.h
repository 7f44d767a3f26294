#pragma once
// The update's side of undo: before a download replaces a file, or the blacklist deletes
// one, the old file goes into the update's record folder (see undo_record.h), and the
// record tells what the update did, line by line as it happens, so that an update cut
// short at any point can still be undone. Safe on several threads: an update's files end
// on the steps' pool at once.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "addons/undo_record.h"
#include "base/files.h"

class FolderBounds;

class UndoKeeper {
 public:
  // Opens the record of the update about to run on `base_path` from version `from` to
  // `to`. The record of an update from the same version that was cut short is carried on:
  // its old files are the ones from before that update began. `keep`: how many updates'
  // old files are kept; with 0 the record only tells what changed, for the history.
  UndoKeeper(const std::string& base_path, FolderBounds& bounds, const std::string& from, const std::string& to,
             std::int64_t keep);
  ~UndoKeeper();
  UndoKeeper(const UndoKeeper&) = delete;
  UndoKeeper& operator=(const UndoKeeper&) = delete;

  // A file kept while its download runs: given back, unless the new file arrived, when
  // the object goes, however the download ends.
  class Pending {
   public:
    Pending(UndoKeeper& keeper, const std::string& key, const std::string& path)
        : keeper_(keeper), key_(key), path_(path) {}
    ~Pending() { keeper_.after_fetch(key_, path_, arrived_, bytes_); }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    void arrived(std::int64_t bytes) {
      arrived_ = true;
      bytes_ = bytes;
    }

   private:
    UndoKeeper& keeper_;
    const std::string& key_;
    const std::string& path_;
    bool arrived_ = false;
    std::int64_t bytes_ = 0;
  };
  // Before a download may replace the key's file at `path`: keeps the file there, if any.
  [[nodiscard]] Pending before_fetch(const std::string& key, const std::string& path);
  // Deletes a blacklisted file by moving it into the record; false when it was not taken
  // (not a file, or not kept), for the caller to remove it as it always did.
  bool take_deleted(const std::string& key, const std::string& path);
  // The update has ended; `ended`: it recorded its version. Then only the newest `keep`
  // updates keep their old files, and the newest history_kept their records. An update
  // that ends without it (the session's end) is taken for one not recorded.
  void finish(bool ended);

 private:
  // Writes a change to the journal before the file is touched: a record that names a file
  // whose old copy is not in the folder means the file was never replaced.
  bool note(UndoChange change);
  // Makes the record's folder and journal, once; false when they cannot be, when the
  // update goes on without undo.
  bool open();
  // The file could not be kept: this update cannot be undone whole.
  void lost(const std::string& path, const std::string& why);
  void forget(const std::string& key);
  void keep(const std::string& key, const std::string& path);
  void after_fetch(const std::string& key, const std::string& path, bool arrived, std::int64_t bytes);
  void prune() const;

  const std::string base_path_;
  FolderBounds& bounds_;
  const std::int64_t keep_;
  std::mutex m_;
  UndoRecord record_;
  bool active_ = false;
  bool incomplete_ = false;
  bool finished_ = false;
  FileHandle journal_ = no_file;
  std::unordered_set<std::string> recorded_;  // keys in the record
  std::unordered_set<std::string> fresh_;     // recorded by this run, which may give them back
  std::unordered_set<std::string> moved_;     // kept by moving the file rather than by a link
};
