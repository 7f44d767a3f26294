/*
 * Carries text between UTF-8 and the system's UTF-16, and builds full path names and error
 * messages on those two conversions. A path goes to UTF-16 for the system to complete, back to
 * UTF-8 for extended_length_path, and to UTF-16 once more for the caller.
 */
#include "base/windows_text.h"

#include <windows.h>

#include "base/paths.h"

std::wstring wide_text(std::string_view utf8) {
  // The system call treats a length of zero as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  // The first call only measures and the second fills. As the length is passed explicitly, n
  // counts no terminator: the two bytes of "é" give n = 1.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string utf8_text(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring long_path(const std::string& path) {
  const std::wstring given = wide_text(path);
  // The system makes a relative or drive-relative name absolute as it would open it.
  std::wstring full(32768, L'\0');
  const DWORD n = ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  // Zero means failure, and a value at or above the buffer size is the room that would have been
  // needed; either way the name goes back as given, without the prefix. On success n leaves out
  // the terminator, so the resize cuts exactly behind the name.
  if (n == 0 || n >= full.size()) return given;
  full.resize(n);
  return wide_text(extended_length_path(utf8_text(full)));
}

Error windows_error(unsigned long code, std::string_view op, std::string_view subject) {
  std::string t(op);
  if (!subject.empty()) {
    t += ' ';
    t += subject;
  }
  t += ": ";
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) {
    t += "the file is in use by another program";
    return Error(std::move(t));
  }
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // The text is copied before the system's buffer is released below. A code the system has no text
  // for becomes, say, "error 12345".
  std::string said = n ? utf8_text(std::wstring_view(text, n)) : "error " + std::to_string(code);
  if (text) ::LocalFree(text);
  // The system's texts end in ".\r\n"; log lines go on after them.
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ' || said.back() == '.'))
    said.pop_back();
  t += said;
  return Error(std::move(t));
}
