#pragma once
// The signed manifest of a repository: what its publisher vouches for, in a file beside the
// lists that a minisign signature file accompanies. It names the version it publishes, a
// sequence number that only grows from one publication to the next, when it stops being
// valid, the strong hash of the configuration and of each list, and every listed file's
// size, CRC-32 and strong hash. It may name the publisher's next key, vouched for by the
// key before it.
//
//   quillmarten_manifest|2
//   version|2.0
//   sequence|1765863000
//   expires|2027-01-15T05:30:00Z
//   config|<hash>
//   whitelist|<hash>
//   sizeslist|<hash>
//   blacklist|<hash>
//   next_key|RWS...                  (both or neither)
//   next_key_signature|<base64>
//   file|<hash>|<crc>|<size>|<key>   (one per whitelisted file, in key order)
//
// Hashes are SHA-256 in lower-case hex: of the lists' bytes as served, and of the
// configuration's lines each ended by a line feed (as the updater reads them).
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/digest.h"
#include "base/maps.h"
#include "repository/file_list.h"
#include "base/textfiles.h"
#include "base/utc_time.h"
#include "repository/format.h"

// The most a manifest may hold, and the most lines: a whitelist's limits, as it lists as
// many files.
inline constexpr std::size_t max_manifest_bytes = std::size_t{256} << 20;
inline constexpr std::size_t max_manifest_lines = 4000000;
// The most a signature file may hold: minisign's own limits on its comments.
inline constexpr std::size_t max_signature_bytes = 20000;

struct ManifestFile {
  std::int64_t size = 0;
  std::int64_t crc = 0;
  Digest hash{};
};

struct Manifest {
  std::string version;
  std::uint64_t sequence = 0;
  std::int64_t expires = 0;  // seconds since 1970, UTC
  Digest config{}, whitelist{}, sizeslist{}, blacklist{};
  // The next key's one-line form, and the signature of next_key_statement() by the key
  // before it; both empty when there is none.
  std::string next_key, next_key_signature;
  std::unordered_map<std::string, ManifestFile, KeyHash, std::equal_to<>> files;

  const ManifestFile* find(std::string_view key) const {
    const auto it = files.find(key);
    return it == files.end() ? nullptr : &it->second;
  }
};

// What the key before signs to vouch for the next one.
std::string next_key_statement(std::string_view next_key);

// The manifest's bytes.
std::string manifest_text(const Manifest& m);

// Takes a manifest's bytes as they come, within the limits above: a hostile server cannot
// make one cost more than a whitelist may.
class ManifestReader {
 public:
  ManifestReader();
  ManifestReader(const ManifestReader&) = delete;
  ManifestReader& operator=(const ManifestReader&) = delete;

  // Fails once the manifest broke a rule; every later piece is refused the same way.
  Error feed(std::string_view piece);
  // The body has ended: the manifest, when it is whole.
  Error finish();
  Manifest manifest;

 private:
  void line(std::string_view text);
  void fail(std::string why);
  LineSplitter splitter_;
  std::size_t bytes_ = 0, lines_ = 0;
  unsigned seen_ = 0;  // which of the single fields were met
  Error error_;
};
Error parse_manifest(std::string_view bytes, Manifest& out);

// How the configuration is hashed: its lines, each ended by a line feed.
Digest config_digest(const Lines& lines);

