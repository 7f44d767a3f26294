// Windows has no signals for the end of a session: it asks every window to end when the
// user logs off or shuts down, which Qt passes on as a commit-data request. The program
// has no console, so there is no console's Ctrl+C to catch either.
#include <QApplication>
#include <QSessionManager>

#include "app/terminate_signal.h"

void catch_terminate_signals() {}

void close_windows_on_terminate(QApplication& app) {
  // Closed as the user would close them: the close path logs and saves the preferences
  // before Windows ends the process.
  QObject::connect(&app, &QGuiApplication::commitDataRequest, &app,
                   [](QSessionManager&) { QApplication::closeAllWindows(); });
}
