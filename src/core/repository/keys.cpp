#include "repository/keys.h"

#include <algorithm>

#include "base/files.h"
#include "base/paths.h"
#include "repository/format.h"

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

const char* key_refusal(std::string_view key) {
  if (key.empty()) return "an empty name";
  if (key.size() > max_path_bytes) return "a name longer than the system takes";
  if (has_control_byte(key)) return "a control character in the name";
  // Joined below a folder as remote_key_path joins it: "a/../b" is "b", "a/.." the folder.
  // A plain key, as almost every key is, is joined unchanged, and costs no copy.
  std::string joined;
  std::string_view cleaned = key;
  if (!is_plain_relative(key)) {
    static const std::string folder = "_";
    joined = join_path(folder, key);
    if (!is_inside(folder, joined)) return "a path outside the add-on folder";
    cleaned = std::string_view(joined).substr(folder.size() + 1);
  }
  const char sep = native_path_style == PathStyle::Windows ? '\\' : '/';
  if (is_updater_file(cleaned.substr(0, cleaned.find(sep)))) return "the updater's own file";
  // Every reserved name holds the prefix's "~".
  if (cleaned.find('~') == std::string_view::npos) return nullptr;
  for (std::size_t start = 0; start <= cleaned.size();) {
    const std::size_t end = std::min(cleaned.find(sep, start), cleaned.size());
    if (is_reserved_name(cleaned.substr(start, end - start))) return "a name the updater keeps for itself";
    start = end + 1;
  }
  return nullptr;
}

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
