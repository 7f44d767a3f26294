// Signed repositories: the manifest fetched and checked before the check trusts anything
// the repository serves, the lists held to it, and what it vouches for recorded.
#include <charconv>

#include "addons/addon.h"
#include "base/paths.h"
#include "base/utc_time.h"
#include "base/session_log.h"
#include "net/http.h"
#include "repository/manifest_signature.h"

namespace {

// Starts with a space because it is appended to a finished sentence.
const char* const nothing_changed = " Nothing was changed.";

std::string signed_by_text(const KeyId& id, std::int64_t expires) {
  return "Signed by key " + key_id_text(id) + ", valid until " + utc_date_text(expires);
}

// The highest sequence accepted from each repository address.
ConfigMap read_sequences(const std::string& base_path) {
  ConfigMap m;
  // A file that cannot be read counts as no sequences at all, and entries read before the failure
  // are dropped.
  if (ReadConfig(join_path(base_path, accepted_sequence_name), m)) m.clear();
  return m;
}

std::uint64_t accepted_sequence(const ConfigMap& m, const std::string& base_url) {
  const auto it = m.find(base_url);
  std::uint64_t n = 0;
  // An unknown address or a value that is not a number leaves n at 0, and no sequence is lower
  // than that.
  if (it != m.end()) std::from_chars(it->second.data(), it->second.data() + it->second.size(), n);
  return n;
}

// Takes a small body whole, refusing one past `most` bytes.
BodyPieces collect(std::string& out, std::size_t most) {
  // The closure holds `out` by reference, so the string must live until the fetch ends. The size
  // is tested before appending, so `out` never grows past `most`.
  return [&out, most](std::string_view piece) {
    if (out.size() + piece.size() > most) return Error("larger than " + std::to_string(most) + " bytes");
    out += piece;
    return Error();
  };
}

}  // namespace

std::optional<std::string> Addon::pinned_key() const {
  std::lock_guard g(lock);
  const bool beta = conf.beta.installed && conf.beta.enabled;
  // The beta map counts only while the beta is both installed and enabled, so switching channels
  // can change the pinned key, or whether there is one.
  const ConfigMap& m = beta ? maps.beta : maps.local;
  const auto it = m.find(public_key_key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

void Addon::describe_signing() {
  std::string text = "Unsigned repository";
  // pinned_key takes the lock itself, so the text is made up before the guard below is taken.
  if (const std::optional<std::string> key = pinned_key()) {
    PublicKey k;
    text = parse_public_key(*key, k) ? "Signed repository, but the key in its configuration cannot be read"
                                     : "Signed by key " + key_id_text(k.id);
  }
  std::lock_guard g(lock);
  state_.signing = std::move(text);
}

// Starts the signature's fetch on the steps pool, streams the manifest meanwhile, and returns once
// both have ended. Failures are left in out.error for accept_manifest to report.
Task<void> Addon::fetch_manifest(std::string from, ManifestFetch& out) {
  // The signature is small: it comes in beside the manifest rather than after it.
  const auto fetch_signature = [](const AddonServices& svc, std::string url, std::string& text, std::stop_token cancel,
                                  Error& failed) -> Task<void> {
    failed = co_await fetch_pieces(svc.http, svc.steps, url, collect(text, max_signature_bytes), std::move(cancel));
  };
  Error sig_error;
  const Signal sig_in(svc.steps);
  start_on(svc.steps,
           fetch_signature(svc, from + manifest_signature_name, out.signature_text, job_cancel_, sig_error),
           [sig_in] { sig_in.set(); });
  // The manifest is hashed as it streams in, for its signature, and only its entries kept.
  out.error = co_await fetch_pieces(
      svc.http, svc.steps, from + manifest_name,
      [&out](std::string_view piece) {
        out.hash.update(piece);
        return out.reader.feed(piece);
      },
      job_cancel_);
  if (!out.error) out.error = out.reader.finish();
  // Waited for even when the manifest failed: the other task still writes to sig_error and
  // out.signature_text, which must not go away under it.
  co_await sig_in.wait();
  // The manifest's own error wins; the signature's is told only when the manifest came whole.
  if (!out.error && sig_error) out.error = Error(std::string(manifest_signature_name) + ": " + sig_error.text());
}

// Returns true with out.manifest still null for an unsigned repository, and true with it set once
// every test has passed. A refusal sets the status and returns false; a stop returns false and
// leaves the status alone.
bool Addon::accept_manifest(ManifestFetch& fetched, const Lines& config_lines, const ConfigMap& remote,
                            SignedCheck& out) {
  const std::optional<std::string> pinned_text = pinned_key();
  if (!pinned_text) return true;
  const std::string url = base_url + manifest_name;
  const auto refuse = [this, &url](const std::string& why) {
    LogInfo("Refused " + url, why);
    state(StatusCode::RemoteError, signature_not_valid_text, url + " : " + why + "." + nothing_changed);
  };
  PublicKey pinned;
  if (Error e = parse_public_key(*pinned_text, pinned)) {
    refuse("the public_key of the addon's configuration cannot be read: " + e.text());
    return false;
  }
  if (stopping()) return false;
  Error e = fetched.error;
  Signature sig;
  if (!e) e = parse_signature(fetched.signature_text, sig);
  if (e) {
    refuse(e.text());
    return false;
  }

  const Manifest& m = fetched.reader.manifest;
  // Comes before the expiry, sequence, version and configuration tests, since those fields mean
  // nothing until the signature holds. A later test can still refuse after rotated_to was filled
  // in; record_manifest ignores it then, because out.manifest stays null.
  if ((e = check_manifest_signature(fetched.hash.finish(), sig, m, pinned, out.rotated_to))) {
    refuse(e.text());
    return false;
  }

  // The second of expiry itself is still accepted.
  if (now_seconds() > m.expires) {
    LogInfo("Refused " + url, "expired at " + utc_time_text(m.expires));
    state(StatusCode::RemoteError, "Repository metadata expired on " + utc_date_text(m.expires),
          "The addon developer must publish the repository again." + std::string(nothing_changed));
    return false;
  }
  const std::uint64_t before = accepted_sequence(read_sequences(base_path), base_url);
  // An equal sequence passes, so an unchanged repository can be checked again: after 7, both 7 and
  // 8 are accepted and 6 is refused.
  if (m.sequence < before) {
    LogInfo("Refused " + url, "sequence " + std::to_string(m.sequence) + " after " + std::to_string(before));
    state(StatusCode::RemoteError, "Repository metadata is older than what was installed",
          "Its sequence number is " + std::to_string(m.sequence) + ", this addon already accepted " +
              std::to_string(before) + ": the server may be serving an old copy." + nothing_changed);
    return false;
  }
  const auto version = remote.find("version");
  if (version == remote.end() || version->second != m.version) {
    refuse("it was signed for version " + m.version + ", not the one " + local_config_name + " offers");
    return false;
  }
  // The version alone is not enough: the digest over the configuration's lines also catches a
  // change to another value.
  if (config_digest(config_lines) != m.config) {
    refuse(std::string(local_config_name) + " is not the one that was signed");
    return false;
  }
  // Moved out last, because `m` refers to this manifest and the tests above read it.
  out.manifest = std::make_shared<const Manifest>(std::move(fetched.reader.manifest));
  return true;
}

// Needs a manifest in `c`, as it is dereferenced unchecked. The hashes cover the lists as served,
// and the loop then compares the parsed entries with the manifest one by one. `differs` names the
// first list that fails.
bool Addon::lists_match_manifest(const SignedCheck& c, const RemoteLists& lists) {
  if (stopping()) return false;
  const Manifest& m = *c.manifest;
  std::string differs;
  if (lists.white_hash != m.whitelist)
    differs = whitelist_name;
  else if (lists.sizes_hash != m.sizeslist)
    differs = sizeslist_name;
  else if (lists.black_hash != m.blacklist)
    differs = blacklist_name;
  else if (lists.white.size() != m.files.size())
    differs = whitelist_name;
  else
    for (const FileEntry& entry : lists.white) {
      const ManifestFile* f = m.find(entry.key);
      // size_listed is tested apart from the size: load_remote_sizes resets sizes to 0 when the
      // list breaks off, which would equal the size of an empty file.
      if (!f || f->crc != entry.file.crc || f->size != entry.file.size || !entry.file.size_listed) {
        differs = whitelist_name;
        break;
      }
    }
  if (differs.empty()) return true;
  const std::string url = base_url + differs;
  LogInfo("Refused " + url, "it is not the list that was signed");
  state(StatusCode::RemoteError, signature_not_valid_text,
        url + " : it is not the list that was signed." + std::string(nothing_changed));
  return false;
}

void Addon::record_manifest(const SignedCheck& c, FetchPlan& plan) {
  if (!c.manifest) return;
  // From here signed_expectation finds the hashes it holds fetched files to.
  plan.manifest = c.manifest;
  const Manifest& m = *c.manifest;
  ConfigMap sequences = read_sequences(base_path);
  // Written only when the number changes, so repeated checks of one manifest leave the file alone.
  // A failed write is logged and does not stop the rest.
  if (accepted_sequence(sequences, base_url) != m.sequence) {
    sequences[base_url] = std::to_string(m.sequence);
    const std::string path = join_path(base_path, accepted_sequence_name);
    if (Error e = WriteConfig(path, sequences)) LogInfo("Error writing " + path, e);
  }
  KeyId signer;
  if (c.rotated_to) {
    // The publisher moved to the key its old one vouched for: it is pinned from now on.
    const std::string key = public_key_text(*c.rotated_to);
    bool beta;
    ConfigMap written;
    {
      std::lock_guard g(lock);
      // Read under the same lock as the map it selects, so the key goes to the file that belongs
      // to that map.
      beta = conf.beta.installed && conf.beta.enabled;
      ConfigMap& conf_map = beta ? maps.beta : maps.local;
      conf_map[public_key_key] = key;
      // Copied so that the file can be written after the lock is released.
      written = conf_map;
    }
    LogInfo("Now trusting key " + key_id_text(c.rotated_to->id) + " for " + base_path);
    WriteMap(beta ? file.beta : file.local, written);
    signer = c.rotated_to->id;
  } else {
    PublicKey pinned;
    // With no readable key there is no signer to name, and state_.signing keeps its earlier text.
    if (parse_public_key(pinned_key().value_or(""), pinned)) return;
    signer = pinned.id;
  }
  std::lock_guard g(lock);
  state_.signing = signed_by_text(signer, m.expires);
}
