#include "repository/keys.h"

#include <algorithm>

#include "base/paths.h"

namespace {

bool has_control_byte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// The separator, and the characters that every server reads alike whether escaped or not.
bool stays_literal(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::optional<std::string> remote_key_path(const std::string& base_path, const std::string& key) {
  // A NUL would cut the path short in the system call; other control bytes have no
  // business in a file name and could forge log lines.
  if (has_control_byte(key)) return std::nullopt;
  // Most keys are plain names and most add-on folders are clean: joining those needs no
  // cleaning, which a check of tens of thousands of keys would feel.
  if (is_plain_folder(base_path) && is_plain_relative(key)) return base_path + '/' + key;
  std::string path = join_path(base_path, key);
  if (!is_inside(base_path, path)) return std::nullopt;
  return path;
}

bool is_plain_folder(std::string_view base_path) {
  return native_path_style == PathStyle::Posix && base_path.size() > 1 && base_path[0] == '/' &&
         is_plain_relative(base_path.substr(1));
}

bool is_plain_key(std::string_view key) { return !has_control_byte(key) && is_plain_relative(key); }

std::string key_url_path(std::string_view key) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size());
  for (const char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (stays_literal(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}
