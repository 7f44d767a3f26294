#pragma once
// What an add-on's status says, as a value the window can rank and colour, with the
// one-line text and the detail the user reads.
#include <string>

enum class StatusCode {
  Local,             // read from its local configuration, not checked this session
  LockedByUser,      // updates switched off by the user
  LocalError,        // a local configuration cannot be used
  RemoteError,       // the repository's configuration or whitelist cannot be used
  RepositoryLocked,  // the developer locked the repository for maintenance
  CheckError,        // the check stopped on a file
  FileUnreadable,    // a listed file cannot be read
  RepairNeeded,      // same version, files missing or damaged
  UpdateAvailable,   // a newer version with files to fetch
  VersionMismatch,   // files current, versions differ
  UpToDate,
  Updating,
  Updated,
  UpdateErrors,  // the update ended with files that failed
  Cancelled,     // the user cancelled the update (or an undo)
  Undoing,
  Undone,      // the last update was undone
  UndoErrors,  // an undo could not put every file back, or had nothing to undo
};

struct Status {
  StatusCode code = StatusCode::Local;
  std::string txt;
  std::string err;
  friend bool operator==(const Status&, const Status&) = default;
};

// The code's name, for the log and for tests.
const char* status_name(StatusCode code);
