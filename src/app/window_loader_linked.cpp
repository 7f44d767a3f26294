// The window linked into the program.
#include "app/window_entry.h"

int open_window(int argc, char** argv) { return updater_run_window(argc, argv); }
