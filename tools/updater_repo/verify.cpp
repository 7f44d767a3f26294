/*
 * Compares a published folder with its own configuration, lists, manifest and block indexes, and
 * writes what it finds into one VerifyReport. verify_repository drives the work: the configuration
 * comes first, then the whitelist, whose entries are compared with the files on disk. That pass
 * also collects the large files for the block index check and the case-folded names for the
 * blacklist check, so both must follow it. Findings go into problems or notes and the run usually
 * carries on, so a single call shows as much as possible. The files are only read.
 */
#include "verify.h"

#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include <chrono>

#include "base/checksum.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/textfiles.h"
#include "repository/block_index.h"
#include "repository/format.h"
#include "repository/manifest.h"
#include "repository/manifest_signature.h"
#include "file_names.h"

namespace fs = std::filesystem;

namespace {

// Reads a "key|value" list the way the updater does, reporting the lines it would pass
// over and keys given twice. Returns false when the file cannot be read.
template <class Map>
bool read_list(const fs::path& file, const char* what, Map& out, VerifyReport& r, Error& error) {
  Lines lines;
  error = ReadLines(file.string(), lines, any_file_size);
  if (error) return false;
  // Each line is parsed into a map of its own. Parsing the whole list in one go would hide which
  // line was ignored and which key came twice.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Map one;
    if constexpr (std::is_same_v<Map, NumberMap>)
      LinesToMapStringInt({lines[i]}, one);
    else
      LinesToMapStringString({lines[i]}, one);
    if (one.empty()) {
      r.problems.push_back(std::string(what) + " line " + std::to_string(i + 1) + " " + quote_name(lines[i]) +
                           " is not \"key|value\" and the updater ignores it");
      continue;
    }
    // One line went in, so the first entry is the line's key and value.
    const auto& [key, value] = *one.begin();
    // emplace leaves an existing entry alone, hence the assignment below: after "a|1" and "a|2"
    // the clash is reported and out["a"] ends as 2, the value the updater would use.
    if (!out.emplace(key, value).second) {
      r.problems.push_back(std::string(what) + " lists " + quote_name(key) + " twice; the updater takes the later line");
      out[key] = value;
    }
  }
  return true;
}

// An unreadable configuration ends only this check; the caller still goes on to the lists and
// files.
void check_config(const fs::path& dir, VerifyReport& r) {
  ConfigMap config;
  Error error;
  if (!read_list(dir / local_config_name, local_config_name, config, r, error)) {
    r.problems.push_back(std::string("cannot read ") + local_config_name + ": " + error.text());
    return;
  }
  for (const char* key : {"name", "module", "version", "locked"})
    if (!config.contains(key)) r.problems.push_back(std::string(local_config_name) + " lacks the key \"" + key + "\"");
  // A configuration without a zone is treated as zone "custom", so its module address is checked
  // too.
  const std::string zone = config.contains("zone") ? config["zone"] : "custom";
  if (zone == "custom" && config.contains("module")) {
    const std::string& m = config["module"];
    const std::string scheme = fold_case(m.substr(0, m.find(':') + 1));
    if (scheme != "http:" && scheme != "https:")
      r.problems.push_back("module " + quote_name(m) + " is not an http:// or https:// address, which zone \"custom\" needs");
  }
}

// Why a whitelist key cannot be fetched and stored as a file of the add-on, or "".
std::string key_problem(const std::string& key) {
  // Walks the key one path element at a time: "a/b/c.txt" is tested as "a", "b" and "c.txt", and
  // the first element with a problem decides the answer. A leading or doubled slash hands
  // name_problem an empty element.
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = key.find('/', start);
    const std::string element = key.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (const std::string why = name_problem(element); !why.empty()) return "element " + quote_name(element) + " " + why;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Only a key without a slash is compared with the updater's own files; the same name inside a
  // subfolder passes.
  if (key.find('/') == std::string::npos && is_updater_file(key))
    return "is one of the updater's own files and would overwrite the user's copy";
  return "";
}

// The signed manifest against the key, the clock, the configuration, the lists and the files.
void check_manifest(const fs::path& dir, const NumberMap& white, const PublicKey* key, VerifyReport& r) {
  // A missing manifest is a problem only if the caller gave a key, since an unsigned repository is
  // otherwise accepted. One that cannot be read or parsed ends this check, as nothing below can be
  // compared without it.
  std::string bytes;
  if (!fs::exists(dir / manifest_name)) {
    if (key) r.problems.push_back(std::string("no ") + manifest_name + ": the repository is not signed");
    return;
  }
  Manifest m;
  Error e = read_file((dir / manifest_name).string(), max_manifest_bytes, bytes);
  if (!e) e = parse_manifest(bytes, m);
  if (e) {
    r.problems.push_back(std::string("cannot read ") + manifest_name + ": " + e.text());
    return;
  }
  // Whatever the outcome for the signature, the checks below still run, so content differences are
  // reported alongside a signature problem.
  if (!key) {
    r.notes.push_back("the manifest's signature was not checked: give the publisher's key with --public-key");
  } else {
    std::string sig_text;
    Signature sig;
    e = read_file((dir / manifest_signature_name).string(), max_signature_bytes, sig_text);
    if (!e) e = parse_signature(sig_text, sig);
    MessageHash hash;
    // The hash covers the bytes as read from disk, not the parsed manifest, so any change to the
    // file changes it.
    hash.update(bytes);
    std::optional<PublicKey> next;
    // Runs only if the signature was read and parsed; otherwise e still holds the earlier error,
    // and that is the one reported.
    if (!e) e = check_manifest_signature(hash.finish(), sig, m, *key, next);
    if (e)
      r.problems.push_back(std::string(manifest_signature_name) + ": " + e.text());
    else if (next)
      r.notes.push_back("signed by key " + key_id_text(next->id) + ", which key " + key_id_text(key->id) +
                        " vouched for: updaters move to it");
  }
  using namespace std::chrono;
  // Both sides are seconds since the Unix epoch. The comparison is strict, so the manifest still
  // counts as current during the very second it expires.
  if (duration_cast<seconds>(system_clock::now().time_since_epoch()).count() > m.expires)
    r.problems.push_back("the manifest expired on " + utc_date_text(m.expires) + ": build the repository again");

  ConfigMap config;
  Lines config_lines;
  // ReadLines returns an error, so the negation means success. A failed read is passed over here
  // because check_config has already reported it.
  if (!ReadLines((dir / local_config_name).string(), config_lines, any_file_size)) {
    LinesToMapStringString(config_lines, config);
    if (config_digest(config_lines) != m.config)
      r.problems.push_back(std::string(local_config_name) + " is not the one the manifest signed");
    // A missing version key reads as an empty string here and is compared as such; the entry this
    // adds stays in the local map.
    if (config["version"] != m.version)
      r.problems.push_back("the manifest is for version " + quote_name(m.version) + ", " + local_config_name +
                           " offers " + quote_name(config["version"]));
  }
  for (const auto& [name, signed_hash] : {std::pair{whitelist_name, &m.whitelist},
                                          std::pair{sizeslist_name, &m.sizeslist},
                                          std::pair{blacklist_name, &m.blacklist}}) {
    // A list whose digest cannot be taken gets the same message as one that differs.
    const DigestResult d = digest_of_file((dir / name).string());
    if (d.error || d.digest != *signed_hash)
      r.problems.push_back(std::string(name) + " is not the one the manifest signed");
  }
  // Copying into a std::map puts the messages in key order, whatever order NumberMap keeps.
  for (const auto& [key_name, crc] : std::map<std::string, std::int64_t>(white.begin(), white.end())) {
    const ManifestFile* f = m.find(key_name);
    if (!f) {
      r.problems.push_back(quote_name(key_name) + " is whitelisted but not in the manifest");
      continue;
    }
    // No continue here: the file itself is still compared with the manifest, so one key can yield
    // two messages.
    if (f->crc != crc) r.problems.push_back(quote_name(key_name) + " has another CRC-32 in the manifest");
    const fs::path file = dir / fs::path(key_name);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;  // told already
    const DigestResult d = digest_of_file(file.string());
    if (d.error)
      r.problems.push_back("cannot read " + quote_name(key_name) + ": " + d.error.text());
    else if (d.digest != f->hash || static_cast<std::int64_t>(fs::file_size(file, ec)) != f->size)
      r.problems.push_back(quote_name(key_name) + " is not the file the manifest signed");
  }
  // The opposite direction of the loop above, catching manifest entries that the whitelist does
  // not have.
  for (const auto& [key_name, f] : m.files)
    if (!white.contains(key_name))
      r.problems.push_back(quote_name(key_name) + " is in the manifest but not in the whitelist");
}

// The block indexes against the files: each file of block_index_min_bytes or more (`big`,
// with the CRC-32 the whitelist gives) has one that describes it as it is now, and the
// folder holds nothing else. Without the folder updaters fetch changed files whole, as
// from any repository built before indexes were.
void check_block_indexes(const fs::path& dir, const std::map<std::string, std::int64_t>& big, VerifyReport& r) {
  const std::string folder_name(block_index_folder);
  const fs::path folder = dir / folder_name;
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link in the folder's place counts as
  // present and is not mistaken for a repository without indexes.
  if (!fs::exists(fs::symlink_status(folder, ec))) {
    if (!big.empty())
      r.notes.push_back("no block indexes in " + folder_name + ": updaters fetch a changed file whole; build again to add them");
    return;
  }
  const std::string suffix(block_index_suffix);
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  // Each increment sets ec afresh, so errors from the tests in the body do not end the walk. A
  // failed increment does, and ec then carries the reason to the message after the loop.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Real folders are passed over and descended into. A link to a folder is not followed, so it
    // falls through and is reported as an entry that does not belong.
    if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
    const std::string rel = it->path().lexically_relative(folder).generic_string();
    // ends_with is tested first, which keeps the subtraction from wrapping for names shorter than
    // the suffix. What is left after cutting the suffix must be a key in big.
    const bool index_of_big = rel.ends_with(suffix) && big.contains(rel.substr(0, rel.size() - suffix.size()));
    if (!index_of_big || !it->is_regular_file(ec) || it->is_symlink(ec))
      r.problems.push_back(quote_name(folder_name + "/" + rel) + " is not the block index of a listed file of 8 MiB or more: remove it");
  }
  if (ec) r.problems.push_back("cannot read " + folder_name + ": " + ec.message());

  for (const auto& [key, listed_crc] : big) {
    const std::string index_name = block_index_key(key);
    const fs::path path = dir / fs::path(index_name);
    // A link in place of the index is refused even if it points to a regular file.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
      r.problems.push_back(quote_name(key) + " has no block index " + quote_name(index_name) +
                           ": updaters fetch it whole when it changes");
      continue;
    }
    std::string bytes;
    BlockIndex published, now;
    Error e = read_file(path.string(), max_block_index_bytes, bytes);
    if (!e) e = parse_block_index(bytes, published);
    if (e) {
      r.problems.push_back("the block index of " + quote_name(key) + " cannot be used: " + e.text());
      continue;
    }
    // The file is indexed again with the published block size, as block checksums are only
    // comparable when the blocks cover the same ranges.
    if (Error read = build_block_index((dir / fs::path(key)).string(), now, published.block_size)) {
      r.problems.push_back("cannot read " + quote_name(key) + ": " + read.text());
      continue;
    }
    // The cheapest explanation wins: size, then CRC-32, then blocks. An empty string at the end
    // means the index matches.
    std::string why;
    if (published.file_size != now.file_size) {
      why = "it is for " + std::to_string(published.file_size) + " bytes, the file has " + std::to_string(now.file_size);
    } else if (published.crc != now.crc || (listed_crc >= 0 && listed_crc <= max_crc && published.crc != listed_crc)) {
      // Reached when the CRC-32 differs from the file's or from the whitelist's. A listed value
      // below 0 or above max_crc is left out of that comparison.
      why = "its CRC-32 " + std::to_string(published.crc) + " is not the file's";
    } else {
      std::size_t differ = 0;
      // Each comparison adds 0 or 1. Using i for both lists relies on equal file and block sizes
      // giving equal block counts.
      for (std::size_t i = 0; i < now.blocks.size(); ++i) differ += published.blocks[i] != now.blocks[i];
      if (differ > 0)
        why = std::to_string(differ) + " of its " + std::to_string(now.blocks.size()) + " blocks are not the file's";
    }
    if (!why.empty()) r.problems.push_back("the block index of " + quote_name(key) + " is stale: " + why + "; build again");
  }
}

}  // namespace

Error verify_repository(const std::string& dir_name, VerifyReport& r, const PublicKey* key) {
  // Clears what an earlier run left, so a caller can reuse the report.
  r = {};
  const fs::path dir(dir_name);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Error(quote_name(dir_name) + " is not a folder");

  check_config(dir, r);

  NumberMap white;
  Error error;
  if (!read_list(dir / whitelist_name, whitelist_name, white, r, error)) {
    r.problems.push_back(std::string("cannot read ") + whitelist_name + ": " + error.text());
    // No error is returned, because the folder exists and the finding is in the report. Without a
    // whitelist the remaining checks have nothing to compare with, so they are skipped.
    return {};
  }
  NumberMap sizes;
  // On failure read_list leaves sizes empty, so the later loop over it does nothing, and
  // have_sizes keeps each file from being reported as missing from the list.
  const bool have_sizes = read_list(dir / sizeslist_name, sizeslist_name, sizes, r, error);
  if (!have_sizes) r.notes.push_back(std::string("no ") + sizeslist_name + ": users see no download sizes");

  // Sorted order keeps the report stable and decides which of two keys differing in case is named
  // first.
  const std::map<std::string, std::int64_t> sorted(white.begin(), white.end());
  // Maps each folded key to the first key that produced it. Keys rejected by key_problem never get
  // in.
  std::map<std::string, std::string> by_folded;
  std::map<std::string, std::int64_t> big;  // the files that get a block index, with their CRC-32
  for (const auto& [key, expected] : sorted) {
    if (const std::string why = key_problem(key); !why.empty()) {
      r.problems.push_back(quote_name(key) + ": " + why);
      continue;
    }
    if (const auto [it, added] = by_folded.emplace(fold_case(key), key); !added)
      r.problems.push_back(quote_name(it->second) + " and " + quote_name(key) + " differ only in case, so Windows and macOS would keep one");
    const fs::path file = dir / fs::path(key);
    if (!fs::is_regular_file(file, ec)) {
      r.problems.push_back(quote_name(key) + " is listed but missing");
      continue;
    }
    const auto size = static_cast<std::int64_t>(fs::file_size(file, ec));
    // The totals cover just the listed files that have usable names and are present.
    ++r.files;
    r.bytes += size;
    // Added before the checksum is compared, so a file with a wrong CRC-32 still has its block
    // index checked.
    if (static_cast<std::uint64_t>(size) >= block_index_min_bytes) big.emplace(key, expected);
    // Three cases: above max_crc gives a note, 0 to max_crc is compared with the file, and a
    // negative value is not compared at all.
    if (expected > max_crc) {
      r.notes.push_back(quote_name(key) + " has a checksum above 32 bits, so every update fetches it again");
    } else if (expected >= 0) {
      const CrcResult crc = CRC32FromFile(file.string());
      if (crc.error)
        r.problems.push_back("cannot read " + quote_name(key) + ": " + crc.error.text());
      else if (crc.crc != expected)
        r.problems.push_back(quote_name(key) + " has CRC-32 " + std::to_string(crc.crc) + ", the whitelist says " + std::to_string(expected));
    }
    if (!have_sizes) continue;
    if (const auto s = sizes.find(key); s == sizes.end())
      r.problems.push_back(quote_name(key) + " is missing from " + sizeslist_name);
    else if (s->second != size)
      r.problems.push_back(quote_name(key) + " has " + std::to_string(size) + " bytes, the sizes list says " + std::to_string(s->second));
  }
  // The per-file loop sees only whitelisted keys, so leftovers in the sizes list have to be found
  // from this side.
  for (const auto& [key, size] : std::map<std::string, std::int64_t>(sizes.begin(), sizes.end()))
    if (!white.contains(key)) r.problems.push_back(quote_name(key) + " is in " + sizeslist_name + " but not in the whitelist");
  check_manifest(dir, white, key, r);
  check_block_indexes(dir, big, r);

  Lines black;
  if (ReadLines((dir / blacklist_name).string(), black, any_file_size)) {
    r.notes.push_back(std::string("no ") + blacklist_name + ": updaters keep applying the last blacklist they saw");
    return {};
  }
  // Entries are folded before the lookup, so a blacklisted name that differs from a whitelisted
  // one only in case is reported as well.
  for (const std::string& entry : black)
    if (by_folded.contains(fold_case(entry)))
      r.problems.push_back(quote_name(entry) + " is both whitelisted and blacklisted: every update would delete it");
  // Success means the check ran to its end; callers must look at problems to learn whether the
  // repository is in order.
  return {};
}
