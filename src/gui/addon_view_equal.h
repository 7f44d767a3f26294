#pragma once
// Whether two snapshots of an add-on show the same thing: the list repaints a row only
// when its add-on's snapshot differs from the one it last showed.
#include "addons/addon.h"

bool same_view(const AddonView& x, const AddonView& y);
