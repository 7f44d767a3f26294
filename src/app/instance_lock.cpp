/*
 * Takes the root's lock on construction and keeps any error until the session log can record it.
 */
#include "app/instance_lock.h"

#include "base/paths.h"
#include "base/session_log.h"

InstanceLock::InstanceLock(const std::string& root) : path_(join_path(root, instance_lock_name)) {
  error_ = lock_.take(path_, outcome_);
}

void InstanceLock::log_failure() const {
  if (error_) LogInfo("Error locking " + path_, error_);
}
