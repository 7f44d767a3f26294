#include "addons/signature.h"

std::optional<Digest> signed_expectation(const FetchPlan& plan, std::string_view key,
                                         std::optional<std::uint64_t>& size) {
  if (!plan.manifest) return std::nullopt;
  const ManifestFile* f = plan.manifest->find(key);
  // The check held every listed key to the manifest; one it does not name matches nothing.
  if (!f) return Digest{};
  size = static_cast<std::uint64_t>(f->size);
  return f->hash;
}

Status refused_files_status() {
  return {StatusCode::RemoteError, signature_not_valid_text,
          "Files the repository served do not match what its publisher signed: they were not installed, and the "
          "version was not recorded."};
}
