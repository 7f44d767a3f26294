#pragma once
// The window's side of the program: from the root search to the end of its event loop.
// On Linux it is a library of its own beside the program, loaded only when the window
// opens, so that a command starts without the toolkit's libraries (loading and relocating
// them took about 30 ms of every command's start); elsewhere it is linked in.

// Runs the window and returns the program's exit status.
extern "C" int updater_run_window(int argc, char** argv);

// Loads the window's library where it is one, and runs the window.
int open_window(int argc, char** argv);

// The window's library, beside the program, where the window is one.
inline constexpr const char* window_library_name = "libupdater_window.so";
