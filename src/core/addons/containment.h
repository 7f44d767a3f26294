#pragma once
// Whether a path below an add-on stays in it once symbolic links are resolved.
#include <string>

// True when the folder holding `path`, links resolved, is the resolved add-on folder or
// lies below it. Writing or removing through a link that leads out of the add-on would
// reach the user's other files; a folder not made yet counts by the part that exists.
bool parent_stays_inside(const std::string& base_path, const std::string& path);
