// Renders the main window on an X-Plane folder, with a check (or an update) of every
// add-on running, to a PNG: the pictures of the window in the README (scripts/screenshot).
//
//   window_screenshot XPLANE OUT.png [--page list|detail|options|about|log] [--wait MS]
//                     [--action check|update] [--speed-limit MIB_PER_S]
//                     [--repos DIR --port N [--slow PREFIX]]
//
// --speed-limit holds the downloads back, so an update is caught half-way with its bytes,
// rate and time left.
// --repos serves DIR on 127.0.0.1:N while the window runs; requests under PREFIX are
// answered only after the picture is taken, so that add-on is still being checked in it.
#include <httplib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QTabWidget>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/root_search.h"
#include "base/files.h"
#include "gui/addon_list.h"
#include "gui/main_window.h"
#include "gui/theme.h"
#include "session/session.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  std::string xplane, out, page = "list", repos, slow, action = "check";
  int wait_ms = 1500, port = 0;
  double speed_limit = 0;
};

bool parse(int argc, char** argv, Options& o) {
  if (argc < 3) return false;
  o.xplane = argv[1];
  o.out = fs::absolute(argv[2]).string();
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--page") o.page = value;
    else if (key == "--wait") o.wait_ms = std::atoi(value.c_str());
    else if (key == "--repos") o.repos = fs::absolute(value).string();
    else if (key == "--port") o.port = std::atoi(value.c_str());
    else if (key == "--slow") o.slow = value;
    else if (key == "--action") o.action = value;
    else if (key == "--speed-limit") o.speed_limit = std::atof(value.c_str());
    else return false;
  }
  return !(o.repos.empty() != (o.port == 0)) && (o.action == "check" || o.action == "update");
}

// A plain static file server for the demo repositories, on loopback only.
class DemoRepos {
 public:
  DemoRepos(const Options& o) : slow_(o.slow) {
    server_.Get(R"(/(.*))", [this, root = fs::path(o.repos)](const httplib::Request& req, httplib::Response& res) {
      const std::string rel = req.matches[1];
      if (!slow_.empty() && rel.rfind(slow_, 0) == 0)
        while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const fs::path file = (root / rel).lexically_normal();
      const auto [end, _] = std::mismatch(root.begin(), root.end(), file.begin());
      if (end != root.end() || !fs::is_regular_file(file)) {
        res.status = 404;
        return;
      }
      std::ifstream in(file, std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      res.set_content(bytes.str(), "application/octet-stream");
    });
    ok_ = server_.bind_to_port("127.0.0.1", o.port);
    if (ok_) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~DemoRepos() {
    released_ = true;
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  void release() { released_ = true; }

 private:
  httplib::Server server_;
  std::string slow_;
  std::atomic<bool> released_{false};
  bool ok_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: %s XPLANE OUT.png [--page list|detail|options|about|log] [--wait MS] "
                 "[--action check|update] [--speed-limit MIB_PER_S] [--repos DIR --port N [--slow PREFIX]]\n",
                 argv[0]);
    return 2;
  }
  std::error_code ec;
  fs::current_path(o.xplane, ec);
  if (ec || !check_XP_folders()) {
    std::fprintf(stderr, "%s is not an X-Plane folder\n", o.xplane.c_str());
    return 1;
  }
  std::unique_ptr<DemoRepos> repos;
  if (!o.repos.empty()) {
    repos = std::make_unique<DemoRepos>(o);
    if (!repos->ok()) {
      std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", o.port);
      return 1;
    }
  }
  Session session(working_directory());
  if (Error e = session.get_ready()) {
    std::fprintf(stderr, "%s\n", e.text().c_str());
    return 1;
  }

  QApplication app(argc, argv);
  apply_theme(app, session.text_size());
  MainWindow window(session);
  window.resize(window.sizeHint().expandedTo(QSize(1500, 600)));
  window.show();
  window.start_monitor();
  if (o.speed_limit > 0) session.set_speed_limit(o.speed_limit);
  if (o.action == "update")
    session.update_all(*session.list_filtered());
  else
    session.check_all(*session.list_filtered());
  if (o.page == "detail") emit window.list_view()->row_opened(0);
  if (auto* tabs = window.findChild<QTabWidget*>("tabs"))
    tabs->setCurrentIndex(o.page == "options" ? 1 : o.page == "about" ? 2 : 0);
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < o.wait_ms) app.processEvents(QEventLoop::AllEvents, 50);
  // The log page reads the log as it is shown: after the work it pictures.
  if (o.page == "log") {
    window.show_log(nullptr);
    app.processEvents();
  }
  const bool saved = window.grab().save(QString::fromStdString(o.out), "PNG");
  std::fprintf(saved ? stdout : stderr, "%s %s\n", saved ? "wrote" : "cannot write", o.out.c_str());
  if (repos) repos->release();
  // Checks may still run: leave without tearing anything down under them.
  std::fflush(nullptr);
  std::_Exit(saved ? 0 : 1);
}
