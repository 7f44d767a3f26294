/*
 * Gathers a repository's files and list entries through chained calls and writes its lists on
 * publish(). file() writes to disk at once, while listed(), black(), config() and without_sizes()
 * only change members, so they show at the next publish(). That call scans the folder with
 * list_tree(), lays the added entries over the result and throws std::runtime_error when an object
 * cannot be written.
 */
#include "support/repo_builder.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "base/files.h"
#include "repository/format.h"
#include "repository/manifest.h"
#include "base/checksum.h"

namespace fs = std::filesystem;

namespace {

// Compares the whole relative key, so a file with one of these names in a subfolder is still
// listed.
bool is_repository_object(const std::string& key) {
  return key == local_config_name || key == whitelist_name || key == sizeslist_name || key == blacklist_name ||
         key == manifest_name || key == manifest_signature_name;
}

void write_whole(const std::string& path, const std::string& bytes) {
  if (Error e = replace_file(path, bytes)) throw std::runtime_error(e.text());
}

}  // namespace

TreeLists list_tree(const std::string& folder) {
  TreeLists lists;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string key = fs::relative(entry.path(), folder).generic_string();
    if (is_repository_object(key)) continue;
    CrcResult crc = CRC32FromFile(entry.path().string());
    if (crc.error) throw std::runtime_error(crc.error.text());
    lists.white[key] = crc.crc;
    lists.sizes[key] = static_cast<std::int64_t>(entry.file_size());
  }
  return lists;
}

Error write_number_list(const std::string& path, const NumberMap& m) {
  std::vector<const NumberMap::value_type*> entries;
  for (const auto& kv : m) entries.push_back(&kv);
  // Sorting pointers gives the same file for the same entries, whatever order the map iterates in,
  // without copying them.
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string bytes;
  for (const auto* kv : entries) bytes += kv->first + "|" + std::to_string(kv->second) + "\n";
  return replace_file(path, bytes);
}

RepoBuilder::RepoBuilder(std::string folder, std::string name, std::string module, std::string version)
    : folder_(std::move(folder)),
      config_{{"name", std::move(name)}, {"module", std::move(module)}, {"version", std::move(version)},
              {"locked", "false"}} {
  fs::create_directories(folder_);
}

RepoBuilder& RepoBuilder::file(const std::string& key, const std::string& content) {
  const fs::path p = fs::path(folder_) / key;
  // Folder by folder below the repository's: the library's own call gives up on keys
  // thousands of folders deep.
  fs::path made = folder_;
  // For "a/b/c.txt" this makes a, then a/b; a folder that already exists is no error, and a key
  // without folders skips the loop.
  for (const fs::path& element : fs::path(key).parent_path()) fs::create_directory(made /= element);
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  return *this;
}

RepoBuilder& RepoBuilder::listed(const std::string& key, std::int64_t value, std::optional<std::int64_t> size) {
  extra_white_[key] = value;
  if (size) extra_sizes_[key] = *size;
  return *this;
}

RepoBuilder& RepoBuilder::black(const std::string& entry) {
  black_.push_back(entry);
  return *this;
}

RepoBuilder& RepoBuilder::config(const std::string& key, std::optional<std::string> value) {
  if (value)
    config_[key] = *value;
  else
    config_.erase(key);
  return *this;
}

RepoBuilder& RepoBuilder::without_sizes() {
  sizes_ = false;
  return *this;
}

void RepoBuilder::publish() const {
  TreeLists lists = list_tree(folder_);
  // Added entries win over scanned ones: listed("a.txt", -1) replaces the real checksum, but the
  // real size stays unless a size was given too.
  for (const auto& [k, v] : extra_white_) lists.white[k] = v;
  for (const auto& [k, v] : extra_sizes_) lists.sizes[k] = v;
  if (Error e = WriteConfig(folder_ + "/" + local_config_name, config_)) throw std::runtime_error(e.text());
  if (Error e = write_number_list(folder_ + "/" + whitelist_name, lists.white)) throw std::runtime_error(e.text());
  const std::string sizes_path = folder_ + "/" + sizeslist_name;
  if (sizes_) {
    if (Error e = write_number_list(sizes_path, lists.sizes)) throw std::runtime_error(e.text());
  } else {
    // An earlier publish() may have left a sizes list; removing one that is not there is no error.
    fs::remove(sizes_path);
  }
  // With no entries the blacklist is still written, as an empty file.
  std::string black;
  for (const std::string& line : black_) black += line + "\n";
  write_whole(folder_ + "/" + blacklist_name, black);
  // Published a while ago, as a repository is by the time it is checked: a date in the very
  // second a server answers could be a version written later in that second too, and the
  // updater keeps no copy on it.
  const auto past = fs::file_time_type::clock::now() - std::chrono::seconds(10);
  // The sizes list may be absent, and setting the time of a missing file would throw.
  for (const char* object : {local_config_name, whitelist_name, sizeslist_name, blacklist_name})
    if (fs::exists(folder_ + "/" + object)) fs::last_write_time(folder_ + "/" + object, past);
}
