#pragma once
// The repository's lists as one check takes them in.
#include <optional>

#include "base/digest.h"
#include "base/maps.h"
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
};
