/*
 * Maps each status code to a fixed lower-case name through a single switch. The names are string
 * literals, so callers may keep the pointer and need not free it.
 */
#include "addons/status.h"

const char* status_name(StatusCode code) {
  switch (code) {
    case StatusCode::Local: return "local";
    case StatusCode::LockedByUser: return "locked-by-user";
    case StatusCode::LocalError: return "local-error";
    case StatusCode::RemoteError: return "remote-error";
    case StatusCode::RepositoryLocked: return "repository-locked";
    case StatusCode::CheckError: return "check-error";
    case StatusCode::FileUnreadable: return "file-unreadable";
    case StatusCode::RepairNeeded: return "repair-needed";
    case StatusCode::UpdateAvailable: return "update-available";
    case StatusCode::VersionMismatch: return "version-mismatch";
    case StatusCode::UpToDate: return "up-to-date";
    case StatusCode::Updating: return "updating";
    case StatusCode::Updated: return "updated";
    case StatusCode::UpdateErrors: return "update-errors";
    case StatusCode::Cancelled: return "cancelled";
    case StatusCode::Undoing: return "undoing";
    case StatusCode::Undone: return "undone";
    case StatusCode::UndoErrors: return "undo-errors";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer. With no
  // default in the switch, compilers can warn when a new code lacks its case.
  return "unknown";
}
