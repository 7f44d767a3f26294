#pragma once
// A real folder under the system's temporary directory, removed with everything in it
// when the test ends.
#include <string>

#include "base/session_log.h"

// Makes a new folder "<prefix>XXXXXX" (six random characters) under the system's
// temporary directory and returns its path; throws when none can be made.
std::string make_temp_folder(const std::string& prefix);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return root_; }
  // root/rel
  std::string path(const std::string& rel) const;
  // Writes a file, creating its folders.
  std::string write(const std::string& rel, const std::string& content) const;
  std::string mkdir(const std::string& rel) const;

 private:
  std::string root_;
};

std::string read_file(const std::string& path);

// Sends the session log to a fresh file for the life of the object and reads it back.
class LogCapture {
 public:
  LogCapture();
  std::string text() const { return read_file(dir_.path("session.log")); }
  // Debug lines are written while verbose.
  void set_verbose(bool on) { log_.set_verbose(on); }

 private:
  TempDir dir_;
  SessionLog log_;
};
