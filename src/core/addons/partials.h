#pragma once
// The partial downloads an add-on keeps (see net/partial.h), held against the plan of its
// last check: only a partial of a file the plan still fetches, with the same CRC-32 and
// size, is worth its room.
#include <cstdint>
#include <string>
#include <vector>

#include "addons/containment.h"
#include "addons/fetch_plan.h"

// Removes those of `partials` (as the sweep listed them) that the plan does not fetch as
// they were begun: their file's CRC-32 or size changed, or the file is no longer listed or
// no longer to fetch.
void remove_unwanted_partials(const std::vector<std::string>& partials, const FetchPlan& plan);

// The bytes kept for the plan's files, those in `arrived` (their paths) aside: what an
// update need not fetch again. Only partials whose folder stays inside the add-on count:
// none is looked at through a link that leads out of it.
std::uint64_t kept_partial_bytes(const FetchPlan& plan, FolderBounds& bounds,
                                 const std::vector<std::string>& arrived = {});
