/*
 * Takes a snapshot of the system's processes and, for those whose file name starts with the
 * prefix, compares the folder of the full image path with the given one. Both sides are
 * lowercased, and the folder gets backslashes and loses trailing ones, so plain string equality
 * decides.
 */
#include "base/running_programs.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cwctype>
#include <string>

#include "base/windows_text.h"

namespace {

std::wstring lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

// The full name of the process's executable, or nothing when it may not be asked.
std::wstring image_name(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return {};
  std::wstring name(32768, L'\0');
  // Goes in as the capacity and comes back as the length without the terminating null, hence the
  // resize below.
  DWORD size = static_cast<DWORD>(name.size());
  const BOOL ok = QueryFullProcessImageNameW(process, 0, name.data(), &size);
  CloseHandle(process);
  if (!ok) return {};
  name.resize(size);
  return name;
}

}  // namespace

// The processes the user may query are theirs (and those open to everyone).
bool program_running_from(const std::string& folder, std::string_view name_prefix) {
  std::wstring root = lower(wide_text(folder));
  for (wchar_t& c : root)
    if (c == L'/') c = L'\\';
  while (!root.empty() && root.back() == L'\\') root.pop_back();
  const std::wstring prefix = lower(wide_text(name_prefix));
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is filled in first.
  entry.dwSize = sizeof(entry);
  bool found = false;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry)) {
    // The snapshot already holds the bare name, so only a process whose name fits is opened.
    if (lower(entry.szExeFile).rfind(prefix, 0) != 0) continue;
    const std::wstring image = lower(image_name(entry.th32ProcessID));
    const auto slash = image.find_last_of(L'\\');
    // An empty name, from a process that could not be queried, has no backslash and so never
    // matches.
    found = slash != std::wstring::npos && image.substr(0, slash) == root;
  }
  CloseHandle(snapshot);
  return found;
}
