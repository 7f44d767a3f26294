#include "repository/format.h"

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
