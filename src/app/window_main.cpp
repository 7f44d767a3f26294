// The window's start: find the X-Plane root, prepare the session, hand over to the window.
#include <QApplication>
#include <iostream>

#include "app/instance_lock.h"
#include "app/root_search.h"
#include "app/terminate_signal.h"
#include "app/window_entry.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/session_log.h"
#include "gui/exit_window.h"
#include "gui/main_window.h"
#include "gui/theme.h"
#include "session/session.h"

int updater_run_window(int argc, char** argv) {
  catch_terminate_signals();
  visit_developer_home();
  if (!inside_XP(program_path(argc > 0 ? argv[0] : ""))) {
    const std::string dir = working_directory();
    std::cout << "Aborting GUI session: X-Plane installation not found here " << dir << std::endl;
    QApplication app(argc, argv);
    apply_theme(app, default_text_size);
    close_windows_on_terminate(app);
    exit_gui(dir);
    return 0;
  }

  const std::string root = working_directory();
  const InstanceLock instance(root);
  if (instance.held_elsewhere()) {
    QApplication app(argc, argv);
    apply_theme(app, default_text_size);
    close_windows_on_terminate(app);
    already_running_gui();
    return 0;
  }

  Session session(root);
  if (Error err = session.get_ready()) {
    std::cerr << local_timestamp() << ' ' << err.text() << std::endl;
    return 1;
  }
  instance.log_failure();
  QApplication app(argc, argv);
  apply_theme(app, session.text_size());
  close_windows_on_terminate(app);
  main_gui(session);
  // The session ends here: jobs still running stop where they stand, transfers end and
  // their temporary files go; the add-on is finished by its next update.
  return 0;
}
