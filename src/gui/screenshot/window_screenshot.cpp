// Renders the main window on an X-Plane folder, with a check of every add-on running,
// to a PNG: the picture of the window in the README.
//   window_screenshot <X-Plane folder> <out.png> [milliseconds to let the check run] [list|detail|options|about]
#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QTabWidget>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/discovery.h"
#include "core/jobs.h"
#include "core/paths.h"
#include "core/startup.h"
#include "gui/addon_list.h"
#include "gui/main_window.h"
#include "gui/theme.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <X-Plane folder> <out.png> [settle ms]\n", argv[0]);
    return 2;
  }
  const std::string out = std::filesystem::absolute(argv[2]).string();
  const int settle_ms = argc > 3 ? std::atoi(argv[3]) : 1500;
  const std::string page = argc > 4 ? argv[4] : "list";
  std::error_code ec;
  std::filesystem::current_path(argv[1], ec);
  if (ec || !check_XP_folders()) {
    std::fprintf(stderr, "%s is not an X-Plane folder\n", argv[1]);
    return 1;
  }
  xp_path = clean_path(working_directory());
  get_ready();

  QApplication app(argc, argv);
  apply_theme(app);
  MainWindow window;
  window.resize(window.sizeHint().expandedTo(QSize(1500, 640)));
  window.show();
  window.start_monitor();
  check_all(*list_filtered());
  if (page == "detail") emit window.list_view()->row_selected(0);
  if (auto* tabs = window.findChild<QTabWidget*>("tabs")) tabs->setCurrentIndex(page == "options" ? 1 : page == "about" ? 2 : 0);
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < settle_ms) app.processEvents(QEventLoop::AllEvents, 50);
  const bool saved = window.grab().save(QString::fromStdString(out), "PNG");
  std::fprintf(saved ? stdout : stderr, "%s %s\n", saved ? "wrote" : "cannot write", out.c_str());
  // Checks may still run: leave without tearing anything down under them.
  std::fflush(nullptr);
  std::_Exit(saved ? 0 : 1);
}
