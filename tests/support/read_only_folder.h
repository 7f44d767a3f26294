#pragma once
// Makes a folder refuse new files for the life of the object, also for root (tests run as
// root in CI, where permission bits stop nothing): root gets the file system's immutable
// flag instead. Given a file, it makes the file refuse writes the same way. ok() is false
// where neither works; such a test should skip.
#include <string>

class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::string path);
  ~ReadOnlyFolder();
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool immutable_ = false;
  bool ok_ = false;
};
