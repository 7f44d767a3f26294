#pragma once
// The repository's lists as one check takes them in.
#include <optional>

#include "base/digest.h"
#include "base/maps.h"
#include "net/kept_copy.h"
#include "repository/file_list.h"

struct RemoteLists {
  // The whitelist, with each file's listed size.
  FileList white;
  // What the update deletes.
  Lines black;
  // Lists that could not be had and that the check needs.
  int errors = 0;
  // For a signed repository: each list's hash, taken as it streams in, when it came whole.
  bool hash = false;
  std::optional<Digest> white_hash, sizes_hash, black_hash;
  // The copies kept of the lists as they came, each put in place once its list was taken
  // whole; for a signed repository only once its manifest holds them all (keep_copies).
  std::optional<KeptCopy> white_copy, sizes_copy, black_copy;
};

// Puts a copy just fetched in place of the one kept before; the log tells when it cannot be.
void keep_copy(KeptCopy& copy);
// The same for each list's copy.
void keep_copies(RemoteLists& lists);
