/*
 * Finds the X-Plane root by trying folders as the working directory, then brings the session up in
 * it: log, preferences, download slots, add-on list. The folder tests use relative paths, so each
 * depends on the directory changes made before it. The download slots are shared between threads
 * and are replaced as a whole, never resized.
 */
#include "core/startup.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "core/discovery.h"
#include "core/preferences.h"
#include "core/session_log.h"
#include "core/textfiles.h"

namespace fs = std::filesystem;

std::string xp_path;
float text_size = 16;

namespace {

// Names of the build's system and processor on the "Running" line. Builds for other
// systems or processors say so with names of the same family.
#if defined(_WIN32)
constexpr const char* os_name = "windows";
#elif defined(__APPLE__)
constexpr const char* os_name = "darwin";
#elif defined(__linux__)
constexpr const char* os_name = "linux";
#elif defined(__FreeBSD__)
constexpr const char* os_name = "freebsd";
#else
constexpr const char* os_name = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* arch_name = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* arch_name = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr const char* arch_name = "386";
#else
constexpr const char* arch_name = "unknown";
#endif

#if defined(__APPLE__)
constexpr const char* developer_home = "/Users/dad/X-Plane 12";
#else
constexpr const char* developer_home = "/XP12";
#endif

// Starts with as many slots as the default download limit, so that the slots exist even
// before the preferences are read.
std::mutex slots_lock;
std::shared_ptr<Slots> slots = std::make_shared<Slots>(16);

void change_directory(const std::string& dir) {
  std::error_code ec;
  fs::current_path(dir, ec);  // a folder we cannot enter is simply tested where we are
}

}  // namespace

// The caller gets a share of the current slots. Whoever took them before a replacement should
// release into that same object, which lives on until its last holder lets go.
std::shared_ptr<Slots> sem_downloads() {
  std::lock_guard g(slots_lock);
  return slots;
}

void replace_sem_downloads(std::int64_t capacity) {
  auto fresh = std::make_shared<Slots>(capacity);
  std::lock_guard g(slots_lock);
  slots = std::move(fresh);
}

std::string working_directory() {
  // With an error code, a working directory that was deleted or cannot be read gives an empty
  // string instead of an exception.
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

void visit_developer_home() {
  if (!IsFileExist("dad_is_here")) return;
  std::cout << "Feeling at home!" << std::endl;
  change_directory(developer_home);
}

std::string program_folder(std::string_view argv0, PathStyle style) {
  return parent_path(argv0, style);
}

// Three levels up, out of a macOS bundle: from "X/App.app/Contents/MacOS" to "X", the folder that
// holds the bundle.
std::string bundle_parent(std::string_view folder, PathStyle style) {
  return join_path(folder, "../../..", style);
}

// True only when all four folders exist under the current working directory.
bool check_XP_folders() {
  for (const char* folder : {"Aircraft", "Custom Scenery", "Resources/plugins", "Output/preferences"}) {
    if (!IsFileExist(folder)) return false;
  }
  return true;
}

// Changes the working directory as it searches and does not put it back: after true it is the
// folder that passed the test, after false the last one that could be entered.
bool inside_XP(const std::string& argv0) {
  if (check_XP_folders()) return true;

  const std::string folder = program_folder(argv0);
  std::cout << "Trying " << folder << std::endl;
  change_directory(folder);
  bool found = check_XP_folders();
#ifdef __APPLE__
  if (!found) {
    const std::string above = bundle_parent(folder);
    std::cout << "Now trying " << above << std::endl;
    change_directory(above);
    found = check_XP_folders();
  }
#endif
  return found;
}

// Needs xp_path to be set, as the log is opened there. The log comes first so that the lines below
// reach it; without one the program ends with status 1.
void get_ready() {
  if (Error err = open_session_log(join_path(xp_path, session_log_name))) {
    std::cerr << local_timestamp() << ' ' << err.text() << std::endl;
    std::exit(1);
  }

  LogInfo("-------------------------------");
  LogInfo("New QuillMarten Updater session");
  LogInfo("Running", os_name, arch_name);
  LogInfo("Working directory", working_directory());

  load_config();
  // Only after load_config, so that the slots follow the user's limit and not the 16 they began
  // with.
  replace_sem_downloads(conf.Downloads);
  text_size = conf.TextSize;
  build_addons_list();
}
