#pragma once
// The add-ons a command line names: by their name as the list shows it, or by their
// folder, relative to the X-Plane root or absolute.
#include <string>
#include <vector>

#include "addons/discovery.h"

struct AddonSelection {
  AddonList addons;
  // One line per name that matches no add-on, or more than one; empty when all matched.
  std::vector<std::string> errors;
};

// The add-ons of `all` that `names` name, in the order named and each once; every add-on
// of `all` when `names` is empty.
AddonSelection select_addons(const AddonList& all, const std::vector<std::string>& names, const std::string& root);

// The add-on's folder as a user names it: relative to the root when it lies below it (a
// linked scenery lies where its link leads, and keeps its full path).
std::string folder_in_root(const std::string& root, const std::string& base_path);
