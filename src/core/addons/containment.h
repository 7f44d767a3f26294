#pragma once
// Whether a path below an add-on stays in it once symbolic links are resolved.
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

// True when the folder holding `path`, links resolved, is the resolved add-on folder or
// lies below it. Writing or removing through a link that leads out of the add-on would
// reach the user's other files; a folder not made yet counts by the part that exists.
bool parent_stays_inside(const std::string& base_path, const std::string& path);

// The same question for the many files of one update, each folder resolved once (that
// costs tens of microseconds a file, most of them in folders shared with others). The
// update only adds files and folders, which change no answer. Safe on several threads.
class FolderBounds {
 public:
  explicit FolderBounds(std::string base_path) : base_path_(std::move(base_path)) {}
  bool parent_stays_inside(const std::string& path);

 private:
  const std::string base_path_;
  std::mutex mutex_;
  std::unordered_map<std::string, bool> folders_;  // parent folder, as written: its answer
};
