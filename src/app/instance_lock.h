#pragma once
// One run per X-Plane root, window or command line: a second one would empty the first
// one's log and write the same files.
#include <string>

#include "base/error.h"
#include "base/files.h"

// Held in the X-Plane root while the program runs there.
inline constexpr const char* instance_lock_name = "quillmarten_updater.lock";

// The root's lock, taken for as long as the object lives. It comes before the log, which
// opening empties. A root where no lock can be taken at all (a file system without locks)
// is still served.
class InstanceLock {
 public:
  explicit InstanceLock(const std::string& root);
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Another run serves the root: this one must not start.
  bool held_elsewhere() const { return !error_ && outcome_ == FileLock::Outcome::HeldElsewhere; }
  // Tells the session log, once it is open, why the root is served without a lock.
  void log_failure() const;

 private:
  std::string path_;
  FileLock lock_;
  FileLock::Outcome outcome_ = FileLock::Outcome::Taken;
  Error error_;
};
