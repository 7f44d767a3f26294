#pragma once
// A throw-away X-Plane folder for tests: the four root folders, and add-on folders
// written from a table of files.
#include <initializer_list>
#include <string>
#include <utility>

#include "support/temp_dir.h"

class XPlaneFixture {
 public:
  // Creates "Aircraft", "Custom Scenery", "Resources/plugins" and "Output/preferences".
  XPlaneFixture();

  const std::string& root() const { return dir_.path(); }
  // root/rel
  std::string path(const std::string& rel) const { return dir_.path(rel); }
  std::string write(const std::string& rel, const std::string& content) const { return dir_.write(rel, content); }
  std::string mkdir(const std::string& rel) const { return dir_.mkdir(rel); }
  // A symbolic link at root/rel pointing to `target` (written as given).
  void symlink(const std::string& target, const std::string& rel) const;

  // An add-on folder at root/rel whose "quillmarten_updater.cfg" holds the lines
  // "key|value\n" in the order given; returns the folder's path.
  std::string addon(const std::string& rel,
                    std::initializer_list<std::pair<std::string, std::string>> local) const;
  // The usual three required keys, with the module a custom address.
  std::string addon(const std::string& rel, const std::string& name) const;

 private:
  TempDir dir_;
};

// "key|value\n" lines in the order given.
std::string config_text(std::initializer_list<std::pair<std::string, std::string>> lines);
