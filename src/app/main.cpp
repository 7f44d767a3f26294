// The program's entry: a command when arguments are given, the window otherwise.
#include "app/command_runner.h"
#include "app/window_entry.h"

int main(int argc, char** argv) {
  if (argc > 1) return run_command_line(argc, argv);
  return open_window(argc, argv);
}
