#pragma once
// What a check decided an update must do: a value the check hands to the update.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/maps.h"
#include "repository/manifest.h"

struct FetchPlan {
  struct File {
    std::string key;   // as the whitelist lists it
    std::string path;  // where it goes, below the add-on
    std::int64_t crc = -1;
    std::int64_t size = 0;
    bool size_listed = false;
    bool missing = false;  // not on the disk at all, rather than outdated
    // Why the file cannot go where it is listed (a folder in its place, say): the update
    // fails it for that reason and fetches nothing for it. Empty for every other file.
    std::string blocked = {};
  };
  // The files to fetch, in whitelist order.
  std::vector<File> fetch;
  // The blacklisted keys to delete, none of them whitelisted.
  Lines remove;
  // Where the files come from, and the repository's configuration the update records.
  std::string base_url;
  ConfigMap remote;
  // A signed repository's manifest, which every fetched file must match; null when unsigned.
  std::shared_ptr<const Manifest> manifest;

  std::int64_t bytes() const {
    std::int64_t sum = 0;
    for (const File& f : fetch) sum += f.size;
    return sum;
  }
};
