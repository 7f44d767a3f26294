#include "repository/manifest_signature.h"

#include <utility>

#include "base/files.h"
#include "base/paths.h"
#include "base/textfiles.h"
#include "repository/format.h"

Error check_manifest_signature(const std::array<unsigned char, 64>& prehash, const Signature& sig, const Manifest& m,
                               const PublicKey& trusted, std::optional<PublicKey>& next) {
  next.reset();
  PublicKey named;
  if (!m.next_key.empty() && parse_public_key(m.next_key, named)) return Error("its next key cannot be read");
  const bool names_next = !m.next_key.empty();
  const bool vouched = names_next && verify_text(next_key_statement(m.next_key), m.next_key_signature, trusted);
  if (sig.id == trusted.id) {
    if (Error e = verify_signature(prehash, sig, trusted)) return e;
    // A next key other than the trusted one must be the trusted key's choice.
    if (names_next && named != trusted && !vouched)
      return Error("its next key " + key_id_text(named.id) + " is not vouched for by key " + key_id_text(trusted.id));
    return {};
  }
  if (!names_next || named.id != sig.id)
    return Error("signed by key " + key_id_text(sig.id) + ", not by key " + key_id_text(trusted.id));
  if (!vouched)
    return Error("signed by key " + key_id_text(sig.id) + ", which key " + key_id_text(trusted.id) +
                 " did not vouch for");
  if (Error e = verify_signature(prehash, sig, named)) return e;
  next = named;
  return {};
}

Error write_manifest(const std::string& dir, Manifest& m, const SecretKey* key, const SecretKey* vouching,
                     std::int64_t now) {
  Lines config;
  if (Error e = ReadLines(join_path(dir, local_config_name), config, UINT64_MAX)) return e;
  m.config = config_digest(config);
  for (const auto& [name, hash] : {std::pair{whitelist_name, &m.whitelist}, std::pair{sizeslist_name, &m.sizeslist},
                                   std::pair{blacklist_name, &m.blacklist}}) {
    const DigestResult d = digest_of_file(join_path(dir, name));
    if (d.error) return d.error;
    *hash = d.digest;
  }
  m.next_key.clear();
  m.next_key_signature.clear();
  if (key && vouching) {
    m.next_key = public_key_text(key->public_key());
    m.next_key_signature = sign_text(next_key_statement(m.next_key), *vouching);
  }
  const std::string text = manifest_text(m);
  const std::string comment = "timestamp:" + std::to_string(now) + "\tfile:" + manifest_name + "\thashed";
  if (Error e = replace_file(join_path(dir, manifest_name), text)) return e;
  if (!key) return {};
  return replace_file(join_path(dir, manifest_signature_name), sign_message(text, *key, comment));
}
