#include "repository/lists.h"

ListReader::ListReader() : splitter_([this](std::string_view text) { take(text); }) {}

Error ListReader::feed(std::string_view piece) {
  if (error_) return error_;
  bytes_ += piece.size();
  if (bytes_ > max_list_bytes)
    return error_ = Error("list larger than " + std::to_string(max_list_bytes >> 20) + " MiB");
  if (!splitter_.feed(piece)) return error_ = Error("line too long");
  return error_;
}

Error ListReader::finish() {
  if (!error_) splitter_.finish();
  return error_;
}

void ListReader::take(std::string_view text) {
  if (error_) return;
  if (++lines_ > max_list_lines) {
    error_ = Error("list longer than " + std::to_string(max_list_lines) + " lines");
    return;
  }
  line(text);
}

Error WhitelistReader::finish() {
  if (Error e = ListReader::finish()) return e;
  if (began() && files.empty()) return Error("Remote whitelist is not a list");
  return {};
}

void WhitelistReader::line(std::string_view text) {
  std::string_view key;
  std::int64_t crc = 0;
  if (!ParseNumberLine(text, key, crc)) return;
  files[key].crc = crc;
}

void SizesReader::line(std::string_view text) {
  std::string_view key;
  std::int64_t size = 0;
  if (!ParseNumberLine(text, key, size)) return;
  if (ListedFile* file = files_.find(key)) {
    file->size = size;
    file->size_listed = true;
  }
}
