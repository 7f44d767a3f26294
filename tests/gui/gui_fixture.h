#pragma once
// A real X-Plane folder in a temporary directory, with add-ons written as their developers
// ship them, and a session on it as start-up makes one.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "addons/addon.h"
#include "session/session.h"

namespace fs = std::filesystem;

struct AddonFiles {
  std::string folder;  // relative to the X-Plane root, e.g. "Aircraft/Cub"
  std::map<std::string, std::string> local;
  std::map<std::string, std::string> beta;  // no beta file when empty
};

class XPlaneFolder : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the add-on's configuration files; run discover() afterwards.
  void add(const AddonFiles& a);
  // Rescans the folder as start-up does.
  void discover();

  std::string path(const std::string& rel) const;
  std::string read(const std::string& rel) const;
  std::string log() const { return read("quillmarten_updater_log.txt"); }
  fs::file_time_type mtime(const std::string& rel) const { return fs::last_write_time(path(rel)); }

  std::string root;
  std::unique_ptr<Session> session;

 private:
  QTemporaryDir dir_;
  fs::path old_cwd_;
};

// Keeps the event loop running until `done` holds. The limit is only there to end a test
// that hangs: nothing a test waits for takes that long.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

// The widget named `name` below `parent`, failing the test when there is none.
template <class W>
W* child(QWidget* parent, const char* name) {
  W* w = parent->findChild<W*>(QString::fromUtf8(name));
  EXPECT_NE(w, nullptr) << name;
  return w;
}

// Simple aircraft, scenery and plugin as shipped by a developer.
AddonFiles aircraft(const std::string& name, const std::string& version = "1.0");
AddonFiles scenery(const std::string& name, const std::string& version = "1.0");
AddonFiles plugin(const std::string& name, const std::string& version = "1.0");
