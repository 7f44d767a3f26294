/*
 * Writes and parses the text record kept beside a partly fetched file, and works out from it how
 * much of that file is already held. Parsing takes lines off the front of the text, and one bad
 * whole line rejects the record. look_at_partial inspects the pair on disk without claiming it,
 * while open_kept_partial claims the data file in a process-wide set, so a second fetch of it is
 * turned away.
 */
#include "net/partial.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/paths.h"

namespace {

template <class T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The number must fill the whole text: "12x" stops at the x and fails, as does a value too large
  // for T.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Takes the line "<key><value>\n" off the front of `text` and gives its value; nothing when
// the text does not begin with the key or holds no whole line.
std::optional<std::string_view> take_line(std::string_view& text, std::string_view key) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos || !text.starts_with(key)) return std::nullopt;
  const std::string_view value = text.substr(key.size(), end - key.size());
  text.remove_prefix(end + 1);
  return value;
}

// The first two lines of either record: the file's CRC-32 and size.
bool take_file(std::string_view& text, std::uint32_t& crc, std::uint64_t& size) {
  const std::optional<std::string_view> c = take_line(text, "crc|");
  if (!c || !parse_number(*c, crc)) return false;
  const std::optional<std::string_view> s = take_line(text, "size|");
  return s && parse_number(*s, size);
}

std::mutex claims_mutex;
std::set<FileId> claims;

}  // namespace

// The record and the If-Range header carry it as it is.
bool is_plain_value(std::string_view v) {
  if (v.empty() || v.size() > 1024) return false;
  for (const char c : v)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

std::string format_record(const PartialRecord& record) {
  return "crc|" + std::to_string(record.crc) + "\nsize|" + std::to_string(record.size) + "\nvalidator|" +
         record.validator + "\n";
}

std::optional<PartialRecord> parse_record(std::string_view text) {
  PartialRecord record;
  // Exactly the three lines, in their order: a record cut short by a kill is no record.
  if (!take_file(text, record.crc, record.size)) return std::nullopt;
  const std::optional<std::string_view> validator = take_line(text, "validator|");
  // Anything left after the third line also makes it no record.
  if (!validator || !is_plain_value(*validator) || !text.empty()) return std::nullopt;
  record.validator = *validator;
  return record;
}

std::vector<ByteSpan> merged_spans(std::vector<ByteSpan> spans) {
  std::sort(spans.begin(), spans.end(), [](const ByteSpan& a, const ByteSpan& b) { return a.from < b.from; });
  std::vector<ByteSpan> out;
  for (const ByteSpan& s : spans) {
    if (s.from >= s.to) continue;
    // Sorted by start, a span can only meet the last one put out. [0,10) and [10,20) touch and
    // become [0,20); after [0,30), a span [10,20) leaves the end at 30.
    if (!out.empty() && s.from <= out.back().to)
      out.back().to = std::max(out.back().to, s.to);
    else
      out.push_back(s);
  }
  return out;
}

std::string format_delta_head(std::uint32_t crc, std::uint64_t size) {
  return "crc|" + std::to_string(crc) + "\nsize|" + std::to_string(size) + "\nkind|delta\n";
}

std::string format_done(const ByteSpan& span) {
  return "done|" + std::to_string(span.from) + "-" + std::to_string(span.to) + "\n";
}

std::optional<DeltaRecord> parse_delta_record(std::string_view text) {
  DeltaRecord record;
  const std::size_t length = text.size();
  if (!take_file(text, record.crc, record.size) || take_line(text, "kind|") != std::string_view("delta"))
    return std::nullopt;
  // Lines that end: a last one without its line feed was cut short.
  while (text.find('\n') != std::string_view::npos) {
    const std::optional<std::string_view> line = take_line(text, "done|");
    const std::size_t dash = line ? line->find('-') : std::string_view::npos;
    ByteSpan span;
    if (dash == std::string_view::npos || !parse_number(line->substr(0, dash), span.from) ||
        !parse_number(line->substr(dash + 1), span.to) || span.from >= span.to || span.to > record.size)
      return std::nullopt;
    record.done.push_back(span);
  }
  // Only an unfinished last line can be left in the text here: 60 bytes with a 7-byte tail give
  // 53.
  record.whole_bytes = length - text.size();
  record.done = merged_spans(std::move(record.done));
  return record;
}

std::string validator_of(std::string_view etag, std::string_view last_modified) {
  // A weak tag starts with W/ rather than a quote, so it falls through to the date.
  if (is_plain_value(etag) && etag.starts_with('"')) return std::string(etag);
  if (is_plain_value(last_modified)) return std::string(last_modified);
  return {};
}

KeptPartial look_at_partial(const std::string& partial_path) {
  KeptPartial kept;
  kept.path = partial_path;
  kept.record_path = resume_record_name(partial_path);
  // Neither name is read through a link: both are judged as they are.
  const std::optional<FileStamp> data = file_stamp(partial_path), record = file_stamp(kept.record_path);
  if (!data || !data->regular || !record || !record->regular) return kept;
  kept.bytes = data->size;
  std::string text;
  // When the record can't be read, bytes is already set but both records stay empty, so is_for is
  // false and held gives 0.
  if (read_file(kept.record_path, max_record_bytes, text)) return kept;
  kept.record = parse_record(text);
  // The third line, "validator|" or "kind|", tells the two kinds apart, so at most one parse
  // succeeds.
  if (!kept.record) kept.delta = parse_delta_record(text);
  return kept;
}

bool KeptPartial::is_for(std::uint32_t crc, std::uint64_t size) const {
  return record ? record->crc == crc && record->size == size : delta && delta->crc == crc && delta->size == size;
}

std::uint64_t KeptPartial::held() const {
  if (record) return std::min(bytes, record->size);
  std::uint64_t sum = 0;
  // Spans are cut to the bytes really on disk: with 150 bytes, [100,200) counts 50 and [200,300)
  // counts 0. They are merged, so no byte counts twice.
  if (delta)
    for (const ByteSpan& s : delta->done) sum += std::min(s.to, bytes) - std::min(s.from, bytes);
  return sum;
}

// Failures are ignored. The data goes first: a record left alone is reported by look_at_partial as
// nothing kept.
void remove_partial(const std::string& partial_path) {
  std::error_code ec;
  std::filesystem::remove(fs_path(partial_path), ec);
  std::filesystem::remove(fs_path(resume_record_name(partial_path)), ec);
}

std::string partial_target(const std::string& partial_path) {
  // With no separator, npos plus 1 wraps to 0 and the whole path is the name. That name must carry
  // both the prefix and the suffix, which are cut off by length alone.
  const std::size_t cut = partial_path.find_last_of(native_path_style == PathStyle::Windows ? "/\\" : "/") + 1;
  return partial_path.substr(0, cut) +
         partial_path.substr(cut + reserved_prefix.size(),
                             partial_path.size() - cut - reserved_prefix.size() - partial_suffix.size());
}

PartialClaim::~PartialClaim() {
  // An object whose take failed must not erase the claim of the one that holds the file.
  if (!held_) return;
  std::lock_guard g(claims_mutex);
  claims.erase(*held_);
}

bool PartialClaim::take(const FileStamp& stamp) {
  if (!stamp.stable_id) return false;
  std::lock_guard g(claims_mutex);
  if (!claims.insert(stamp.id).second) return false;
  held_ = stamp.id;
  return true;
}

std::optional<FileStamp> open_kept_partial(AtomicFile& file, AtomicFile& record, PartialClaim& claim,
                                           const std::string& target, const std::string& partial) {
  if (file.open_kept(target, partial)) return std::nullopt;
  const std::optional<FileStamp> stamp = file.stamp();
  // The claim comes before the record is opened, so a fetch that loses the claim never opens the
  // other's record. If the record fails to open, the claim lasts until the caller's object is
  // destroyed.
  if (!stamp || !claim.take(*stamp) || record.open_kept(target, resume_record_name(partial))) {
    file.keep();
    return std::nullopt;
  }
  return stamp;
}
