#include "support/temp_dir.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "base/files.h"
#include "base/paths.h"
#include "base/session_log.h"

namespace fs = std::filesystem;

std::string make_temp_folder(const std::string& prefix) {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof letters - 1)];
    const fs::path folder = fs::temp_directory_path() / name;
    std::error_code ec;
    // Created by us alone: an existing name is skipped.
    if (fs::create_directory(folder, ec)) return folder.string();
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempDir::TempDir() : root_(make_temp_folder("qm-test-")) {}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave folders without permissions; give them back so everything goes.
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(root_, ec);
}

std::string TempDir::path(const std::string& rel) const {
  std::string p = root_ + "/" + rel;
  // Written as the program writes paths on Windows, so that log lines compare equal.
  if (native_path_style == PathStyle::Windows) std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

std::string TempDir::write(const std::string& rel, const std::string& content) const {
  // UTF-8 names, as the program's: the standard library reads std::string otherwise on Windows.
  const fs::path p = fs_path(root_) / fs_path(rel);
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return utf8_path(p);
}

std::string TempDir::mkdir(const std::string& rel) const {
  const fs::path p = fs_path(root_) / fs_path(rel);
  fs::create_directories(p);
  return utf8_path(p);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

LogCapture::LogCapture() {
  if (Error e = log_.open(dir_.path("session.log"))) throw std::runtime_error(e.text());
  log_.install();
}
