/*
 * Works on paths as text alone, without asking the file system, so links are not resolved and a
 * path need not exist. Joining, taking a parent, testing containment and building long Windows
 * names all pass through one normal form, which drops empty and "." parts and resolves ".." where
 * it can. The volume prefix is measured first and kept apart, so ".." cannot eat into it.
 */
#include "base/paths.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

bool is_sep(char c, PathStyle style) { return c == '/' || (style == PathStyle::Windows && c == '\\'); }

char sep_of(PathStyle style) { return style == PathStyle::Windows ? '\\' : '/'; }

// Length of a Windows volume prefix: "C:" or "\\server\share".
std::size_t volume_length(std::string_view p, PathStyle style) {
  if (style != PathStyle::Windows) return 0;
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return 2;
  if (p.size() >= 3 && is_sep(p[0], style) && is_sep(p[1], style) && !is_sep(p[2], style)) {
    // UNC: two leading separators, a server, a share.
    std::size_t i = 2;
    while (i < p.size() && !is_sep(p[i], style)) ++i;
    // A server without a share is no volume; "\\srv\share\x" gives 11, up to the end of "share".
    if (i >= p.size()) return 0;
    ++i;
    if (i >= p.size() || is_sep(p[i], style)) return 0;
    while (i < p.size() && !is_sep(p[i], style)) ++i;
    return i;
  }
  return 0;
}

}  // namespace

// Keeps a stack of names that ".." pops: "a/../../b" pushes "a", pops it, keeps the second ".."
// and ends as "../b". An empty path becomes ".", so the result is never empty.
std::string clean_path(std::string_view p, PathStyle style) {
  const char sep = sep_of(style);
  const std::size_t vol_len = volume_length(p, style);
  std::string volume(p.substr(0, vol_len));
  if (style == PathStyle::Windows) std::replace(volume.begin(), volume.end(), '/', '\\');
  std::string_view rest = p.substr(vol_len);
  const bool rooted = !rest.empty() && is_sep(rest[0], style);

  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_sep(rest[i], style)) ++i;
    std::size_t start = i;
    while (i < rest.size() && !is_sep(rest[i], style)) ++i;
    std::string_view elem = rest.substr(start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." must not be popped by the next one, or "../.." would cancel itself out.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path may climb above its start
      }
      continue;  // ".." at the root stays at the root
    }
    parts.push_back(elem);
  }

  std::string out = volume;
  if (rooted) out += sep;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out += parts[k];
  }
  if (out.size() == volume.size()) out += '.';
  return out;
}

// Refuses instead of cleaning: an empty path, a leading, doubled or trailing separator, "." and
// ".." all fail, since each part between separators must be a real name.
bool is_plain_relative(std::string_view p, PathStyle style) {
  if (style == PathStyle::Windows && (p.find('/') != p.npos || volume_length(p, style) > 0)) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < p.size() && !is_sep(p[end], style)) ++end;
    const std::string_view name = p.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return false;
    if (end == p.size()) return true;
    start = end + 1;
  }
}

// A leading separator in the second part does not restart at the root: "a" and "/b" give "a/b".
// Its ".." parts may still climb out of the first.
std::string join_path(std::string_view a, std::string_view b, PathStyle style) {
  if (a.empty()) return clean_path(b, style);
  if (b.empty()) return clean_path(a, style);
  std::string joined(a);
  joined += sep_of(style);
  joined += b;
  return clean_path(joined, style);
}

// A root is its own parent and a bare name gives ".", so a loop going upwards must stop when the
// path no longer changes.
std::string parent_path(std::string_view p, PathStyle style) {
  const std::size_t vol_len = volume_length(p, style);
  std::size_t i = p.size();
  while (i > vol_len && !is_sep(p[i - 1], style)) --i;
  std::string dir(p.substr(0, i));
  if (dir.size() == vol_len) dir += '.';
  return clean_path(dir, style);
}

// Strictly below: a folder is not inside itself.
bool is_inside(std::string_view folder, std::string_view path, PathStyle style) {
  std::string f = clean_path(folder, style);
  std::string q = clean_path(path, style);
  if (style == PathStyle::Windows) {
    // Windows file names ignore letter case.
    auto lower = [](std::string& s) {
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    };
    lower(f);
    lower(q);
  }
  const char sep = sep_of(style);
  if (f == ".") {
    // Relative to the current folder: anything relative that does not climb out.
    if (q == "." || q == ".." || q.starts_with(std::string("..") + sep)) return false;
    return !(is_sep(q[0], style) || volume_length(q, style) > 0);
  }
  // The closing separator keeps "/ab" from counting as inside "/a".
  if (!f.empty() && f.back() != sep) f += sep;  // "/" stays "/", "/a" becomes "/a/"
  return q.size() > f.size() && q.starts_with(f);
}

std::string extended_length_path(std::string_view absolute) {
  constexpr PathStyle win = PathStyle::Windows;
  if (absolute.starts_with("\\\\?\\") || absolute.starts_with("\\\\.\\")) return std::string(absolute);
  const std::size_t vol_len = volume_length(absolute, win);
  if (vol_len == 0) return std::string(absolute);
  if (vol_len == 2) {
    // "C:x" is relative to the drive's current folder.
    if (absolute.size() < 3 || !is_sep(absolute[2], win)) return std::string(absolute);
    // Windows does not normalise names after this prefix, so slashes and ".." are settled first:
    // "C:/a/../b" becomes "\\?\C:\b".
    return "\\\\?\\" + clean_path(absolute, win);
  }
  // Cleaning has turned the two leading separators into backslashes; they are cut, giving
  // "\\?\UNC\srv\share\x".
  return "\\\\?\\UNC\\" + clean_path(absolute, win).substr(2);
}
