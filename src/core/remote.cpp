// Loading the repository's whitelist, sizes list and blacklist into the add-on record.
#include "core/remote.h"

#include <algorithm>

#include "core/addon.h"
#include "core/http.h"
#include "core/paths.h"
#include "core/session_log.h"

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

void Addon::load_remote_white(WaitGroup& wg) {
  DoneOnExit done(wg);
  Lines lines;
  if (Error e = DownloadStrings(base_url + whitelist_name, lines)) {
    LogDebug("Whitelist not found and this is bad");
    {
      // Switched off for this session only: the file on disk keeps the user's choice.
      std::lock_guard g(lock);
      conf.local.disabled = true;
    }
    ++list.errors;
    state(colornames::RED, "Remote Whitelist file not found", base_url + whitelist_name + " : " + e.text());
    return;
  }
  NumberMap white;
  LinesToMapStringInt(lines, white);
  list.white = std::move(white);
}

void Addon::load_remote_sizes(WaitGroup& wg) {
  DoneOnExit done(wg);
  Lines lines;
  if (DownloadStrings(base_url + sizeslist_name, lines)) {
    LogDebug("Sizeslist not found but that's fine");
    return;
  }
  NumberMap sizes;
  LinesToMapStringInt(lines, sizes);
  list.sizes = std::move(sizes);
}

void Addon::load_remote_black(WaitGroup& wg) {
  DoneOnExit done(wg);
  Lines lines;
  if (DownloadStrings(base_url + blacklist_name, lines)) {
    LogInfo("Blacklist not found but that's fine");
    return;
  }
  list.black = std::move(lines);
}
