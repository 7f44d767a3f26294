#include "gui/addon_view_equal.h"

#include <tuple>

namespace {

// Every member, bound by position: a member added to AddonView or Stats stops this
// compiling until it is compared too, so no change to a row goes unpainted.
auto members(const AddonView& v) {
  const auto& [genre, base_path, name, version, disabled, liveries, beta_installed, beta_enabled, checked, updating,
               status, stats, received, check_done, check_listed, signing] = v;
  const auto& [missing, changed, total, download, errors, update_files, update_bytes, fetched_bytes, planned_bytes] =
      stats;
  return std::tie(genre, base_path, name, version, disabled, liveries, beta_installed, beta_enabled, checked,
                  updating, status, missing, changed, total, download, errors, update_files, update_bytes, received,
                  fetched_bytes, planned_bytes, check_done, check_listed, signing);
}

}  // namespace

bool same_view(const AddonView& x, const AddonView& y) { return members(x) == members(y); }
