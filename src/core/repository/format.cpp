/*
 * Recognizes the updater's own file names and writes list lines as text. list_line leaves off the
 * line ending, which list_text adds after each line, the last one included.
 */
#include "repository/format.h"

#include <algorithm>

bool is_updater_file(std::string_view top_level_name) {
  const auto same_letters = [](std::string_view a, std::string_view b) {
    // Folds ASCII letters only, whatever the locale; other bytes must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The sizes must agree first, as std::equal reads as many characters from b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
  };
  for (const char* own : {local_config_name, beta_config_name, ignore_file_name, check_cache_name,
                          accepted_sequence_name, kept_config_name, kept_whitelist_name, kept_sizeslist_name,
                          kept_blacklist_name, whitelist_name, sizeslist_name, blacklist_name, manifest_name,
                          manifest_signature_name})
    if (same_letters(top_level_name, own)) return true;
  return false;
}

std::string list_line(std::string_view key, std::int64_t value) {
  std::string line(key);
  line += '|';
  line += std::to_string(value);
  return line;
}

std::string list_text(const Lines& lines) {
  std::string bytes;
  for (const std::string& l : lines) {
    bytes += l;
    bytes += '\n';
  }
  return bytes;
}
