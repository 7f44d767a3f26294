#pragma once
// Whose signature a manifest may carry: the trusted key's, or that of the next key the
// trusted key vouched for, which the publisher moves to.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "repository/manifest.h"
#include "trust/minisign.h"

// Checks the signature `sig` of the manifest `m`, whose bytes hash to `prehash`, against
// the trusted key. `next` is set when it was signed by the next key the trusted one vouched
// for: that key is to be trusted from then on.
Error check_manifest_signature(const std::array<unsigned char, 64>& prehash, const Signature& sig, const Manifest& m,
                               const PublicKey& trusted, std::optional<PublicKey>& next);

// Completes the manifest of the repository folder `dir`, whose files, version, sequence
// and expiry it already holds: the hashes of the configuration and the lists as they are in
// `dir`, and, when `vouching` is given, the signing key named as the next key with that
// key's word for it. Writes it into `dir`, and with `key` its signature too (with the
// trusted comment minisign writes, of time `now`); without, minisign may sign it.
Error write_manifest(const std::string& dir, Manifest& m, const SecretKey* key, const SecretKey* vouching,
                     std::int64_t now);
