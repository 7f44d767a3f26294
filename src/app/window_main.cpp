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

  // One run per root: a second one would empty the first one's log and write the same
  // files. So the lock comes before the log, which opening empties. A folder where no lock
  // can be taken (a file system without locks) is still served.
  const std::string root = working_directory();
  const std::string lock_path = join_path(root, instance_lock_name);
  FileLock instance;
  FileLock::Outcome lock = FileLock::Outcome::Taken;
  const Error lock_error = instance.take(lock_path, lock);
  if (!lock_error && lock == FileLock::Outcome::HeldElsewhere) {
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
  if (lock_error) LogInfo("Error locking " + lock_path, lock_error);
  QApplication app(argc, argv);
  apply_theme(app, session.text_size());
  close_windows_on_terminate(app);
  main_gui(session);
  // The session ends here: jobs still running stop where they stand, transfers end and
  // their temporary files go; the add-on is finished by its next update.
  return 0;
}
