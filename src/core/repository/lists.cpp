#include "repository/lists.h"

#include "repository/format.h"
#include "repository/keys.h"

namespace {

// How many dropped entries the log line names.
constexpr std::size_t dropped_named = 3;

// The key quoted for the log, cut short when long.
std::string quoted(std::string_view key) {
  constexpr std::size_t longest = 80;
  std::string out = "\"";
  out.append(key.substr(0, longest));
  if (key.size() > longest) out += "...";
  return out + "\"";
}

}  // namespace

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
  // Whatever the splitter hands on from here is a last line without its line feed.
  ending_ = true;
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

void ListReader::drop(std::string_view key, const char* why) {
  if (++dropped_ > dropped_named) return;
  if (!first_dropped_.empty()) first_dropped_ += ", ";
  first_dropped_ += quoted(key) + " (" + why + ")";
}

std::string ListReader::dropped_text() const {
  if (dropped_ == 0) return "";
  std::string text = std::to_string(dropped_) + (dropped_ == 1 ? " entry" : " entries") + " passed over: " + first_dropped_;
  if (dropped_ > dropped_named) text += ", ...";
  return text;
}

Error WhitelistReader::finish() {
  if (Error e = ListReader::finish()) return e;
  if (cut_) return Error("list cut short: its last line is not whole");
  if (began() && files.empty()) return Error("Remote whitelist is not a list");
  return {};
}

void WhitelistReader::line(std::string_view text) {
  std::string_view key;
  std::int64_t crc = 0;
  if (!ParseNumberLine(text, key, crc)) {
    cut_ = unterminated();
    return;
  }
  if (const char* why = key_refusal(key)) return drop(key, why);
  // A value past any CRC-32 would have the file fetched on every update and never checked.
  if (crc > max_crc) return drop(key, "a checksum out of range");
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

void BlacklistReader::line(std::string_view text) {
  if (text.empty()) return;
  if (const char* why = key_refusal(text)) return drop(text, why);
  entries.emplace_back(text);
}
