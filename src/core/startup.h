#pragma once
// Finding the X-Plane root and preparing the run.
#include <memory>
#include <string>

#include "core/sync.h"

// The X-Plane root, cleaned; set once at start-up.
extern std::string xp_path;
// Base text size of the window, copied from the preferences once at start-up.
extern float text_size;

// The download slots shared by every update. Replaced only while no job runs; a task
// keeps the shared_ptr it took its slot from, so it always gives the slot back there.
std::shared_ptr<Slots> sem_downloads();
void replace_sem_downloads(std::int64_t capacity);

// Whether the working directory holds Aircraft, Custom Scenery, Resources/plugins and
// Output/preferences.
bool check_XP_folders();
// The root search of start-up; argv0 is the program's own path. Prints the "Trying"
// lines on standard output. On success the working directory is the root.
bool inside_XP(const std::string& argv0);
// Opens the log (exits with code 1 and a standard-error line when it cannot), logs the
// opening lines, loads the preferences, creates the download slots, runs discovery.
void get_ready();
