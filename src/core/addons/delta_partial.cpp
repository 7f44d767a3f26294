#include "addons/delta_partial.h"

#include <algorithm>
#include <optional>

Error DeltaPartial::open(const std::string& target, std::uint32_t crc, std::uint64_t size) {
  const std::string partial = partial_name(target);
  if (!partial.empty() && open_partial(target, partial, crc, size)) return {};
  done_.clear();
  return file_.create(target);
}

bool DeltaPartial::open_partial(const std::string& target, const std::string& partial, std::uint32_t crc,
                                std::uint64_t size) {
  const std::optional<FileStamp> stamp = open_kept_partial(file_, record_, claim_, target, partial);
  if (!stamp) return false;
  std::string text;
  bool too_long = false;
  std::uint64_t length = 0;
  const Error unread = record_.read_from_start(
      [&](std::string_view piece) {
        too_long = too_long || text.size() + piece.size() > max_record_bytes;
        if (!too_long) text.append(piece);
      },
      length);
  const std::optional<DeltaRecord> record = unread || too_long ? std::nullopt : parse_delta_record(text);
  // Spans past the partial's end were never written, whatever the record says.
  const bool taken = record && record->crc == crc && record->size == size &&
                     (record->done.empty() || record->done.back().to <= stamp->size);
  const auto start_over = [&]() -> Error {
    if (Error e = file_.resume_at(0)) return e;
    if (Error e = record_.resume_at(0)) return e;
    return record_.write(format_delta_head(crc, size));
  };
  // A last line cut short goes, so that the next begins a line of its own.
  if (taken ? record_.resume_at(record->whole_bytes) : start_over()) {
    file_.keep();
    record_.keep();
    return false;
  }
  if (taken) done_ = record->done;
  resumable_ = true;
  return true;
}

Error DeltaPartial::write_at(std::uint64_t offset, std::string_view bytes) {
  if (Error e = file_.write_at(offset, bytes)) return e;
  if (!resumable_ || bytes.empty()) return {};
  const ByteSpan span{offset, offset + bytes.size()};
  std::lock_guard g(m_);
  // Each part under way writes its bytes in order: they lengthen its span.
  const auto it = std::find_if(unrecorded_.begin(), unrecorded_.end(), [&](const ByteSpan& s) { return s.to == span.from; });
  if (it != unrecorded_.end())
    it->to = span.to;
  else
    unrecorded_.push_back(span);
  unrecorded_bytes_ += bytes.size();
  return unrecorded_bytes_ < delta_recorded_every ? Error() : record_unrecorded();
}

// Under the lock; the bytes are written already.
Error DeltaPartial::record_unrecorded() {
  std::string lines;
  for (const ByteSpan& s : unrecorded_) lines += format_done(s);
  recorded_.insert(recorded_.end(), unrecorded_.begin(), unrecorded_.end());
  unrecorded_.clear();
  unrecorded_bytes_ = 0;
  return lines.empty() ? Error() : record_.write(lines);
}

Error DeltaPartial::read_from_start(const std::function<void(std::string_view)>& feed, std::uint64_t& bytes) {
  return file_.read_from_start(feed, bytes);
}

Error DeltaPartial::commit() {
  file_.begin_writeback();
  if (Error e = file_.commit(false)) return e;
  // After the file: a record left alone by a kill between the two is swept.
  record_.discard();
  return {};
}

std::uint64_t DeltaPartial::keep() {
  if (!resumable_) return 0;
  std::lock_guard g(m_);
  if (record_unrecorded()) return 0;  // a record that may be cut short: both go
  std::vector<ByteSpan> held = done_;
  held.insert(held.end(), recorded_.begin(), recorded_.end());
  std::uint64_t bytes = 0;
  for (const ByteSpan& s : merged_spans(std::move(held))) bytes += s.to - s.from;
  if (bytes == 0) return 0;
  file_.keep();
  record_.keep();
  return bytes;
}
