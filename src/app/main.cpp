// The program's entry: find the X-Plane root, prepare the run, hand over to the window.
#include <iostream>

#include "core/paths.h"
#include "core/startup.h"
#include "gui/main_window.h"
#include "gui/terminate_signal.h"

int main(int argc, char** argv) {
  catch_terminate_signals();
  visit_developer_home();
  if (!inside_XP(argc > 0 ? argv[0] : "")) {
    const std::string dir = working_directory();
    std::cout << "Aborting GUI session: X-Plane installation not found here " << dir << std::endl;
    exit_gui(argc, argv, dir);
    return 0;
  }
  xp_path = clean_path(working_directory());
  get_ready();
  main_gui(argc, argv);
}
