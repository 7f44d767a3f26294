#include "app/root_search.h"

#ifdef _WIN32
#include <windows.h>

#include "base/windows_text.h"
#endif

#include "base/files.h"
#include "base/textfiles.h"

namespace {

#if defined(__APPLE__)
constexpr const char* developer_home = "/Users/dad/X-Plane 12";
#else
constexpr const char* developer_home = "/XP12";
#endif

}  // namespace

void visit_developer_home(std::ostream& out) {
  if (!IsFileExist("dad_is_here")) return;
  out << "Feeling at home!" << std::endl;
  change_directory(developer_home);
}

std::string program_path(std::string_view argv0) {
#ifdef _WIN32
  // argv[0] is in the ANSI code page there, and bare when Explorer or a shortcut started
  // the program: the system knows the full name.
  std::wstring name(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
  if (n > 0 && n < name.size()) return utf8_text(std::wstring_view(name.data(), n));
#endif
  return std::string(argv0);
}

std::string program_folder(std::string_view argv0, PathStyle style) { return parent_path(argv0, style); }

std::string bundle_parent(std::string_view folder, PathStyle style) {
  return join_path(folder, "../../..", style);
}

bool check_XP_folders() {
  for (const char* folder : {"Aircraft", "Custom Scenery", "Resources/plugins", "Output/preferences"}) {
    if (!IsFileExist(folder)) return false;
  }
  return true;
}

bool inside_XP(const std::string& argv0, std::ostream& out) {
  if (check_XP_folders()) return true;

  const std::string folder = program_folder(argv0);
  out << "Trying " << folder << std::endl;
  change_directory(folder);  // a folder we cannot enter is simply tested where we are
  bool found = check_XP_folders();
#ifdef __APPLE__
  if (!found) {
    const std::string above = bundle_parent(folder);
    out << "Now trying " << above << std::endl;
    change_directory(above);
    found = check_XP_folders();
  }
#endif
  return found;
}
