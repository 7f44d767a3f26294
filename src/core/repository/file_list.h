#pragma once
// The whitelist in memory: each listed file's key with its checksum and size, in the list's
// own order, found by key. A repository may list a million files: their keys are kept in a
// few large blocks and their entries side by side, never a node and a string each, so that
// taking in such a list and dropping its entries as the check proves them cost little
// beside reading the files.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

// One whitelisted file: its whitelist value (see max_crc) and its size as the sizes list
// gives it; 0 and not `size_listed` when that does not.
struct ListedFile {
  std::int64_t crc = 0;
  std::int64_t size = 0;
  bool size_listed = false;
  bool operator==(const ListedFile&) const = default;
};

// A key with its values. The key is held by the list and stays where it is while the
// entry is listed.
struct FileEntry {
  std::string_view key;
  ListedFile file;
};

class FileList {
  template <class List, class Entry>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = FileEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = Entry*;
    using reference = Entry&;

    Iterator() = default;
    Iterator(List* list, std::size_t at) : list_(list), at_(at) { skip_erased(); }
    Entry& operator*() const { return list_->entries_[at_]; }
    Entry* operator->() const { return &list_->entries_[at_]; }
    Iterator& operator++() {
      ++at_;
      skip_erased();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    void skip_erased() {
      while (at_ < list_->entries_.size() && list_->erased_[at_]) ++at_;
    }
    List* list_ = nullptr;
    std::size_t at_ = 0;
  };

 public:
  using iterator = Iterator<FileList, FileEntry>;
  using const_iterator = Iterator<const FileList, const FileEntry>;
  using value_type = FileEntry;

  FileList() = default;
  FileList(std::initializer_list<std::pair<std::string_view, ListedFile>> entries);
  FileList(const FileList& other);
  FileList& operator=(const FileList& other);
  FileList(FileList&& other) noexcept { swap(other); }
  FileList& operator=(FileList&& other) noexcept {
    FileList(std::move(other)).swap(*this);
    return *this;
  }

  // The values listed for `key`, added after the others with no checksum nor size when
  // the key is not listed.
  ListedFile& operator[](std::string_view key);
  ListedFile* find(std::string_view key);
  const ListedFile* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // For a key known to be listed: throws std::out_of_range when it is not.
  const ListedFile& at(std::string_view key) const;

  // Takes one of this list's entries out. The others stay where they are: a pointer to one
  // stays valid, and so does iterating past the one taken out.
  void erase(const FileEntry& entry);
  // Gives back the room of the entries taken out; every pointer to an entry is then void.
  void compact();

  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }

  iterator begin() { return {this, 0}; }
  iterator end() { return {this, entries_.size()}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, entries_.size()}; }

  // The same keys with the same values, in any order.
  bool operator==(const FileList& other) const;

 private:
  // The number of the entry listed for `key`, taken out or not, or nothing; `slot` is then
  // the free slot of the index where it would go.
  void swap(FileList& other) noexcept;
  std::optional<std::size_t> lookup(std::string_view key, std::uint32_t tag, std::size_t& slot) const;
  std::string_view keep_key(std::string_view key);
  void grow_index();

  std::vector<FileEntry> entries_;
  std::vector<bool> erased_;
  // Open addressing over the entries, a power of two long: 0 for a free slot, otherwise
  // the key's 32-bit hash above the entry's number plus one. The hash also picks the first
  // slot to look at, so that the index grows without hashing any key again.
  std::vector<std::uint64_t> index_;
  // The keys, one after another, in blocks that never move.
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  std::size_t room_ = 0;
  std::size_t live_ = 0;
};

// Finds a key from a piece of a line without building a string for it.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
// Keys looked up by a view of them, such as the user's ignore list.
using KeySet = std::unordered_set<std::string, KeyHash, std::equal_to<>>;
