#pragma once
// Finding the managed add-ons below the three add-on roots, and choosing the shown subset.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "addons/addon.h"

using AddonList = std::vector<AddonPtr>;
// Lists are published whole: a reader holds either the old or the new list, never a half-built one.
using AddonListPtr = std::shared_ptr<const AddonList>;

// Which add-ons the user shows and acts on: the kinds, and a text the name must contain.
struct KindFilter {
  bool aircraft = true, sceneries = true, plugins = true;
  // Matched anywhere in the name, ignoring case and accents (fold_name); empty shows every
  // name.
  std::string name;
  bool shows(addon_type genre) const;
};

// Every managed add-on below the root's Aircraft, Custom Scenery and Resources/plugins.
AddonList find_addons(const AddonServices& services, const std::string& xp_root);
AddonList scan_dir(const AddonServices& services, AddonList list, const std::string& path, std::uint8_t depth,
                   addon_type genre);
// The add-ons of the kinds and names shown, sorted by name.
AddonList filter_addons(const AddonList& all, const KindFilter& filter);
