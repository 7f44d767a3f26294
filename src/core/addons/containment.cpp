#include "addons/containment.h"

#include <filesystem>
#include <system_error>

#include "base/paths.h"

namespace fs = std::filesystem;

bool parent_stays_inside(const std::string& base_path, const std::string& path) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(base_path, ec);
  if (ec) return false;
  const fs::path parent = fs::weakly_canonical(parent_path(path), ec);
  if (ec) return false;
  return parent == root || is_inside(root.string(), parent.string());
}
