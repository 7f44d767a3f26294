#include "repository/keys.h"

#include <algorithm>

#include "base/paths.h"

namespace {

bool has_control_byte(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

}  // namespace

std::optional<std::string> remote_key_path(const std::string& base_path, const std::string& key) {
  // A NUL would cut the path short in the system call; other control bytes have no
  // business in a file name and could forge log lines.
  if (has_control_byte(key)) return std::nullopt;
  // Most keys are plain names and most add-on folders are clean: joining those needs no
  // cleaning, which a check of tens of thousands of keys would feel.
  if (native_path_style == PathStyle::Posix && base_path.size() > 1 && base_path[0] == '/' &&
      is_plain_relative(std::string_view(base_path).substr(1)) && is_plain_relative(key))
    return base_path + '/' + key;
  std::string path = join_path(base_path, key);
  if (!is_inside(base_path, path)) return std::nullopt;
  return path;
}
