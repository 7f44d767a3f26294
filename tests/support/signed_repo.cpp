/*
 * Turns a folder's published lists into a signed manifest: the whitelist decides which files go in
 * and gives their checksums, the size list gives their sizes, and the digests are computed from
 * the files on disk, so signing must come after the last change to them.
 */
#include "support/signed_repo.h"

#include <stdexcept>

#include "base/digest.h"
#include "base/paths.h"
#include "base/textfiles.h"
#include "repository/format.h"
#include "repository/manifest_signature.h"

TestKey make_test_key() {
  TestKey k;
  generate_key(*k.secret);
  k.pub = k.secret->public_key();
  k.text = public_key_text(k.pub);
  return k;
}

std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void sign_repo(const std::string& folder, const TestKey& key, const SignOptions& o) {
  ConfigMap config;
  Lines white, sizes;
  // Both readers give a true result on failure, so either list missing ends the signing here.
  if (ReadConfig(join_path(folder, local_config_name), config) ||
      ReadLines(join_path(folder, whitelist_name), white, UINT64_MAX))
    throw std::runtime_error("no published repository in " + folder);
  NumberMap crcs, bytes;
  LinesToMapStringInt(white, crcs);
  // Unlike the whitelist, this list may be unreadable: bytes then stays empty, and bytes[k] below
  // adds a default entry instead of failing.
  if (!ReadLines(join_path(folder, sizeslist_name), sizes, UINT64_MAX)) LinesToMapStringInt(sizes, bytes);
  Manifest m;
  m.version = config["version"];
  m.sequence = o.sequence;
  m.expires = o.expires;
  for (const auto& [k, crc] : crcs) {
    const DigestResult d = digest_of_file(join_path(folder, k));
    if (d.error) throw std::runtime_error(d.error.text());
    m.files[k] = {bytes[k], crc, d.digest};
  }
  if (Error e = write_manifest(folder, m, key.secret.get(), o.vouching ? o.vouching->secret.get() : nullptr,
                               unix_now()))
    throw std::runtime_error(e.text());
}
