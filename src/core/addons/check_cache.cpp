// The check cache's file: a header, fixed-size entries and a trailer, little-endian.
//   header   "QMCHECK\0", format version (4 bytes)
//   entry    key hash (8), size (8), modified ns (8), changed ns (8), device (8), node (8),
//            CRC-32 (4)
//   trailer  entry count (8), CRC-32 of everything before it (4)
// The trailer tells a whole file from one cut short or damaged.
#include "addons/check_cache.h"

#include <algorithm>
#include <cstring>

#include "base/checksum.h"
#include "base/little_endian.h"
#include "repository/format.h"
#include "repository/lists.h"

namespace {

constexpr std::string_view magic{"QMCHECK\0", 8};
constexpr std::uint32_t format_version = 1;
constexpr std::size_t header_bytes = magic.size() + 4;
constexpr std::size_t entry_bytes = 6 * 8 + 4;
constexpr std::size_t trailer_bytes = 8 + 4;
// No whitelist holds more files than a list may have lines.
constexpr std::uint64_t max_cache_bytes = header_bytes + std::uint64_t{max_list_lines} * entry_bytes + trailer_bytes;
constexpr std::size_t flush_bytes = std::size_t{1} << 20;

std::string cache_path(const std::string& folder) { return folder + "/" + check_cache_name; }

void encode(std::string& out, const ProvedFile& e) {
  put_u64(out, e.key);
  put_u64(out, e.stamp.size);
  put_u64(out, static_cast<std::uint64_t>(e.stamp.modified_ns));
  put_u64(out, static_cast<std::uint64_t>(e.stamp.changed_ns));
  put_u64(out, e.stamp.id.device);
  put_u64(out, e.stamp.id.node);
  put_u32(out, e.crc);
}

ProvedFile decode(const char* p) {
  ProvedFile e;
  e.key = get_u64(p);
  e.stamp.size = get_u64(p + 8);
  e.stamp.modified_ns = static_cast<std::int64_t>(get_u64(p + 16));
  e.stamp.changed_ns = static_cast<std::int64_t>(get_u64(p + 24));
  e.stamp.id = {get_u64(p + 32), get_u64(p + 40)};
  e.crc = get_u32(p + 48);
  // Only regular files with lasting ids are ever written.
  e.stamp.regular = e.stamp.stable_id = true;
  return e;
}

// Takes the file's bytes as they are read; a file that is not whole and of this version
// leaves it empty.
class CacheParser {
 public:
  explicit CacheParser(std::vector<ProvedFile>& out) : out_(out) {}

  bool feed(std::string_view piece) {
    crc_input_.append(piece);
    std::size_t at = 0;
    if (!header_seen_) {
      if (crc_input_.size() < header_bytes) return true;
      if (crc_input_.compare(0, magic.size(), magic) != 0 ||
          get_u32(crc_input_.data() + magic.size()) != format_version)
        return fail();
      header_seen_ = true;
      at = header_bytes;
    }
    // The last bytes may be the trailer: hold them back until the file ends.
    while (crc_input_.size() - at >= entry_bytes + trailer_bytes) {
      out_.push_back(decode(crc_input_.data() + at));
      at += entry_bytes;
    }
    crc_ = crc32_update(crc_, crc_input_.data(), at);
    crc_input_.erase(0, at);
    return true;
  }

  // Whether the file ended whole.
  bool finish() {
    if (failed_ || !header_seen_ || crc_input_.size() != trailer_bytes) return fail();
    const char* t = crc_input_.data();
    if (get_u64(t) != out_.size() || get_u32(t + 8) != crc_) return fail();
    return true;
  }

 private:
  bool fail() {
    failed_ = true;
    out_.clear();
    return false;
  }

  std::vector<ProvedFile>& out_;
  std::string crc_input_;
  std::uint32_t crc_ = 0;
  bool header_seen_ = false, failed_ = false;
};

}  // namespace

std::uint64_t cache_key(std::string_view whitelist_key) {
  // FNV-1a: the same on every system and in every build, unlike std::hash.
  std::uint64_t h = 14695981039346656037ull;
  for (const char c : whitelist_key) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

CheckCache CheckCache::load(const std::string& folder) {
  CheckCache cache;
  const std::string path = cache_path(folder);
  const std::optional<FileStamp> stamp = file_stamp(path);
  if (!stamp || !stamp->regular || stamp->size > max_cache_bytes) return cache;
  cache.entries_.reserve(static_cast<std::size_t>(stamp->size / entry_bytes));
  CacheParser parser(cache.entries_);
  // Links are not followed above, and read_chunks refuses anything but a regular file.
  const Error e = read_chunks(path, max_cache_bytes, [&parser](std::string_view piece) { return parser.feed(piece); });
  if (e || !parser.finish()) {
    cache.entries_.clear();
    cache.entries_.shrink_to_fit();
    return cache;
  }
  std::sort(cache.entries_.begin(), cache.entries_.end(),
            [](const ProvedFile& a, const ProvedFile& b) { return a.key < b.key; });
  return cache;
}

const ProvedFile* CheckCache::entry_for(std::string_view key, std::int64_t expected) const {
  if (entries_.empty() || expected < 0 || expected > max_crc) return nullptr;
  const std::uint64_t k = cache_key(key);
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), k,
                                   [](const ProvedFile& e, std::uint64_t k) { return e.key < k; });
  if (it == entries_.end() || it->key != k || it->crc != static_cast<std::uint32_t>(expected)) return nullptr;
  return &*it;
}

bool CheckCache::still_holds(const ProvedFile& entry, const std::optional<FileStamp>& now) {
  return now && now->regular && now->stable_id && *now == entry.stamp;
}

CheckCacheWriter::CheckCacheWriter(const std::string& folder, const CheckCache& old)
    : path_(cache_path(folder)), old_(old), kept_entries_(old.size()) {}

bool CheckCacheWriter::begin() {
  std::call_once(begun_, [this] {
    if ((error_ = file_.create(path_))) return;
    const std::optional<FileStamp> made = file_.stamp();
    if (!made) {
      file_.discard();
      error_ = Error("cannot read the time of the new " + path_);
      return;
    }
    mark_ns_ = std::min(made->modified_ns, made->changed_ns);
    device_ = made->id.device;
    pending_.append(magic);
    put_u32(pending_, format_version);
  });
  return file_.is_open();
}

void CheckCacheWriter::add(std::string_view key, const FileStamp& stamp, std::uint32_t crc) {
  if (!file_.is_open() || !stamp.regular || !stamp.stable_id) return;
  // The mark is the clock of the cache's own file system; another may keep other time.
  if (stamp.id.device != device_) return;
  // A file changed in the same tick of the clock as the mark could change again unseen.
  if (stamp.modified_ns >= mark_ns_ || stamp.changed_ns >= mark_ns_) return;
  put({cache_key(key), stamp, crc});
  ++added_;
}

void CheckCacheWriter::keep(const ProvedFile& entry) {
  // Written at the end, once it is known that anything changed.
  const std::size_t at = static_cast<std::size_t>(&entry - old_.entries().data());
  if (at < kept_entries_.size() && !kept_entries_[at]) {
    kept_entries_[at] = true;
    ++kept_;
  }
}

void CheckCacheWriter::put(const ProvedFile& entry) {
  encode(pending_, entry);
  ++count_;
  if (pending_.size() >= flush_bytes && !error_) error_ = flush();
}

Error CheckCacheWriter::flush() {
  crc_ = crc32_update(crc_, pending_.data(), pending_.size());
  Error e = file_.write(pending_);
  pending_.clear();
  return e;
}

Error CheckCacheWriter::commit() {
  // Entries carried over need no mark, only a file.
  if (!begin()) return error_;
  for (std::size_t i = 0; i < kept_entries_.size(); ++i)
    if (kept_entries_[i]) put(old_.entries()[i]);
  if (!error_) error_ = flush();
  if (!error_) {
    std::string trailer;
    put_u64(trailer, count_);
    put_u32(trailer, crc_);
    error_ = file_.write(trailer);
  }
  if (error_) {
    file_.discard();
    return error_;
  }
  // Not flushed to the disk first: a cache lost in a crash is only a slower check.
  return file_.commit(false);
}
