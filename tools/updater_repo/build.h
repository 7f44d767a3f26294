#pragma once
// Publishing: an add-on folder becomes a repository folder that the updater can read.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "trust/minisign.h"

struct BuildOptions {
  std::string src;       // the add-on folder as the developer keeps it
  std::string out;       // the repository folder, replaced whole at the end
  std::string previous;  // the repository published before, or empty
  std::string name, version, zone = "custom", module;
  bool locked = false;
  // Signing: the key that signs the manifest, the days until the manifest expires, and the
  // key the publisher moves away from, which vouches for the signing one.
  const SecretKey* sign = nullptr;
  const SecretKey* rotate_from = nullptr;
  int expires_days = 30;
  // The manifest without its signature, for the developer to sign with minisign.
  bool manifest = false;
  // A block index for every file of at least block_index_min_bytes, so that updaters fetch
  // only the blocks that changed.
  bool block_indexes = true;
};

struct BuildSummary {
  std::size_t files = 0;
  std::int64_t bytes = 0;
  std::size_t blacklisted = 0;
  std::size_t block_indexes = 0;
  // The manifest's sequence number and expiry (seconds since 1970), when there is one.
  std::uint64_t sequence = 0;
  std::int64_t expires = 0;
};

// Called now and then while files are copied: files done, files in all.
using BuildProgress = std::function<void(std::size_t done, std::size_t total)>;

// Checks the options and the add-on, builds the repository beside `out` and swaps it into
// place. On any error `out` is left as it was.
Error build_repository(const BuildOptions& o, BuildSummary& summary, const BuildProgress& progress);
