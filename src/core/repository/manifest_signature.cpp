#include "repository/manifest_signature.h"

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
