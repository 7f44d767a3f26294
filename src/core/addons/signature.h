#pragma once
// Signed repositories, as the add-on jobs see them: an add-on whose configuration pins its
// publisher's public key takes nothing from its repository that the key has not signed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "addons/fetch_plan.h"
#include "addons/status.h"
#include "base/digest.h"
#include "repository/manifest.h"
#include "trust/minisign.h"

// The configuration key (in quillmarten_updater.cfg, or in the beta configuration for the
// beta repository) that pins the publisher's public key, in minisign's one-line form.
inline constexpr const char* public_key_key = "public_key";

// A signed repository's manifest, hashed for its signature and read as it streamed in,
// and the signature's text: fetched beside the configuration and the whitelist.
struct ManifestFetch {
  ManifestReader reader;
  MessageHash hash;
  std::string signature_text;
  Error error;  // either fetch failed, or the manifest broke a rule
};

// What a check took from a signed repository's manifest, to record once the check got through.
struct SignedCheck {
  std::shared_ptr<const Manifest> manifest;
  // The key the manifest was signed with when it is the pinned key's successor.
  std::optional<PublicKey> rotated_to;
};

// The strong hash a file of a signed repository must have, with `size` set to the size the
// manifest gives; nothing for an unsigned repository.
std::optional<Digest> signed_expectation(const FetchPlan& plan, std::string_view key,
                                         std::optional<std::uint64_t>& size);

// The status a repository gets when what it serves is not what its publisher signed.
inline constexpr const char* signature_not_valid_text = "Repository signature is not valid";

// The status of an update that refused files that do not match the signed manifest.
Status refused_files_status();
