/*
 * Walks the numeric entries of /proc, keeps those owned by the calling user, and compares the
 * target of each one's exe link with the folder and the name prefix. The folder is resolved once
 * beforehand, because the kernel reports link targets free of symbolic links and the two are
 * compared as plain paths. The first match ends the walk.
 */
#include "base/running_programs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

// Reads /proc, where the system has one (Linux); elsewhere nothing is found.
bool program_running_from(const std::string& folder, std::string_view name_prefix) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  const uid_t me = getuid();
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    struct stat st{};
    if (stat(entry.path().c_str(), &st) != 0 || st.st_uid != me) continue;
    std::error_code link_ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
    // The link is unreadable for a process that has ended since the listing, for instance; it is
    // passed over.
    if (link_ec) continue;
    if (exe.parent_path() == root && starts_with_nocase(exe.filename().string(), name_prefix)) return true;
  }
  return false;
}
