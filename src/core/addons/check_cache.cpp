// The check cache's file: a header, fixed-size records and a trailer, little-endian.
//   header   "QMCHECK\0", format version (4 bytes)
//   record   key hash (8), size (8), modified ns (8), changed ns (8), device (8), node (8),
//            CRC-32 (4)
//   trailer  record count (8), CRC-32 of everything before it (4)
// The trailer tells a whole file from one cut short or damaged. A record whose size is
// unproved_size proves nothing: it holds the place of a file the check could not vouch for.
#include "addons/check_cache.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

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
// Records read at once.
constexpr std::size_t stream_records = 1024;
// No file is that large: a stamp of this size matches none.
constexpr std::uint64_t unproved_size = std::numeric_limits<std::uint64_t>::max();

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

ProvedFile unproved_record(std::uint64_t key) {
  ProvedFile e;
  e.key = key;
  e.stamp.size = unproved_size;
  return e;
}

bool is_unproved(const ProvedFile& e) { return e.stamp.size == unproved_size; }

}  // namespace

// The cache's records from the start of its file, read a block at a time.
struct CheckCacheReader::Stream {
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() { close_file(fd); }

  // Opens the file at `path` again, if it is still the very file `stamp` describes.
  static std::unique_ptr<Stream> reopen(const std::string& path, const FileStamp& stamp) {
    auto s = std::make_unique<Stream>();
    s->path = path;
    std::string head(header_bytes, '\0');
    std::size_t got = 0;
    if (open_for_reading(path, s->fd) || open_file_stamp(s->fd) != stamp ||
        read_up_to(s->fd, head.data(), head.size(), got, path) || got != head.size())
      return nullptr;
    return s;
  }

  // The next of the records, which the caller counts.
  bool next(ProvedFile& out) {
    if (at == buf.size()) {
      buf.resize(stream_records * entry_bytes);
      std::size_t got = 0;
      if (read_up_to(fd, buf.data(), buf.size(), got, path)) got = 0;
      buf.resize(got - got % entry_bytes);
      at = 0;
      if (buf.empty()) return false;
    }
    out = decode(buf.data() + at);
    at += entry_bytes;
    return true;
  }

  std::string path;
  FileHandle fd = no_file;
  std::string buf;
  std::size_t at = 0;
};

CheckCacheReader::CheckCacheReader() = default;
CheckCacheReader::~CheckCacheReader() = default;
CheckCacheReader::CheckCacheReader(CheckCacheReader&&) noexcept = default;
CheckCacheReader& CheckCacheReader::operator=(CheckCacheReader&&) noexcept = default;

CheckCacheReader CheckCacheReader::open(const std::string& folder) {
  CheckCacheReader reader;
  const std::string path = cache_path(folder);
  // The name itself: a link is not followed.
  const std::optional<FileStamp> stamp = file_stamp(path);
  if (!stamp || !stamp->regular || stamp->size > max_cache_bytes || stamp->size < header_bytes + trailer_bytes ||
      (stamp->size - header_bytes - trailer_bytes) % entry_bytes != 0)
    return reader;
  // The whole file is checked before any of its records is used.
  FileHandle fd = no_file;
  if (open_for_reading(path, fd)) return reader;
  // A block of records at a time, as they are read later: the check of a small add-on
  // costs no large buffer.
  std::string buf(stream_records * entry_bytes, '\0');
  std::string tail;
  std::uint32_t crc = 0;
  std::uint64_t at = 0;
  bool whole = open_file_stamp(fd) == stamp;
  const std::uint64_t before_trailer = stamp->size - trailer_bytes;
  while (whole && at < stamp->size) {
    std::size_t got = 0;
    if (read_up_to(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), stamp->size - at)),
                   got, path) ||
        got == 0) {
      whole = false;
      break;
    }
    if (at == 0 && (got < header_bytes || std::string_view(buf.data(), magic.size()) != magic ||
                    get_u32(buf.data() + magic.size()) != format_version)) {
      whole = false;
      break;
    }
    const std::size_t crc_part = static_cast<std::size_t>(std::min<std::uint64_t>(got, before_trailer - std::min(at, before_trailer)));
    crc = crc32_update(crc, buf.data(), crc_part);
    tail.append(buf.data() + crc_part, got - crc_part);
    at += got;
  }
  close_file(fd);
  const std::uint64_t count = (stamp->size - header_bytes - trailer_bytes) / entry_bytes;
  if (!whole || tail.size() != trailer_bytes || get_u64(tail.data()) != count || get_u32(tail.data() + 8) != crc)
    return reader;
  reader.path_ = path;
  reader.stream_ = Stream::reopen(path, *stamp);
  if (reader.stream_) {
    reader.opened_ = stamp;
    reader.left_ = count;
  }
  return reader;
}

bool CheckCacheReader::next(ProvedFile& out) {
  if (left_ == 0 || !stream_->next(out)) {
    left_ = 0;
    return false;
  }
  --left_;
  return true;
}

CheckCacheReader::Found CheckCacheReader::find(std::uint64_t k, ProvedFile& out) {
  if (!scattered_) {
    ProvedFile e;
    if (!next(e)) return Found::None;
    if (e.key == k) {
      if (is_unproved(e)) return Found::Unproved;
      out = e;
      return Found::Proof;
    }
    // The whitelist changed since: the rest is looked up by key from here on.
    rest_.entries_.push_back(e);
    scatter();
  }
  const ProvedFile* e = rest_.entry(k);
  if (!e) return Found::None;
  out = *e;
  return Found::Proof;
}

void CheckCacheReader::scatter() {
  scattered_ = true;
  std::vector<ProvedFile>& v = rest_.entries_;
  v.reserve(v.size() + static_cast<std::size_t>(left_));
  for (ProvedFile e; next(e);) v.push_back(e);
  std::erase_if(v, is_unproved);
  std::sort(v.begin(), v.end(), [](const ProvedFile& a, const ProvedFile& b) { return a.key < b.key; });
  stream_.reset();
}

Error CheckCacheReader::read_first(std::uint64_t count, const std::function<void(const ProvedFile&)>& take) const {
  if (count == 0) return {};
  const std::unique_ptr<Stream> again = opened_ ? Stream::reopen(path_, *opened_) : nullptr;
  if (!again) return Error("cannot read " + path_ + " again");
  for (ProvedFile e; count > 0 && again->next(e); --count) take(e);
  return count == 0 ? Error() : Error(path_ + " ended early");
}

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
  CheckCacheReader reader = CheckCacheReader::open(folder);
  reader.scatter();
  return std::move(reader.rest_);
}

const ProvedFile* CheckCache::entry(std::uint64_t key) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const ProvedFile& e, std::uint64_t k) { return e.key < k; });
  return it == entries_.end() || it->key != key ? nullptr : &*it;
}

const ProvedFile* CheckCache::entry_for(std::uint64_t key, std::int64_t expected) const {
  if (expected < 0 || expected > max_crc) return nullptr;
  const ProvedFile* e = entry(key);
  return e && e->crc == static_cast<std::uint32_t>(expected) ? e : nullptr;
}

bool still_holds(const FileStamp& recorded, const std::optional<FileStamp>& now) {
  return now && now->regular && now->stable_id && *now == recorded;
}

CheckCacheWriter::CheckCacheWriter(const std::string& folder, const CheckCacheReader& old)
    : path_(cache_path(folder)), old_(old) {}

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

bool CheckCacheWriter::add(std::uint64_t key, const FileStamp& stamp, std::uint32_t crc) {
  // The mark is the clock of the cache's own file system; another may keep other time. A
  // file changed in the same tick of the clock as the mark could change again unseen.
  const bool lasting = file_.is_open() && stamp.regular && stamp.stable_id && stamp.id.device == device_ &&
                       stamp.modified_ns < mark_ns_ && stamp.changed_ns < mark_ns_;
  if (!lasting) return false;
  differs_ = true;
  put({key, stamp, crc});
  return true;
}

void CheckCacheWriter::keep(const ProvedFile& entry) {
  // Until anything changes, the new version is the old one's first records.
  if (!file_.is_open()) {
    ++kept_before_;
    return;
  }
  put(entry);
}

void CheckCacheWriter::unproved(std::uint64_t key, bool as_before) {
  differs_ = differs_ || !as_before;
  if (!file_.is_open()) {
    // Nothing was read, so nothing was found to prove: the old cache's record in this place
    // said the same.
    ++kept_before_;
    return;
  }
  put(unproved_record(key));
}

bool CheckCacheWriter::changed() const { return differs_ || !old_.in_order(); }

void CheckCacheWriter::put(const ProvedFile& entry) {
  write_kept_before();
  append(entry);
}

void CheckCacheWriter::append(const ProvedFile& entry) {
  encode(pending_, entry);
  ++count_;
  if (pending_.size() >= flush_bytes && !error_) error_ = flush();
}

void CheckCacheWriter::write_kept_before() {
  if (std::exchange(prefix_written_, true) || error_) return;
  error_ = old_.read_first(kept_before_, [this](const ProvedFile& e) { append(e); });
}

Error CheckCacheWriter::flush() {
  crc_ = crc32_update(crc_, pending_.data(), pending_.size());
  Error e = file_.write(pending_);
  pending_.clear();
  return e;
}

Error CheckCacheWriter::commit() {
  // Records carried over need no mark, only a file.
  if (!begin()) return error_;
  write_kept_before();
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
