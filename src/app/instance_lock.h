#pragma once
// One run per X-Plane root, window or command line: a second one would empty the first
// one's log and write the same files.

// Held in the X-Plane root while the program runs there.
inline constexpr const char* instance_lock_name = "quillmarten_updater.lock";
