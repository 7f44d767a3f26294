// Runs "Check all" through the real window under Qt's offscreen platform, the way a pilot
// presses it: a session made ready on an X-Plane folder, the window built on it and shown
// with its monitor running, then the button clicked and the event loop run until every job
// has ended and the window has taken in their last events.
//
// Usage: bench_gui_check <X-Plane folder> <number of add-ons expected>
// Prints the seconds from the click to the end ("check_seconds: S", taken as bench_driver
// takes its own) and exits 1 when an add-on is not up to date afterwards.
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "base/files.h"
#include "gui/main_window.h"
#include "gui/theme.h"
#include "session/session.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bench_gui_check <X-Plane folder> <add-ons expected>\n";
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (::chdir(argv[1]) != 0) {
    std::cerr << "bench_gui_check: " << argv[1] << ": " << std::strerror(errno) << '\n';
    return 1;
  }
  Session session(working_directory());
  if (Error e = session.get_ready()) {
    std::cerr << "bench_gui_check: " << e.text() << '\n';
    return 1;
  }
  const AddonListPtr addons = session.list_filtered();
  if (addons->size() != std::stoul(argv[2])) {
    std::cerr << "bench_gui_check: found " << addons->size() << " add-ons, expected " << argv[2] << '\n';
    return 1;
  }

  QApplication app(argc, argv);
  apply_theme(app, session.text_size());
  MainWindow window(session);
  window.start_monitor();
  window.show();
  auto* check_all = window.findChild<QPushButton*>(QStringLiteral("w_check_all"));
  if (!check_all) {
    std::cerr << "bench_gui_check: no Check all button\n";
    return 1;
  }

  QElapsedTimer clock;
  QTimer::singleShot(0, [&] {
    clock.start();
    check_all->click();
    // The jobs have ended when their count is back to zero; the events they sent on the
    // way are then queued, and one more turn of the loop shows them.
    auto* poll = new QTimer(&window);
    QObject::connect(poll, &QTimer::timeout, [&, poll] {
      if (session.jobs_running() > 0) return;
      poll->stop();
      QTimer::singleShot(0, [&] { app.quit(); });
    });
    poll->start(1);
  });
  app.exec();
  const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;

  bool ok = true;
  for (const AddonPtr& a : *addons) ok = ok && a->view().status.txt == "All files are up to date";
  std::cout << "check_seconds: " << seconds << std::endl;
  session.stop();
  return ok ? 0 : 1;
}
