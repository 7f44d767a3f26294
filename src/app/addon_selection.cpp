/*
 * Turns the names given on a command line into add-ons of a list. Each is tried as an add-on's
 * name first and as a folder only when no name matches, so a name wins over another add-on's
 * folder of the same text. A name that matches none or several gives an error and the rest are
 * still resolved, so a result can hold add-ons and errors together.
 */
#include "app/addon_selection.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/files.h"
#include "base/paths.h"

namespace fs = std::filesystem;

namespace {

// Copies the name under the add-on's lock, so the comparison runs on a string no other thread can
// change.
std::string name_of(const Addon& a) {
  std::lock_guard g(a.lock);
  return a.conf.local.name;
}

// The path with its links followed as far as it exists, so that "Custom Scenery/Link"
// names the folder the link leads to, and a trailing separator or ".." changes nothing.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : p;
}

AddonList named(const AddonList& all, const std::string& name) {
  AddonList found;
  if (name.empty()) return found;
  for (const AddonPtr& a : all)
    if (name_of(*a) == name) found.push_back(a);
  return found;
}

AddonList in_folder(const AddonList& all, const std::string& folder, const std::string& root) {
  fs::path path = fs_path(folder);
  // A relative folder is taken below the root, not below the working directory.
  if (path.is_relative()) path = fs_path(root) / path;
  const fs::path wanted = resolved(path);
  AddonList found;
  for (const AddonPtr& a : all)
    if (resolved(fs_path(a->base_path)) == wanted) found.push_back(a);
  return found;
}

}  // namespace

std::string folder_in_root(const std::string& root, const std::string& base_path) {
  if (!is_inside(root, base_path)) return base_path;
  // One more than the root's length skips the separator: with root /xp and folder /xp/Aircraft/A,
  // substr(4) gives Aircraft/A.
  return clean_path(base_path).substr(clean_path(root).size() + 1);
}

AddonSelection select_addons(const AddonList& all, const std::vector<std::string>& names, const std::string& root) {
  AddonSelection selection;
  if (names.empty()) {
    selection.addons = all;
    return selection;
  }
  for (const std::string& name : names) {
    AddonList found = named(all, name);
    if (found.empty()) found = in_folder(all, name, root);
    if (found.empty()) {
      selection.errors.push_back("Unknown add-on \"" + name +
                                 "\": name it as --list shows it, or by its folder relative to the X-Plane folder");
      continue;
    }
    if (found.size() > 1) {
      std::string folders;
      for (const AddonPtr& a : found) folders += "\n  " + folder_in_root(root, a->base_path);
      selection.errors.push_back("Several add-ons are named \"" + name + "\": name one by its folder:" + folders);
      continue;
    }
    // An add-on named once by name and once by folder is kept once, at its first place.
    if (std::find(selection.addons.begin(), selection.addons.end(), found[0]) == selection.addons.end())
      selection.addons.push_back(found[0]);
  }
  return selection;
}
