/*
 * Occupies a path so that opening it fails, with a handle of share mode 0 on Windows and a bound
 * Unix socket elsewhere, until the destructor closes it and removes the name.
 */
#include "support/unopenable_file.h"

#ifdef _WIN32
#include <windows.h>

#include "base/files.h"
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#endif

UnopenableFile::UnopenableFile(std::string path) : path_(std::move(path)) {
#ifdef _WIN32
  const HANDLE h = ::CreateFileW(fs_path(path_).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  ok_ = h != INVALID_HANDLE_VALUE;
  if (ok_) held_ = reinterpret_cast<std::intptr_t>(h);
#else
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too: where sun_path holds 108 bytes, 107 characters pass and 108
  // leave ok_ false.
  if (path_.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return;
  ok_ = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  held_ = fd;
#endif
}

UnopenableFile::~UnopenableFile() {
#ifdef _WIN32
  if (held_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(held_));
  ::DeleteFileW(fs_path(path_).c_str());
#else
  if (held_ != -1) ::close(static_cast<int>(held_));
  // bind fails on a name that already exists, and that file must stay.
  if (ok_) ::unlink(path_.c_str());
#endif
}
