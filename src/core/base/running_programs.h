#pragma once
// Whether a program of the user's runs from a given folder: X-Plane started from the root
// holds its files and plugins while an update would replace them.
#include <string>
#include <string_view>

// True when a process of the current user runs an executable that lies directly in
// `folder` and whose file name starts with `name_prefix` ("X-Plane" matches
// "X-Plane-x86_64" and "X-Plane.exe"), case aside. Processes it may not look at count as
// not running.
bool program_running_from(const std::string& folder, std::string_view name_prefix);
