#pragma once
// Lexical path handling in one place. The platform rule is a parameter so that the
// Windows rules are exercised by the tests on every platform.
#include <string>
#include <string_view>

enum class PathStyle { Posix, Windows };

#ifdef _WIN32
inline constexpr PathStyle native_path_style = PathStyle::Windows;
#else
inline constexpr PathStyle native_path_style = PathStyle::Posix;
#endif

// Collapses repeated separators, drops "." elements, resolves ".." against the element
// before it, removes a trailing separator; "" becomes ".". On Windows "/" becomes "\"
// and a drive ("C:") or UNC prefix is kept. Never touches the disk.
std::string clean_path(std::string_view p, PathStyle style = native_path_style);

// True for names between single separators, none of them empty, "." or "..", and on
// Windows no "/" and no drive: clean_path returns such a path unchanged, and joined below
// a folder it stays there.
bool is_plain_relative(std::string_view p, PathStyle style = native_path_style);

// a and b joined with the style's separator, then cleaned. An empty side is left out.
std::string join_path(std::string_view a, std::string_view b, PathStyle style = native_path_style);

// Everything but the last element, cleaned ("." when there is no folder part).
std::string parent_path(std::string_view p, PathStyle style = native_path_style);

// True when `path` lies strictly below `folder` after both are cleaned: the folder itself,
// a sibling with a common prefix ("/a/bc" for "/a/b") and anything reached by ".." are outside.
bool is_inside(std::string_view folder, std::string_view path, PathStyle style = native_path_style);

// The form of an absolute Windows path that the system takes literally and without the
// 260-character limit: C:\a becomes \\?\C:\a, and \\server\share\a becomes
// \\?\UNC\server\share\a. The system never cleans such a name, so it is cleaned here.
// A name already in that form, a device name (\\.\) and a relative path (which the
// caller makes absolute first) are left as they are.
std::string extended_length_path(std::string_view absolute);
