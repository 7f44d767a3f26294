#include "addons/containment.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "base/paths.h"

namespace fs = std::filesystem;

namespace {

// The path with links resolved: its deepest folder that exists, resolved by the system,
// and the rest, which does not exist and so holds no link, added as written. Each step up
// only moves an index, so a key thousands of folders deep costs no more than its length.
std::optional<fs::path> resolved(const std::string& path) {
  const std::string p = clean_path(path);
  const char* separators = native_path_style == PathStyle::Windows ? "/\\" : "/";
  std::size_t end = p.size();
  std::error_code ec;
  while (!fs::exists(fs::status(fs_path(std::string_view(p).substr(0, end)), ec))) {
    const std::size_t cut = end == 0 ? std::string::npos : p.find_last_of(separators, end - 1);
    if (cut == std::string::npos || cut == 0) return std::nullopt;
    end = cut;
  }
  fs::path real = fs::canonical(fs_path(std::string_view(p).substr(0, end)), ec);
  if (ec) return std::nullopt;
  if (end < p.size()) real /= fs_path(std::string_view(p).substr(end + 1));
  return real;
}

}  // namespace

bool parent_stays_inside(const std::string& base_path, const std::string& path) {
  std::error_code ec;
  const fs::path root = fs::canonical(fs_path(base_path), ec);
  if (ec) return false;
  const std::optional<fs::path> parent = resolved(parent_path(path));
  if (!parent) return false;
  return *parent == root || is_inside(utf8_path(root), utf8_path(*parent));
}

FolderBounds::FolderBounds(std::string base_path) : base_path_(std::move(base_path)) {
  // Held open where the system allows it: the folder's number cannot then go to a new one
  // made at its path after it was deleted.
  if (!open_folder(base_path_, held_)) {
    if (const std::optional<FileStamp> stamp = open_file_stamp(held_)) id_ = stamp->id;
    return;
  }
  held_ = no_file;
  if (FileId id; file_id(base_path_, id)) id_ = id;
}

FolderBounds::~FolderBounds() { close_file(held_); }

bool FolderBounds::still_there() {
  if (lost_.load(std::memory_order_relaxed)) return false;
  FileId now;
  if (id_ && file_id(base_path_, now) && now == *id_) return true;
  lost_.store(true, std::memory_order_relaxed);
  return false;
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
