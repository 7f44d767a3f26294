#pragma once
// Finding the X-Plane root at start-up: the program is meant to be started there, and
// looks in its own folder (and, on macOS, beside its application bundle) when it is not.
#include <iostream>
#include <string>
#include <string_view>

#include "base/paths.h"

// A developer who leaves "dad_is_here" in the working directory is sent to the X-Plane
// installation on their own machine. Prints "Feeling at home!" on `out`; a failed change is
// ignored.
void visit_developer_home(std::ostream& out = std::cout);

// The program's own path: argv0 itself, but on Windows the executable's full name.
std::string program_path(std::string_view argv0);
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
// lines on `out`: standard output for the window, standard error for the command line,
// whose standard output a script reads. On success the working directory is the root.
bool inside_XP(const std::string& argv0, std::ostream& out = std::cout);
