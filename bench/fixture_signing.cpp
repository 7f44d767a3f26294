/*
 * Makes a repeatable signing key and writes the signed manifest of one planned add-on folder.
 * Signing first tries to take the file hashes from the manifest already in the folder, and reads
 * the files only when that fails. It then sets version, sequence and expiry and hands the manifest
 * to write_manifest with the key. Failures come back as an Error, except in key making, which
 * throws.
 */
#include "fixture_signing.h"

#include <sodium.h>

#include <array>
#include <stdexcept>
#include <string>

#include "base/digest.h"
#include "base/files.h"
#include "base/maps.h"
#include "base/textfiles.h"
#include "repository/format.h"
#include "repository/manifest_signature.h"

namespace fs = std::filesystem;

void fixture_signing_key(SecretKey& out) {
  // The draws must keep their order, seed before id: swapping them would give another key and id.
  Rng rng(0x5349474e4b455931ull);
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
  rng.fill(seed.data(), seed.size());
  rng.fill(out.id.data(), out.id.size());
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0 || crypto_sign_seed_keypair(pk.data(), out.key.data(), seed.data()) != 0)
    throw std::runtime_error("libsodium cannot make the signing key");
  sodium_memzero(seed.data(), seed.size());
}

namespace {

// The files of the manifest signed before, when it lists exactly the planned files.
bool hashes_from_before(const fs::path& dir, const PlannedAddon& a, Manifest& m) {
  std::string bytes;
  Manifest before;
  if (read_file((dir / manifest_name).string(), max_manifest_bytes, bytes) || parse_manifest(bytes, before))
    return false;
  // Equal counts, with every planned key found below, leave no room for an extra file in the old
  // manifest, as long as the planned keys are distinct.
  if (before.files.size() != a.files.size()) return false;
  for (const PlannedFile& f : a.files) {
    const ManifestFile* had = before.find(f.key);
    if (!had || had->size != f.size) return false;
  }
  m.files = std::move(before.files);
  return true;
}

Error hash_files(const fs::path& dir, const PlannedAddon& a, Manifest& m) {
  Lines white;
  if (Error e = ReadLines((dir / whitelist_name).string(), white, UINT64_MAX)) return e;
  NumberMap crcs;
  LinesToMapStringInt(white, crcs);
  for (const PlannedFile& f : a.files) {
    const DigestResult d = digest_of_file((dir / f.key).string());
    if (d.error) return d.error;
    m.files[f.key] = {f.size, crcs[f.key], d.digest};
  }
  return {};
}

}  // namespace

Error sign_fixture_addon(const fs::path& dir, const PlannedAddon& a, const SecretKey& key, std::int64_t now) {
  if (Error e = replace_file((dir / blacklist_name).string(), "")) return e;
  Manifest m;
  if (!hashes_from_before(dir, a, m))
    if (Error e = hash_files(dir, a, m)) return e;
  m.version = fixture_version;
  // Never lower than what the signed X-Plane folders accepted on an earlier run.
  m.sequence = 1;
  m.expires = now + 30 * 86400;
  return write_manifest(dir.string(), m, &key, nullptr, now);
}
