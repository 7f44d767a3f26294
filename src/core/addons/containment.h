#pragma once
// Whether a path below an add-on stays in it once symbolic links are resolved, and the
// add-on folder held for the length of an update.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/files.h"

// True when the folder holding `path`, links resolved, is the resolved add-on folder or
// lies below it. Writing or removing through a link that leads out of the add-on would
// reach the user's other files; a folder not made yet counts by the part that exists.
// Costs time and memory in proportion to the path's length, however deep it goes.
bool parent_stays_inside(const std::string& base_path, const std::string& path);

// The add-on folder as an update found it when it began, held open until the update ends
// so that its identity cannot pass to another folder meanwhile; and, for the many files of
// the update, whether each stays inside it, each folder resolved once (that costs tens of
// microseconds a file, most of them in folders shared with others). The update only adds
// files and folders, which change no answer. Safe on several threads.
class FolderBounds {
 public:
  explicit FolderBounds(std::string base_path);
  ~FolderBounds();
  FolderBounds(const FolderBounds&) = delete;
  FolderBounds& operator=(const FolderBounds&) = delete;

  bool parent_stays_inside(const std::string& path);
  // Whether the add-on's path still names the folder the update began in: false once it
  // was moved, deleted or replaced by another, when nothing may be written at that path;
  // false from then on, even if it comes back.
  bool still_there();
  // Puts the files the update wrote (`files`, below the folder) on the disk.
  Error make_durable(const std::vector<std::string>& files) const { return flush_to_disk(held_, files); }

 private:
  const std::string base_path_;
  FileHandle held_ = no_file;
  std::optional<FileId> id_;
  std::atomic<bool> lost_{false};
  std::mutex mutex_;
  std::unordered_map<std::string, bool> folders_;  // parent folder, as written: its answer
};
