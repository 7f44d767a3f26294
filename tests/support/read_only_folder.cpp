/*
 * Takes write access away in the constructor, by flag for root and by mode for others, and the
 * destructor undoes whichever of the two succeeded.
 */
#include "support/read_only_folder.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool set_immutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // The set call replaces all flags, so the current ones are read first and a single bit is
    // changed.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

}  // namespace

ReadOnlyFolder::ReadOnlyFolder(std::string path) : path_(std::move(path)) {
  if (::geteuid() == 0) {
    immutable_ = ok_ = set_immutable(path_, true);
  } else {
    ok_ = ::chmod(path_.c_str(), 0555) == 0;
  }
}

ReadOnlyFolder::~ReadOnlyFolder() {
  if (immutable_) {
    set_immutable(path_, false);
  } else if (ok_) {
    ::chmod(path_.c_str(), 0755);
  }
}
