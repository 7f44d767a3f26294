#pragma once
// A download cut short, kept beside its target to be resumed (the names are the file
// layer's: partial_name, resume_record_name), and the record of what its bytes were for.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"

// Below this size a file is fetched whole again rather than kept partly: its record and
// its range request would cost more than the bytes they save.
inline constexpr std::uint64_t resumable_min_bytes = std::uint64_t{1} << 20;

// What a partial's bytes were for: the listed CRC-32 and size of the file, and the
// server's validator of the copy they came from, which the range request sends back.
struct PartialRecord {
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::string validator;
};

std::string format_record(const PartialRecord& record);
// Nothing when the text is not a whole record.
std::optional<PartialRecord> parse_record(std::string_view text);

// Bytes [from, to) of a file.
struct ByteSpan {
  std::uint64_t from = 0, to = 0;
  bool operator==(const ByteSpan&) const = default;
};
// The spans in order, those that touch or overlap joined.
std::vector<ByteSpan> merged_spans(std::vector<ByteSpan> spans);

// A file fetched by its changed blocks is assembled in the same partial, its bytes at their
// own offsets (copied from the old file or fetched) with holes where nothing is done yet.
// Its record names the file, then the spans done, a line each, appended once their bytes
// are written: "crc|<crc>\nsize|<size>\nkind|delta\n", then "done|<from>-<to>\n" lines.
// Appending never rewrites what is there, so a kill at any moment leaves at worst a last
// line cut short. No validator: the spans are tied to the listed CRC-32 and size, which the
// whole file is checked against before it is used, and a copy of the same file published
// again (a new date) must not throw them away.
struct DeltaRecord {
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::vector<ByteSpan> done;  // merged
  std::size_t whole_bytes = 0;  // the text up to the end of its last whole line
};
std::string format_delta_head(std::uint32_t crc, std::uint64_t size);
std::string format_done(const ByteSpan& span);
// Nothing when the text is not such a record. A last line without its line feed (cut short
// by a kill) is left out; anything else amiss, or a span past the file's end, makes it none.
std::optional<DeltaRecord> parse_delta_record(std::string_view text);
// A record past this size is none: no run appends that much.
inline constexpr std::uint64_t max_record_bytes = std::uint64_t{16} << 20;

// Whether a value a server sent can go back in a request's header as it is: not empty, at
// most 1 KiB, no control character.
bool is_plain_value(std::string_view v);

// The validator a range request may send back for a response: its ETag when it is a
// strong one (a weak one may not be sent with If-Range), else its Last-Modified date;
// empty when neither will do.
std::string validator_of(std::string_view etag, std::string_view last_modified);

// The partial for `target` and its record: their paths, and what the record says (nothing
// when it is missing or not a record of either kind).
struct KeptPartial {
  std::string path, record_path;
  std::optional<PartialRecord> record;  // of a download
  std::optional<DeltaRecord> delta;     // or of a file assembled by its blocks
  std::uint64_t bytes = 0;  // the partial's size
  // Whether it was begun for the file of this CRC-32 and size.
  bool is_for(std::uint32_t crc, std::uint64_t size) const;
  // The bytes of that file it holds: a download's first ones, or the spans done.
  std::uint64_t held() const;
};
// The partial kept beside a target (given by the partial's path, as the sweep lists them).
KeptPartial look_at_partial(const std::string& partial_path);
// Removes a partial and its record.
void remove_partial(const std::string& partial_path);
// The target a partial (given by its path) is kept for.
std::string partial_target(const std::string& partial_path);

// Keeps two fetches of one process off one partial file (two listed keys may name one
// file, "a/../b" and "b", or differ only in case on a disk that ignores it): the partial
// is claimed by its identity on the disk for as long as the object lives.
class PartialClaim {
 public:
  PartialClaim() = default;
  ~PartialClaim();
  PartialClaim(const PartialClaim&) = delete;
  PartialClaim& operator=(const PartialClaim&) = delete;
  // False when another fetch holds it, or the disk gives it no lasting identity.
  bool take(const FileStamp& stamp);

 private:
  std::optional<FileId> held_;
};

// Opens the partial kept beside `target` under the name `partial`, claims it, and opens its
// record: the partial's stamp, or nothing (the partial left as it was) when one of the
// three cannot be had.
std::optional<FileStamp> open_kept_partial(AtomicFile& file, AtomicFile& record, PartialClaim& claim,
                                           const std::string& target, const std::string& partial);
