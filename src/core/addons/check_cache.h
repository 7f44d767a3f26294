#pragma once
// The check cache: what the last check or update of an add-on proved of its files (each
// file's stamp and the CRC-32 found in it), so that a quick check reads only the files
// that changed since. It lives in the add-on's folder (check_cache_name) and is only ever
// a hint: a cache that is missing, broken, cut short, too large or of another version is
// an empty one, and a file is trusted only while its stamp is exactly the one recorded.
#include <cstddef>
#include <cstdint>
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

// The cache as last written, held in memory for lookups.
class CheckCache {
 public:
  // An empty cache: it trusts no file.
  CheckCache() = default;
  // The cache of the add-on in `folder`; empty when there is no usable one.
  static CheckCache load(const std::string& folder);

  // The entry that proves the file at `path`, listed as `key` with whitelist value
  // `expected`, to hold that CRC-32 without reading it: the file is the very file the
  // entry describes, untouched since. Null when anything is in doubt.
  const ProvedFile* proves(std::string_view key, const std::string& path, std::int64_t expected) const {
    return proves(key, expected, [&path] { return file_stamp(path); });
  }
  // The same, with the file's stamp as it is now from `stamp_now`, which is asked only
  // when an entry could vouch for the file.
  template <class StampNow>
  const ProvedFile* proves(std::string_view key, std::int64_t expected, StampNow stamp_now) const {
    const ProvedFile* entry = entry_for(key, expected);
    return entry && still_holds(*entry, stamp_now()) ? entry : nullptr;
  }
  std::size_t size() const { return entries_.size(); }
  const std::vector<ProvedFile>& entries() const { return entries_; }

 private:
  // The entry for `key` that records the CRC-32 `expected`, if any.
  const ProvedFile* entry_for(std::string_view key, std::int64_t expected) const;
  static bool still_holds(const ProvedFile& entry, const std::optional<FileStamp>& now);

  std::vector<ProvedFile> entries_;  // sorted by key
};

// A new version of an add-on's cache, written beside the old one and put in its place by
// commit. Its mark is the file system's time when its file is made (begin), before the
// first file it may record is looked at: only files whose times are strictly older than
// the mark are recorded. A file changed after it was looked at then always carries a newer
// time than the one recorded, even on a file system that counts time in whole seconds, and
// a file dated in the future is never recorded. So are files on another file system than
// the cache's, whose clock may differ. Nothing is written until then: a check that reads
// no file and keeps every entry of the old cache writes nothing at all.
class CheckCacheWriter {
 public:
  // A new version of `old`, the cache as loaded (it must outlive the writer).
  CheckCacheWriter(const std::string& folder, const CheckCache& old);
  CheckCacheWriter(const CheckCacheWriter&) = delete;
  CheckCacheWriter& operator=(const CheckCacheWriter&) = delete;

  // Makes the new file and takes the mark, once, whichever thread asks first (the others
  // wait for it). Whether a new cache is being written: without a mark (a folder that
  // refuses new files) nothing is recorded or written.
  bool begin();

  // Records what a read found in a file, when its stamp can vouch for it later; only after
  // begin(), and not on two threads at once.
  void add(std::string_view key, const FileStamp& stamp, std::uint32_t crc);
  // Carries over an entry of the old cache that still holds.
  void keep(const ProvedFile& entry);
  // Whether the new version says anything the old one did not: a file recorded afresh, or
  // an entry of the old one left out.
  bool changed() const { return added_ > 0 || kept_ != old_.size(); }
  // Puts the new version in place of the old one.
  Error commit();

 private:
  void put(const ProvedFile& entry);
  Error flush();

  const std::string path_;
  const CheckCache& old_;
  std::once_flag begun_;
  AtomicFile file_;
  std::int64_t mark_ns_ = 0;
  std::uint64_t device_ = 0;
  std::string pending_;
  std::uint32_t crc_ = 0;
  std::uint64_t count_ = 0;
  std::size_t added_ = 0, kept_ = 0;
  // The old cache's entries carried over, by their place in it.
  std::vector<bool> kept_entries_;
  Error error_;
};
