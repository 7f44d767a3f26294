/*
 * Puts into words why a repository's configuration is refused: a control character in a key or
 * value, or a required line that gave no value. Both functions return an empty string when they
 * find nothing.
 */
#include "addons/remote_config.h"

#include <algorithm>

#include "base/session_log.h"
#include "base/textfiles.h"

namespace {

// Taking each byte as unsigned keeps UTF-8 bytes from 0x80 up from counting as negative, and so as
// below 0x20.
bool has_control_character(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

}  // namespace

std::string control_character_problem(const ConfigMap& remote) {
  for (const auto& [key, value] : remote) {
    if (has_control_character(key)) return "the key \"" + printable_text(key) + "\" holds a control character";
    if (has_control_character(value)) return "the value of \"" + key + "\" holds a control character";
  }
  return "";
}

std::string why_missing(const Lines& lines, std::string_view key, bool long_line) {
  // Meant for a key already known to be missing, as "version|1" would match too. For "version",
  // "version|1|2" matches but "versions|1" does not.
  for (const std::string& line : lines)
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '|')
      return "its \"" + std::string(key) + "\" line holds more than one \"|\"";
  if (long_line)
    return "a line longer than " + std::to_string(max_line_bytes / 1024) + " KiB ended the file before its \"" +
           std::string(key) + "\" line";
  return "";
}
