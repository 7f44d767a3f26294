#pragma once
// Builds a repository folder as an add-on's developer publishes it: the add-on's files,
// the remote configuration, the whitelist (key|CRC-32), the sizes list (key|bytes) and
// the blacklist. Used by the engine tests; a publishing tool wants the same lists.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/textfiles.h"

// Whitelist and sizes list of every regular file below `folder` (the repository's own
// objects excepted), keyed by the path relative to the folder with "/" separators.
struct TreeLists {
  NumberMap white, sizes;
};
TreeLists list_tree(const std::string& folder);

// Writes "key|value" lines in ascending key order, replacing the file whole.
Error write_number_list(const std::string& path, const NumberMap& m);

class RepoBuilder {
 public:
  // Fills `folder` (created when missing). The remote configuration starts as
  // name, module, version, locked=false; change it with config().
  RepoBuilder(std::string folder, std::string name, std::string module, std::string version);

  const std::string& folder() const { return folder_; }

  // Writes a file into the repository; publish() lists it with its checksum and size.
  RepoBuilder& file(const std::string& key, const std::string& content);
  // Lists a key with a value of choice: a negative value, a wrong checksum, a key that
  // climbs out of the folder. `size` goes to the sizes list when given.
  RepoBuilder& listed(const std::string& key, std::int64_t value, std::optional<std::int64_t> size = std::nullopt);
  RepoBuilder& black(const std::string& entry);
  // Sets a key of the remote configuration; std::nullopt removes it.
  RepoBuilder& config(const std::string& key, std::optional<std::string> value);
  RepoBuilder& without_sizes();

  // Writes the four text objects from the files present and the entries added.
  void publish() const;

 private:
  std::string folder_;
  ConfigMap config_;
  NumberMap extra_white_, extra_sizes_;
  Lines black_;
  bool sizes_ = true;
};
