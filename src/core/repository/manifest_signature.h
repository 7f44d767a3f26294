#pragma once
// Whose signature a manifest may carry: the trusted key's, or that of the next key the
// trusted key vouched for, which the publisher moves to.
#include <array>
#include <optional>

#include "base/error.h"
#include "repository/manifest.h"
#include "trust/minisign.h"

// Checks the signature `sig` of the manifest `m`, whose bytes hash to `prehash`, against
// the trusted key. `next` is set when it was signed by the next key the trusted one vouched
// for: that key is to be trusted from then on.
Error check_manifest_signature(const std::array<unsigned char, 64>& prehash, const Signature& sig, const Manifest& m,
                               const PublicKey& trusted, std::optional<PublicKey>& next);
