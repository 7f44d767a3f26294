#pragma once
// Finding the managed add-ons below the three add-on roots, and the shown subset.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/addon.h"

using AddonList = std::vector<AddonPtr>;
// Lists are published whole: a reader holds either the old or the new list, never a half-built one.
using AddonListPtr = std::shared_ptr<const AddonList>;

AddonListPtr list_addons();
AddonListPtr list_filtered();

// Kind filters, written and read on the window's event thread.
extern bool select_aircraft;
extern bool select_sceneries;
extern bool select_plugins;

void build_addons_list();
AddonList scan_dir(AddonList list, const std::string& path, std::uint8_t depth, addon_type genre);
void build_filtered_list();
