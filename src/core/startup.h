#pragma once
// Finding the X-Plane root and preparing the run.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/paths.h"
#include "core/sync.h"

// The X-Plane root, cleaned; set once at start-up.
extern std::string xp_path;
// Base text size of the window, copied from the preferences once at start-up.
extern float text_size;

// The download slots shared by every update. Replaced only while no job runs; a task
// keeps the shared_ptr it took its slot from, so it always gives the slot back there.
std::shared_ptr<Slots> sem_downloads();
void replace_sem_downloads(std::int64_t capacity);

// The session log's name; it lives in the X-Plane root.
inline constexpr const char* session_log_name = "quillmarten_updater_log.txt";

// The working directory, or "" when it cannot be read.
std::string working_directory();

// A developer who leaves "dad_is_here" in the working directory is sent to the X-Plane
// installation on their own machine. Prints "Feeling at home!"; a failed change is ignored.
void visit_developer_home();

// The folder part of the program's own path as it was given (not resolved through links),
// "." when it has none.
std::string program_folder(std::string_view argv0, PathStyle style = native_path_style);
// Three levels above the program's folder: from Contents/MacOS inside an application
// bundle to the folder that holds the bundle.
std::string bundle_parent(std::string_view folder, PathStyle style = native_path_style);

// Whether the working directory holds Aircraft, Custom Scenery, Resources/plugins and
// Output/preferences.
bool check_XP_folders();
// The root search of start-up; argv0 is the program's own path. Prints the "Trying"
// lines on standard output. On success the working directory is the root.
bool inside_XP(const std::string& argv0);
// Opens the log (exits with code 1 and a standard-error line when it cannot), logs the
// opening lines, loads the preferences, creates the download slots, runs discovery.
void get_ready();
