#pragma once
// Windows only: the program's UTF-8 at the system's UTF-16 boundary, the system's error
// texts, and the long-path form of a name.
#include <string>
#include <string_view>

#include "base/error.h"

std::wstring wide_text(std::string_view utf8);
std::string utf8_text(std::wstring_view wide);

// The name to hand to the system's wide calls for a UTF-8 path: absolute, in the
// "\\?\" form, so that it may be longer than 260 characters.
std::wstring long_path(const std::string& path);

// "<op> <subject>: <the system's text for code>", as Error::system words an errno. A file
// another program holds open says so plainly.
Error windows_error(unsigned long code, std::string_view op, std::string_view subject);
