#pragma once
// The program run from its command line: the root search, the lock and the session as
// the window has them, the add-ons' jobs without it, and lines for a terminal or a script.
// Nothing of the window is started, so it needs no display.

// Runs the command that the arguments name and returns the exit status: 0 when every
// add-on succeeded, 1 when one did not or the work could not start, 2 for a usage error.
int run_command_line(int argc, char** argv);
