// The program's entry: a command when arguments are given, the window otherwise.
#include "app/command_runner.h"
#include "app/window_entry.h"
#include "net/curl_loading.h"

int main(int argc, char** argv) {
  // A command starts nothing of the window and fetches at once: libcurl loads beside its
  // start-up work. The window's start needs the dynamic loader for itself; libcurl loads
  // with the first fetch.
  if (argc > 1) {
    preload_curl();
    return run_command_line(argc, argv);
  }
  return open_window(argc, argv);
}
