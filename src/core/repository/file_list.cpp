/*
 * Keeps entries in a vector in the order they were added and finds them through a hash table of
 * entry numbers, with the key bytes copied into blocks the list owns. An erased entry keeps its
 * number, key and slot until compact() rebuilds the list, so probe runs through the table stay
 * unbroken. Copying and compacting both replay the live entries through operator[].
 */
#include "repository/file_list.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// Keys are kept in blocks that start small, for the many short lists, and double up to
// this size; a longer key gets a block of its own.
constexpr std::size_t first_key_block_bytes = 4096;
constexpr std::size_t largest_key_block_bytes = std::size_t{1} << 20;
constexpr std::size_t first_index_slots = 16;

// 32 well-mixed bits of the key's hash, whatever the width of std::size_t.
std::uint32_t tag_of(std::string_view key) {
  // The product's upper half is kept because the multiplication carries the hash's low bits up
  // into it; the tag's own low bits then pick the slot.
  const std::uint64_t hash = KeyHash{}(key);
  return static_cast<std::uint32_t>((hash * 0x9E3779B97F4A7C15ull) >> 32);
}

}  // namespace

FileList::FileList(std::initializer_list<std::pair<std::string_view, ListedFile>> entries) {
  for (const auto& [key, file] : entries) (*this)[key] = file;
}

// Inserts each key anew, since copied views would point into the other list's blocks. Iteration
// skips erased entries, so the copy has none.
FileList::FileList(const FileList& other) {
  for (const FileEntry& e : other) (*this)[e.key] = e.file;
}

FileList& FileList::operator=(const FileList& other) {
  if (this != &other) FileList(other).swap(*this);
  return *this;
}

void FileList::swap(FileList& other) noexcept {
  entries_.swap(other.entries_);
  erased_.swap(other.erased_);
  index_.swap(other.index_);
  blocks_.swap(other.blocks_);
  std::swap(free_, other.free_);
  std::swap(room_, other.room_);
  std::swap(live_, other.live_);
}

std::optional<std::size_t> FileList::lookup(std::string_view key, std::uint32_t tag, std::size_t& slot) const {
  if (index_.empty()) return std::nullopt;
  const std::size_t mask = index_.size() - 1;
  for (slot = tag & mask;; slot = (slot + 1) & mask) {
    const std::uint64_t held = index_[slot];
    if (held == 0) return std::nullopt;
    if (static_cast<std::uint32_t>(held >> 32) != tag) continue;
    // The stored number is one too high so that 0 can mean a free slot. Equal tags don't prove
    // equal keys, hence the comparison that follows.
    const std::size_t at = static_cast<std::uint32_t>(held) - 1;
    if (entries_[at].key == key) return at;
  }
}

ListedFile& FileList::operator[](std::string_view key) {
  const std::uint32_t tag = tag_of(key);
  std::size_t slot = 0;
  if (const auto at = lookup(key, tag, slot)) {
    if (erased_[*at]) {
      // A key listed again after being erased takes back its old place in the order, with its
      // values reset.
      erased_[*at] = false;
      entries_[*at].file = {};
      ++live_;
    }
    return entries_[*at].file;
  }
  // At most three slots in four taken, so that a search meets a free one soon.
  if ((entries_.size() + 1) * 4 > index_.size() * 3) {
    // Growing rearranges the slots, so the free one found above is void and must be looked up
    // again. With 16 slots this happens on adding the 13th entry: 52 > 48.
    grow_index();
    lookup(key, tag, slot);
  }
  // An entry's number fits the slot's lower half: a list holds far fewer (max_list_lines).
  index_[slot] = (std::uint64_t{tag} << 32) | (entries_.size() + 1);
  // This may move the entries, so references from earlier calls don't survive the adding of a new
  // key.
  entries_.push_back({keep_key(key), {}});
  erased_.push_back(false);
  ++live_;
  return entries_.back().file;
}

const ListedFile* FileList::find(std::string_view key) const {
  std::size_t slot = 0;
  const auto at = lookup(key, tag_of(key), slot);
  if (!at || erased_[*at]) return nullptr;
  return &entries_[*at].file;
}

ListedFile* FileList::find(std::string_view key) {
  return const_cast<ListedFile*>(std::as_const(*this).find(key));
}

const ListedFile& FileList::at(std::string_view key) const {
  if (const ListedFile* file = find(key)) return *file;
  throw std::out_of_range("not in the whitelist: " + std::string(key));
}

void FileList::erase(const FileEntry& entry) {
  // The number comes from the address, so `entry` must be the list's own element and not a copy of
  // it.
  const auto at = static_cast<std::size_t>(&entry - entries_.data());
  if (erased_[at]) return;
  erased_[at] = true;
  --live_;
}

void FileList::compact() {
  if (live_ < entries_.size()) FileList(*this).swap(*this);
}

bool FileList::operator==(const FileList& other) const {
  return size() == other.size() && std::all_of(begin(), end(), [&other](const FileEntry& e) {
           const ListedFile* theirs = other.find(e.key);
           return theirs && *theirs == e.file;
         });
}

void FileList::grow_index() {
  std::vector<std::uint64_t> grown(std::max(first_index_slots, index_.size() * 2), 0);
  const std::size_t mask = grown.size() - 1;
  for (const std::uint64_t held : index_) {
    if (held == 0) continue;
    // The entries' keys all differ, so the first free slot will do without comparing any.
    std::size_t slot = (held >> 32) & mask;
    while (grown[slot] != 0) slot = (slot + 1) & mask;
    grown[slot] = held;
  }
  index_ = std::move(grown);
}

std::string_view FileList::keep_key(std::string_view key) {
  if (key.size() > room_) {
    // With no blocks yet this gives 4096 bytes, with three 32 KiB; the shift stops at 8, which is
    // 1 MiB. Room left in the previous block is given up.
    const std::size_t doubled = first_key_block_bytes << std::min<std::size_t>(blocks_.size(), 8);
    const std::size_t bytes = std::max(key.size(), std::min(doubled, largest_key_block_bytes));
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
    free_ = blocks_.back().get();
    room_ = bytes;
  }
  // An empty key may come before any block exists, when free_ is still null and must not reach
  // memcpy.
  if (key.empty()) return {};
  std::memcpy(free_, key.data(), key.size());
  const std::string_view kept(free_, key.size());
  free_ += key.size();
  room_ -= key.size();
  return kept;
}
