#include "net/partial.h"

#include <charconv>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/paths.h"

namespace {

template <class T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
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
  for (const std::string_view key : {"crc|", "size|", "validator|"}) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos || !text.starts_with(key)) return std::nullopt;
    const std::string_view value = text.substr(key.size(), end - key.size());
    text.remove_prefix(end + 1);
    if (key == "crc|" ? !parse_number(value, record.crc)
        : key == "size|" ? !parse_number(value, record.size)
                         : !is_plain_value(value))
      return std::nullopt;
    if (key == "validator|") record.validator = value;
  }
  if (!text.empty()) return std::nullopt;
  return record;
}

std::string validator_of(std::string_view etag, std::string_view last_modified) {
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
  if (!read_file(kept.record_path, 4096, text)) kept.record = parse_record(text);
  return kept;
}

void remove_partial(const std::string& partial_path) {
  std::error_code ec;
  std::filesystem::remove(fs_path(partial_path), ec);
  std::filesystem::remove(fs_path(resume_record_name(partial_path)), ec);
}

std::string partial_target(const std::string& partial_path) {
  const std::size_t cut = partial_path.find_last_of(native_path_style == PathStyle::Windows ? "/\\" : "/") + 1;
  return partial_path.substr(0, cut) +
         partial_path.substr(cut + reserved_prefix.size(),
                             partial_path.size() - cut - reserved_prefix.size() - partial_suffix.size());
}

PartialClaim::~PartialClaim() {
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
