/*
 * Matches partial downloads on the disk with the files a plan still fetches, by path first and
 * then by CRC-32 and size. One function deletes the partials that no longer match, the other adds
 * up the bytes of those that do.
 */
#include "addons/partials.h"

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/paths.h"
#include "base/session_log.h"
#include "net/partial.h"
#include "repository/format.h"

namespace {

// Whether the partial was begun for this very file of the plan.
bool is_for(const KeptPartial& kept, const FetchPlan::File& file) {
  // The range is tested before the casts: an unlisted CRC of -1 would otherwise become 0xFFFFFFFF,
  // a possible checksum.
  return file.size_listed && file.crc >= 0 && file.crc <= max_crc && file.size >= 0 &&
         kept.is_for(static_cast<std::uint32_t>(file.crc), static_cast<std::uint64_t>(file.size));
}

bool resumable(const FetchPlan::File& file) {
  return file.size_listed && file.crc >= 0 && static_cast<std::uint64_t>(file.size) >= resumable_min_bytes;
}

}  // namespace

void remove_unwanted_partials(const std::vector<std::string>& partials, const FetchPlan& plan) {
  if (partials.empty()) return;
  std::unordered_map<std::string, const FetchPlan::File*> wanted;
  // A blocked file fetches nothing, so its partial is left out here and removed below.
  for (const FetchPlan::File& f : plan.fetch)
    if (resumable(f) && f.blocked.empty()) wanted.emplace(clean_path(f.path), &f);
  for (const std::string& path : partials) {
    // Both sides go through clean_path, so that two spellings of one path still meet.
    const auto it = wanted.find(clean_path(partial_target(path)));
    if (it != wanted.end() && is_for(look_at_partial(path), *it->second)) continue;
    LogDebug("Removing a partial download no longer wanted:", path);
    remove_partial(path);
  }
}

std::uint64_t kept_partial_bytes(const FetchPlan& plan, FolderBounds& bounds, const std::vector<std::string>& arrived) {
  std::uint64_t bytes = 0;
  // The views point into `arrived`, which outlives the set.
  const std::unordered_set<std::string_view> done(arrived.begin(), arrived.end());
  for (const FetchPlan::File& f : plan.fetch) {
    // The folder test must come before look_at_partial, which would otherwise follow a link out of
    // the add-on.
    if (!resumable(f) || f.path.empty() || done.contains(f.path) || !bounds.parent_stays_inside(f.path)) continue;
    const std::string partial = partial_name(f.path);
    if (partial.empty()) continue;
    const KeptPartial kept = look_at_partial(partial);
    if (is_for(kept, f)) bytes += kept.held();
  }
  return bytes;
}
