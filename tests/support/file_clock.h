#pragma once
// The file system's clock, as tests that compare file times need it.
#include <string>

// Waits until the file system's clock has moved past every change below `folder`, as it
// has for an installation that sat still since its last change. (Every change moves a
// file's change time; only the modification time can be set ahead.)
void wait_for_clock_past(const std::string& folder);
