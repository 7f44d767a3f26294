#include "addons/containment.h"

#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/paths.h"

namespace fs = std::filesystem;

bool parent_stays_inside(const std::string& base_path, const std::string& path) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs_path(base_path), ec);
  if (ec) return false;
  const fs::path parent = fs::weakly_canonical(fs_path(parent_path(path)), ec);
  if (ec) return false;
  return parent == root || is_inside(utf8_path(root), utf8_path(parent));
}

bool FolderBounds::parent_stays_inside(const std::string& path) {
  std::string folder = parent_path(path);
  {
    std::lock_guard g(mutex_);
    if (auto it = folders_.find(folder); it != folders_.end()) return it->second;
  }
  // Resolved unlocked: another thread may ask about another folder meanwhile.
  const bool inside = ::parent_stays_inside(base_path_, path);
  std::lock_guard g(mutex_);
  folders_.emplace(std::move(folder), inside);
  return inside;
}
