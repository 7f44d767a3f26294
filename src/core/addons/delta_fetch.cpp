#include "addons/delta_fetch.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>
#include <vector>

#include "base/checksum.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/session_log.h"
#include "net/range_fetch.h"
#include "repository/block_index.h"
#include "repository/block_match.h"
#include "repository/keys.h"

namespace {

constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();

// Bytes [old_from, old_from + length) of the old file, which belong at new_from of the new.
struct LocalCopy {
  std::uint64_t old_from = 0, new_from = 0, length = 0;
};

// The blocks the old file holds, as few copies as they make (blocks that follow each other
// in both files are one copy), in the old file's order, so that it is read once from its
// start.
std::vector<LocalCopy> local_copies(const BlockIndex& index, const DeltaPlan& plan) {
  std::vector<LocalCopy> out;
  for (std::size_t i = 0; i < plan.local.size(); ++i) {
    if (!plan.local[i]) continue;
    const std::uint64_t new_from = std::uint64_t{index.block_size} * i;
    const std::uint64_t length = std::min<std::uint64_t>(index.block_size, index.file_size - new_from);
    if (!out.empty() && out.back().new_from + out.back().length == new_from &&
        out.back().old_from + out.back().length == *plan.local[i])
      out.back().length += length;
    else
      out.push_back({*plan.local[i], new_from, length});
  }
  std::sort(out.begin(), out.end(), [](const LocalCopy& a, const LocalCopy& b) { return a.old_from < b.old_from; });
  return out;
}

// The ranges to ask for: the missing ones, those close together joined.
std::vector<ByteSpan> spans_to_fetch(const DeltaPlan& plan) {
  std::vector<ByteSpan> out;
  for (const ByteRange& r : plan.missing) {
    if (!out.empty() && r.from - out.back().to <= span_gap_merged)
      out.back().to = r.to;
    else
      out.push_back({r.from, r.to});
  }
  return out;
}

// Reads the old file once from its start and writes each copy where it belongs in the new.
// Copies may overlap in the old file (a block that the new file holds twice), so those that
// a piece reaches are all served from it.
Error copy_local(const std::string& old_path, const std::vector<LocalCopy>& copies, AtomicFile& out,
                 const std::stop_token& cancel) {
  std::size_t next = 0;  // the first copy not begun
  std::vector<LocalCopy> open;  // begun, not ended
  std::uint64_t at = 0;
  Error written;
  Error read = read_chunks(old_path, no_limit, [&](std::string_view piece) {
    const std::uint64_t end = at + piece.size();
    while (next < copies.size() && copies[next].old_from < end) open.push_back(copies[next++]);
    for (const LocalCopy& c : open) {
      const std::uint64_t from = std::max(at, c.old_from), to = std::min(end, c.old_from + c.length);
      if (from >= to) continue;
      if ((written = out.write_at(c.new_from + (from - c.old_from), piece.substr(from - at, to - from))))
        return false;
    }
    std::erase_if(open, [end](const LocalCopy& c) { return c.old_from + c.length <= end; });
    at = end;
    return !cancel.stop_requested() && (next < copies.size() || !open.empty());
  });
  // A file that ends early leaves holes, which the checks of the whole file find.
  return read ? read : written;
}

// The new file as assembled, against what the list and the manifest say of it.
Error check_whole(AtomicFile& out, const FileFetch& what) {
  std::uint32_t crc = 0;
  DigestStream digest;
  std::uint64_t bytes = 0;
  if (Error e = out.read_from_start(
          [&](std::string_view piece) {
            crc = crc32_update(crc, piece.data(), piece.size());
            if (what.digest) digest.update(piece);
          },
          bytes))
    return e;
  if (bytes != *what.size)
    return Error("the assembled file has " + std::to_string(bytes) + " bytes, the list gives " +
                 std::to_string(*what.size));
  if (crc != *what.crc)
    return Error("the assembled file does not match its listed CRC-32 (expected " + std::to_string(*what.crc) +
                 ", got " + std::to_string(crc) + ")");
  if (what.digest && digest.finish() != *what.digest)
    return Error("the assembled file does not match the signed manifest");
  return {};
}

// What the delta told the progress: the range bytes received, and the local bytes no longer
// to fetch. Both are taken back unless the file they were for took its place.
class CountedProgress {
 public:
  CountedProgress(std::atomic<std::int64_t>* received, const FetchBytesChange& to_fetch)
      : received_(received), to_fetch_(to_fetch) {}
  ~CountedProgress() {
    if (kept_) return;
    if (received_) received_->fetch_sub(static_cast<std::int64_t>(ranges), std::memory_order_relaxed);
    if (to_fetch_ && local_ > 0) to_fetch_(local_);
  }
  CountedProgress(const CountedProgress&) = delete;
  CountedProgress& operator=(const CountedProgress&) = delete;
  void found_locally(std::uint64_t bytes) {
    local_ = static_cast<std::int64_t>(bytes);
    if (to_fetch_ && local_ > 0) to_fetch_(-local_);
  }
  void keep() { kept_ = true; }
  std::uint64_t ranges = 0;

 private:
  std::atomic<std::int64_t>* received_;
  const FetchBytesChange& to_fetch_;
  std::int64_t local_ = 0;
  bool kept_ = false;
};

// The delta itself: an error tells why the file must come whole (or that it was cancelled);
// none, that the new file is in place. `fetched` gains the index's and the ranges' bytes.
Task<Error> by_blocks(const AddonServices& svc, const std::string& path, const std::string& base_url,
                      const std::string& key, const FileFetch& what, std::stop_token cancel, std::uint64_t& fetched,
                      const FetchBytesChange& to_fetch) {
  std::string bytes;
  bool found = false;
  const std::string index_url = base_url + key_url_path(block_index_key(key));
  if (Error e = co_await fetch_object(svc.http, svc.steps, index_url, max_block_index_bytes, bytes, found, cancel))
    co_return Error("its block index could not be fetched (" + e.text() + ")");
  fetched += bytes.size();
  if (!found) co_return Error("the repository has no block index for it");
  BlockIndex index;
  if (Error e = parse_block_index(bytes, index)) co_return Error("its block index is damaged (" + e.text() + ")");
  bytes = std::string();
  if (index.file_size != *what.size || index.crc != *what.crc)
    co_return Error("its block index is for another version of the file");

  // Reading the old file, perhaps gigabytes, is the readers' work, never a step's.
  co_await resume_on(svc.readers);
  BlockMatcher matcher(index);
  Error unreadable = read_chunks(path, no_limit, [&](std::string_view piece) {
    matcher.feed(piece);
    return !cancel.stop_requested();
  });
  const DeltaPlan plan = matcher.finish();
  co_await resume_on(svc.steps);
  if (cancel.stop_requested()) co_return Error("cancelled");
  if (unreadable) co_return Error("the local file cannot be read (" + unreadable.text() + ")");
  if (plan.missing_bytes() >= index.file_size) co_return Error("the local file holds none of its blocks");

  // Beside the old file, in its folder, which is there already.
  AtomicFile out;
  if (Error e = out.create(path)) co_return Error("no temporary file beside it (" + e.text() + ")");
  co_await resume_on(svc.readers);
  Error copied = copy_local(path, local_copies(index, plan), out, cancel);
  co_await resume_on(svc.steps);
  if (cancel.stop_requested()) co_return Error("cancelled");
  if (copied) co_return Error("the local file cannot be read (" + copied.text() + ")");

  SpansFetch spans;
  spans.spans = spans_to_fetch(plan);
  spans.file_size = index.file_size;
  spans.received = what.received;
  CountedProgress counted(what.received, to_fetch);
  std::uint64_t asked = 0;
  for (const ByteSpan& s : spans.spans) asked += s.to - s.from;
  counted.found_locally(index.file_size - asked);
  const std::string url = base_url + key_url_path(key);
  Error e = co_await fetch_spans(
      svc.http, svc.steps, url, spans,
      [&out](std::uint64_t offset, std::string_view piece) { return out.write_at(offset, piece); },
      counted.ranges, cancel);
  fetched += counted.ranges;
  if (cancel.stop_requested()) co_return Error("cancelled");
  if (e) co_return e;

  co_await resume_on(svc.readers);
  e = check_whole(out, what);
  co_await resume_on(svc.steps);
  if (e) co_return e;
  out.begin_writeback();
  if ((e = out.commit(false))) co_return e;
  counted.keep();
  LogDebug("Fetched", path, "by its changed blocks:", fetched, "of", *what.size, "bytes");
  co_return Error();
}

}  // namespace

Task<Error> fetch_changed_file(const AddonServices& svc, const std::string& folders_root, const std::string& path,
                               const std::string& base_url, const std::string& key, const FileFetch& what,
                               std::stop_token cancel, std::uint64_t& fetched, const FetchBytesChange& to_fetch) {
  fetched = 0;
  const Error why = co_await by_blocks(svc, path, base_url, key, what, cancel, fetched, to_fetch);
  if (!why) co_return Error();
  if (cancel.stop_requested()) co_return Error("cancelled");
  LogInfo("Fetching " + path + " whole: " + why.text());
  Error e = co_await fetch_file(svc.http, svc.steps, folders_root, path, base_url + key_url_path(key), what, cancel);
  if (!e) fetched += *what.size;
  co_return e;
}
