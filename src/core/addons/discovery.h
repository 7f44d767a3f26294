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

// Which kinds the user shows and acts on.
struct KindFilter {
  bool aircraft = true, sceneries = true, plugins = true;
  bool shows(addon_type genre) const;
};

// Every managed add-on below the root's Aircraft, Custom Scenery and Resources/plugins.
AddonList find_addons(const AddonServices& services, const std::string& xp_root);
AddonList scan_dir(const AddonServices& services, AddonList list, const std::string& path, std::uint8_t depth,
                   addon_type genre);
// The add-ons of the kinds shown, sorted by name.
AddonList filter_addons(const AddonList& all, const KindFilter& filter);
