#include "addons/delta_fetch.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>
#include <vector>

#include "addons/delta_partial.h"
#include "base/checksum.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/session_log.h"
#include "net/partial.h"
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

// The parts of `spans` that `done` (in order, merged) does not cover, in the spans' order.
std::vector<ByteSpan> not_done(const std::vector<ByteSpan>& spans, const std::vector<ByteSpan>& done) {
  std::vector<ByteSpan> out;
  for (ByteSpan s : spans) {
    auto it = std::partition_point(done.begin(), done.end(), [&s](const ByteSpan& d) { return d.to <= s.from; });
    for (; it != done.end() && it->from < s.to; ++it) {
      if (it->from > s.from) out.push_back({s.from, it->from});
      s.from = std::max(s.from, it->to);
    }
    if (s.from < s.to) out.push_back(s);
  }
  return out;
}

// The blocks the old file holds that are not done yet, as few copies as they make (blocks
// that follow each other in both files are one copy), in the old file's order, so that it
// is read once from its start.
std::vector<LocalCopy> local_copies(const BlockIndex& index, const DeltaPlan& plan, const std::vector<ByteSpan>& done) {
  std::vector<LocalCopy> joined;
  for (std::size_t i = 0; i < plan.local.size(); ++i) {
    if (!plan.local[i]) continue;
    const std::uint64_t new_from = std::uint64_t{index.block_size} * i;
    const std::uint64_t length = std::min<std::uint64_t>(index.block_size, index.file_size - new_from);
    if (!joined.empty() && joined.back().new_from + joined.back().length == new_from &&
        joined.back().old_from + joined.back().length == *plan.local[i])
      joined.back().length += length;
    else
      joined.push_back({*plan.local[i], new_from, length});
  }
  std::vector<LocalCopy> out;
  for (const LocalCopy& c : joined)
    for (const ByteSpan& s : not_done({{c.new_from, c.new_from + c.length}}, done))
      out.push_back({c.old_from + (s.from - c.new_from), s.from, s.to - s.from});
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
Error copy_local(const std::string& old_path, const std::vector<LocalCopy>& copies, DeltaPartial& out,
                 const std::stop_token& cancel) {
  if (copies.empty()) return {};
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
Error check_whole(DeltaPartial& out, const FileFetch& what) {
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

// The file's block index, checked to be for the listed version; an error tells why there is
// none to use. `fetched` gains its bytes.
Task<Error> fetch_index(const AddonServices& svc, const std::string& base_url, const std::string& key,
                        const FileFetch& what, std::stop_token cancel, std::uint64_t& fetched, BlockIndex& index) {
  std::string bytes;
  bool found = false;
  const std::string index_url = base_url + key_url_path(block_index_key(key));
  if (Error e = co_await fetch_object(svc.http, svc.steps, index_url, max_block_index_bytes, bytes, found, cancel))
    co_return Error("its block index could not be fetched (" + e.text() + ")");
  fetched += bytes.size();
  if (!found) co_return Error("the repository has no block index for it");
  if (Error e = parse_block_index(bytes, index)) co_return Error("its block index is damaged (" + e.text() + ")");
  if (index.file_size != *what.size || index.crc != *what.crc)
    co_return Error("its block index is for another version of the file");
  co_return Error();
}

// The delta itself: an error tells why the file must come whole (or that it was cancelled),
// unless `kept` tells the bytes of the new file its partial keeps for the next try; none,
// that the new file is in place. `fetched` gains the index's and the ranges' bytes.
Task<Error> by_blocks(const AddonServices& svc, const std::string& path, const std::string& base_url,
                      const std::string& key, const FileFetch& what, std::stop_token cancel, std::uint64_t& fetched,
                      const FetchBytesChange& to_fetch, std::uint64_t& kept) {
  const std::uint32_t crc = *what.crc;
  const std::uint64_t size = *what.size;
  const std::string partial = partial_name(path);
  const KeptPartial before = partial.empty() ? KeptPartial() : look_at_partial(partial);
  // Begun whole because its blocks could not be had last time: only its rest is fetched.
  if (before.record && before.is_for(crc, size)) co_return Error("part of it was fetched whole before");
  // A delta under way goes on even without the index (it may be out of reach for a moment):
  // by ranges alone it fetches no more than the whole file would, and keeps what it has.
  const bool under_way = before.delta && before.is_for(crc, size) && before.held() > 0;

  BlockIndex index;
  Error no_local = co_await fetch_index(svc, base_url, key, what, cancel, fetched, index);
  if (cancel.stop_requested()) co_return Error("cancelled");
  if (no_local && !under_way) co_return no_local;

  // Beside the old file, in its folder, which is there already.
  DeltaPartial out;
  if (Error e = out.open(path, crc, size)) co_return Error("no temporary file beside it (" + e.text() + ")");
  const std::vector<ByteSpan> left = not_done({{0, size}}, out.done());
  std::vector<LocalCopy> copies;
  std::vector<ByteSpan> spans;
  if (!no_local && !left.empty()) {
    // Reading the old file, perhaps gigabytes, is the readers' work, never a step's.
    co_await resume_on(svc.readers);
    BlockMatcher matcher(index);
    Error unreadable = read_chunks(path, no_limit, [&](std::string_view piece) {
      matcher.feed(piece);
      return !cancel.stop_requested();
    });
    const DeltaPlan plan = matcher.finish();
    co_await resume_on(svc.steps);
    if (cancel.stop_requested()) {
      kept = out.keep();
      co_return Error("cancelled");
    }
    if (unreadable) {
      no_local = Error("the local file cannot be read (" + unreadable.text() + ")");
    } else {
      if (out.done().empty() && plan.missing_bytes() >= size) co_return Error("the local file holds none of its blocks");
      copies = local_copies(index, plan, out.done());
      spans = not_done(spans_to_fetch(plan), out.done());
    }
  }
  if (no_local) {
    if (out.done().empty()) co_return no_local;
    LogInfo("Taking up " + path + " by ranges alone: " + no_local.text());
    spans = left;
  }

  co_await resume_on(svc.readers);
  Error copied = copy_local(path, copies, out, cancel);
  co_await resume_on(svc.steps);
  if (cancel.stop_requested()) {
    kept = out.keep();
    co_return Error("cancelled");
  }
  if (copied) co_return Error("the local file cannot be read (" + copied.text() + ")");

  SpansFetch ranges;
  ranges.spans = std::move(spans);
  ranges.file_size = size;
  ranges.received = what.received;
  CountedProgress counted(what.received, to_fetch);
  std::uint64_t asked = 0;
  for (const ByteSpan& s : ranges.spans) asked += s.to - s.from;
  // What the partial held already counts as found: it does not come over the network again.
  counted.found_locally(size - asked);
  SpansFetched got;
  Error e = co_await fetch_spans(
      svc.http, svc.steps, base_url + key_url_path(key), ranges,
      [&out](std::uint64_t offset, std::string_view piece) { return out.write_at(offset, piece); }, got, cancel);
  counted.ranges = got.bytes;
  fetched += got.bytes;
  // A transfer that broke is no fault of the bytes written: they are kept for the next try.
  if (cancel.stop_requested() || (e && got.broke)) {
    kept = out.keep();
    co_return cancel.stop_requested() ? Error("cancelled") : e;
  }
  if (e) co_return e;

  co_await resume_on(svc.readers);
  // Whatever a record said, only the whole file is trusted; one that does not match goes,
  // its partial with it.
  e = check_whole(out, what);
  co_await resume_on(svc.steps);
  if (e) co_return e;
  if ((e = out.commit())) co_return e;
  counted.keep();
  LogDebug("Fetched", path, "by its changed blocks:", fetched, "of", size, "bytes");
  co_return Error();
}

}  // namespace

Task<Error> fetch_changed_file(const AddonServices& svc, const std::string& folders_root, const std::string& path,
                               const std::string& base_url, const std::string& key, const FileFetch& what,
                               std::stop_token cancel, std::uint64_t& fetched, const FetchBytesChange& to_fetch) {
  fetched = 0;
  std::uint64_t kept = 0;
  const Error why = co_await by_blocks(svc, path, base_url, key, what, cancel, fetched, to_fetch, kept);
  if (!why) co_return Error();
  if (what.kept) *what.kept = kept;
  if (cancel.stop_requested()) co_return Error("cancelled");
  if (kept > 0) {
    LogDebug("Keeping", kept, "bytes assembled of", path, "for the next try");
    co_return why;
  }
  LogInfo("Fetching " + path + " whole: " + why.text());
  Error e = co_await fetch_file(svc.http, svc.steps, folders_root, path, base_url + key_url_path(key), what, cancel);
  if (!e) fetched += *what.size;
  co_return e;
}
