#pragma once
// A name in a folder that the program cannot open for reading, for as long as the object
// lives, also for root: a local socket on POSIX systems, a file held open for no one else
// on Windows. Unlike a folder in a file's place, nothing about the name tells why.
#include <cstdint>
#include <string>

class UnopenableFile {
 public:
  explicit UnopenableFile(std::string path);
  ~UnopenableFile();
  UnopenableFile(const UnopenableFile&) = delete;
  UnopenableFile& operator=(const UnopenableFile&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string path_;
  std::intptr_t held_ = -1;
  bool ok_ = false;
};
