#pragma once
// The check cache: what the last check or update of an add-on proved of its files (each
// file's stamp and the CRC-32 found in it), so that a quick check reads only the files
// that changed since. It lives in the add-on's folder (check_cache_name) and is only ever
// a hint: a cache that is missing, broken, cut short, too large or of another version is
// an empty one, and a file is trusted only while its stamp is exactly the one recorded.
//
// Its records follow the order in which the check looked the files up, one for each file
// (a file it could not vouch for has a record that proves nothing): the next check, on the
// same whitelist, finds them in the same order and reads the cache as it goes, holding
// none of it. Only when the whitelist changed does a check hold the rest of the cache in
// memory to look its files up, and write a cache in the new order.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"

// One file as a check or an update proved it. Files are known by a hash of their key:
// two keys sharing one could only ever share an entry that names the same file on disk.
struct ProvedFile {
  std::uint64_t key = 0;
  FileStamp stamp;
  std::uint32_t crc = 0;
};

std::uint64_t cache_key(std::string_view whitelist_key);

// Whether a file whose stamp is now `now` is still the very file recorded with the stamp
// `recorded`, untouched since.
bool still_holds(const FileStamp& recorded, const std::optional<FileStamp>& now);

// A cache's proofs held in memory, found by key.
class CheckCache {
 public:
  // An empty cache: it trusts no file.
  CheckCache() = default;
  // The cache of the add-on in `folder`, whole; empty when there is no usable one.
  static CheckCache load(const std::string& folder);

  // The entry that proves the file at `path`, listed as `key` with whitelist value
  // `expected`, to hold that CRC-32 without reading it: the file is the very file the
  // entry describes, untouched since. Null when anything is in doubt.
  const ProvedFile* proves(std::string_view key, const std::string& path, std::int64_t expected) const {
    const ProvedFile* entry = entry_for(cache_key(key), expected);
    return entry && still_holds(entry->stamp, file_stamp(path)) ? entry : nullptr;
  }
  // The entry for the key's hash `key`, and the one that records the CRC-32 `expected`;
  // null when there is none.
  const ProvedFile* entry(std::uint64_t key) const;
  const ProvedFile* entry_for(std::uint64_t key, std::int64_t expected) const;
  std::size_t size() const { return entries_.size(); }

 private:
  friend class CheckCacheReader;
  std::vector<ProvedFile> entries_;  // sorted by key
};

// A cache file read record by record, from its start: checked whole when opened, so that
// no record of a damaged file is ever used.
class CheckCacheReader {
 public:
  // No cache: every file is looked up in vain.
  CheckCacheReader();
  ~CheckCacheReader();
  CheckCacheReader(CheckCacheReader&&) noexcept;
  CheckCacheReader& operator=(CheckCacheReader&&) noexcept;
  // The cache of the add-on in `folder`; none when there is no usable one.
  static CheckCacheReader open(const std::string& folder);

  // What the cache says of the next file the check looks up (by its cache_key), in the
  // order of the check that wrote it: its proof, or that it had none. Once a file comes
  // that the cache does not hold next (the whitelist changed), the rest of the cache is
  // taken into memory and each file looked up there.
  enum class Found { None, Unproved, Proof };
  Found find(std::uint64_t key, ProvedFile& out);
  // The next record as written, for a reader that goes through them all; false at the end.
  bool next(ProvedFile& out);

  // Whether the files were looked up in the cache's own order, each record taken by one.
  bool in_order() const { return !scattered_ && left_ == 0; }
  // Whether the files stopped coming in the cache's order, so that the rest of the cache
  // is held in memory.
  bool scattered() const { return scattered_; }
  // Hands the first `count` records to `take`, read again from the very file opened, which
  // was checked whole then.
  Error read_first(std::uint64_t count, const std::function<void(const ProvedFile&)>& take) const;

 private:
  friend class CheckCache;
  struct Stream;
  // Takes the records not yet read into memory, to be found by key.
  void scatter();

  std::string path_;
  std::optional<FileStamp> opened_;
  std::unique_ptr<Stream> stream_;
  std::uint64_t left_ = 0;
  bool scattered_ = false;
  CheckCache rest_;  // once scattered
};

// A new version of an add-on's cache, written beside the old one and put in its place by
// commit. Its mark is the file system's time when its file is made (begin), before the
// first file it may record is looked at: only files whose times are strictly older than
// the mark are recorded. A file changed after it was looked at then always carries a newer
// time than the one recorded, even on a file system that counts time in whole seconds, and
// a file dated in the future is never recorded. So are files on another file system than
// the cache's, whose clock may differ. Nothing is written until then: a check that reads
// no file and keeps every record of the old cache in its place writes nothing at all.
class CheckCacheWriter {
 public:
  // A new version of the cache `old` was read from (it must outlive the writer), or of
  // none.
  CheckCacheWriter(const std::string& folder, const CheckCacheReader& old);
  CheckCacheWriter(const CheckCacheWriter&) = delete;
  CheckCacheWriter& operator=(const CheckCacheWriter&) = delete;

  // Makes the new file and takes the mark, once, whichever thread asks first (the others
  // wait for it). Whether a new cache is being written: without a mark (a folder that
  // refuses new files) nothing is recorded or written.
  bool begin();

  // One of these for each file (known by cache_key), in the order the files were looked up
  // in the old cache, and not on two threads at once.
  // What a read found in the file, recorded when its stamp can vouch for it later (only
  // after begin()); whether it was.
  bool add(std::uint64_t key, const FileStamp& stamp, std::uint32_t crc);
  // A record of the old cache, carried over in its place.
  void keep(const ProvedFile& entry);
  // A file that nothing proves; `as_before`: the old cache said the same in its place.
  void unproved(std::uint64_t key, bool as_before);

  // Whether the new version says anything the old one did not.
  bool changed() const;
  // Puts the new version in place of the old one.
  Error commit();

 private:
  void put(const ProvedFile& entry);
  void append(const ProvedFile& entry);
  void write_kept_before();
  Error flush();

  const std::string path_;
  const CheckCacheReader& old_;
  std::once_flag begun_;
  AtomicFile file_;
  std::int64_t mark_ns_ = 0;
  std::uint64_t device_ = 0;
  std::string pending_;
  std::uint32_t crc_ = 0;
  std::uint64_t count_ = 0;
  // Records of the old cache kept before the new file was begun, written first once it is.
  std::uint64_t kept_before_ = 0;
  bool prefix_written_ = false;
  bool differs_ = false;
  Error error_;
};
