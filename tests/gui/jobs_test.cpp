// The window's job buttons against a repository on 127.0.0.1: what they start, what the
// window shows while the work runs, and what it shows when it ends.
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QTimer>
#include <QProcess>
#include <QTabWidget>
#include <QPlainTextEdit>
#include <QComboBox>
#include <QDateTime>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/checksum.h"
#include "base/running_programs.h"
#include "addons/discovery.h"
#include "gui/addon_list.h"
#include "gui/detail_page.h"
#include "gui/main_window.h"
#include "gui_fixture.h"
#include "support/cache_forgery.h"
#include "support/check_aids.h"
#include "support/file_clock.h"
#include "support/repo_server.h"
#include "support/temp_dir.h"

// Takes the address the window asks the desktop to open, instead of the desktop.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QUrl opened;
 public slots:
  void open(const QUrl& url) { opened = url; }
};

namespace {

const char* const job_controls[] = {"chk_aircraft", "chk_sceneries", "chk_plugins",   "w_refresh_all",
                                    "w_check_all",  "w_verify_all",  "w_update_all",  "w_rescan_all",
                                    "w_refresh_one", "w_check_one",  "w_verify_one",  "w_update_one",
                                    "w_search"};

struct RepoFile {
  std::string key, content;
};

class Jobs : public XPlaneFolder {
 protected:
  void SetUp() override {
    XPlaneFolder::SetUp();
    files_ = {{"objects/wing.obj", std::string(3000, 'w')},
              {"cockpit/panel.png", std::string(5000, 'p')},
              {"plane.acf", std::string(2000, 'a')}};
    publish("Skyhawk", "2.0", files_);
    server_ = std::make_unique<RepoServer>(repo_.path());
  }
  void TearDown() override {
    if (window_) window_->close();
    session->wait_for_jobs();
    window_.reset();
    server_.reset();
    XPlaneFolder::TearDown();
  }

  // Writes the repository "pkg/": its configuration, whitelist, sizes list and files.
  void publish(const std::string& name, const std::string& version, const std::vector<RepoFile>& files) {
    repo_.write("pkg/quillmarten_updater.cfg",
                "name|" + name + "\nmodule|MODULE\nzone|custom\nversion|" + version + "\nlocked|false\n");
    std::string white, sizes;
    for (const auto& f : files) {
      repo_.write("pkg/" + f.key, f.content);
      white += f.key + "|" + std::to_string(crc32_update(0, f.content.data(), f.content.size())) + "\n";
      sizes += f.key + "|" + std::to_string(f.content.size()) + "\n";
    }
    repo_.write("pkg/quillmarten_updater_whitelist.txt", white);
    repo_.write("pkg/quillmarten_updater_sizeslist.txt", sizes);
  }
  // The remote configuration must name the module the add-on already uses, or the add-on moves.
  void fix_module() {
    const std::string module = server_->url() + "pkg/";
    repo_.write("pkg/quillmarten_updater.cfg",
                "name|Skyhawk\nmodule|" + module + "\nzone|custom\nversion|2.0\nlocked|false\n");
  }
  AddonFiles skyhawk(bool locked = false) {
    AddonFiles a{"Aircraft/Skyhawk",
                 {{"name", "Skyhawk"}, {"module", server_->url() + "pkg/"}, {"zone", "custom"}, {"version", "1.0"}},
                 {}};
    if (locked) a.local["disabled"] = "true";
    return a;
  }
  MainWindow& open() {
    fix_module();
    discover();
    window_ = std::make_unique<MainWindow>(*session);
    window_->start_monitor();
    window_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    return *window_;
  }
  void select_first_row() {
    emit window_->list_view()->row_opened(0);
    ASSERT_TRUE(window_->selected_addon());
  }
  QString text(const char* name) { return child<QLabel>(window_.get(), name)->text(); }
  void click(const char* name) { child<QPushButton>(window_.get(), name)->click(); }
  static void click_back(MainWindow& w) { child<QPushButton>(&w, "w_back_to_list")->click(); }
  // Takes "Cancel" in the row menu that is open.
  static void choose_cancel(MainWindow& w) {
    auto* menu = w.list_view()->findChild<QMenu*>("row_menu");
    ASSERT_NE(menu, nullptr);
    menu->findChild<QAction*>("act_cancel")->trigger();
    menu->close();
  }
  int enabled_controls() {
    int n = 0;
    for (const char* name : job_controls) n += window_->findChild<QWidget*>(name)->isEnabled();
    return n;
  }
  bool idle() { return session->jobs_running() == 0 && text("l_busy") == "Jobs running:   0"; }
  AddonView row(int i) {
    return window_->list_model()->data(window_->list_model()->index(i), AddonListModel::ViewRole).value<AddonView>();
  }

  TempDir repo_;
  std::vector<RepoFile> files_;
  std::unique_ptr<RepoServer> server_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(Jobs, SingleAddonButtonsCheckUpdateAndReload) {
  add(skyhawk());
  MainWindow& w = open();
  select_first_row();
  const std::string base = w.selected_addon()->base_path;

  click("w_check_one");
  EXPECT_NE(log().find("User : Check_one " + base), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return idle() && text("one_missing") == "3"; }));
  EXPECT_EQ(text("one_replace"), "0");
  EXPECT_EQ(text("one_download"), QString::fromStdString(NiceSize(10000)));
  EXPECT_FALSE(fs::exists(path("Aircraft/Skyhawk/objects/wing.obj")));

  click("w_update_one");
  EXPECT_NE(log().find("User : Update_one " + base), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return idle() && text("one_version") == "2.0"; }));
  for (const auto& f : files_) EXPECT_EQ(read("Aircraft/Skyhawk/" + f.key), f.content) << f.key;
  EXPECT_NE(read("Aircraft/Skyhawk/quillmarten_updater.cfg").find("version|2.0"), std::string::npos);
  EXPECT_EQ(text("one_missing"), "0");
  ASSERT_TRUE(wait_until([&] { return row(0).version == "2.0"; }));

  click("w_refresh_one");
  EXPECT_NE(log().find("User : Refresh_one " + base), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return idle() && text("one_status") == "Information from local configuration"; }));
}

// The add-on's cache vouches for a damaged file: a check believes it, a verify reads the
// file, on the add-on's page and for the whole list.
TEST_F(Jobs, VerifyButtonsReadEveryFile) {
  add(skyhawk());
  for (const auto& f : files_) fs::create_directories(fs::path(path("Aircraft/Skyhawk/" + f.key)).parent_path());
  std::ofstream(path("Aircraft/Skyhawk/objects/wing.obj")) << std::string(3000, 'w');
  std::ofstream(path("Aircraft/Skyhawk/cockpit/panel.png")) << std::string(5000, 'p');
  std::ofstream(path("Aircraft/Skyhawk/plane.acf")) << std::string(2000, 'X');
  const std::uint32_t right = crc32_update(0, std::string(2000, 'a').data(), 2000);
  const std::string folder = path("Aircraft/Skyhawk");
  wait_for_clock_past(folder);
  ASSERT_TRUE(vouch_for(folder, "plane.acf", right));
  MainWindow& w = open();
  select_first_row();
  const std::string base = w.selected_addon()->base_path;

  click("w_check_one");
  ASSERT_TRUE(wait_until(
      [&] { return idle() && text("one_status") == "Files up to date but local and remote versions mismatch"; }));
  EXPECT_EQ(text("one_replace"), "0");
  click("w_verify_one");
  EXPECT_NE(log().find("User : Verify_one " + base), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return idle() && text("one_replace") == "1"; }));

  ASSERT_TRUE(vouch_for(folder, "plane.acf", right));
  click("w_back_to_list");
  click("w_check_all");
  ASSERT_TRUE(wait_until([&] { return idle() && row(0).stats.changed == 0; }));
  click("w_verify_all");
  EXPECT_NE(log().find("User action: Verify all files"), std::string::npos);
  // The row shows the end of the job at the monitor's next pass.
  ASSERT_TRUE(wait_until([&] {
    return idle() && row(0).status.txt == "Version 2.0 available, 1 Files to download: 1.95 kiB";
  }));
  EXPECT_EQ(row(0).stats.changed, 1);
}

// Every row has a menu with the add-on's actions; from the keyboard, Return takes the
// highlighted one. While a job holds the add-on it offers the cancel, and no new work.
TEST_F(Jobs, RowMenuOffersTheAddonsActions) {
  add(skyhawk());
  MainWindow& w = open();
  const auto open_menu = [&] {
    // The menus closed before are gone first.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    w.list_view()->setCurrentIndex(w.list_model()->index(0));
    QContextMenuEvent menu_key(QContextMenuEvent::Keyboard, QPoint());
    QApplication::sendEvent(w.list_view()->viewport(), &menu_key);
    return w.list_view()->findChild<QMenu*>("row_menu");
  };
  const auto names = [](QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions())
      if (!a->isSeparator()) out << a->objectName() + (a->isEnabled() ? "" : " (greyed)");
    return out.join(' ').toStdString();
  };

  QMenu* menu = open_menu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(names(menu), "act_check act_verify act_update act_undo (greyed) act_open_folder act_show_log");
  ASSERT_NE(menu->activeAction(), nullptr);
  EXPECT_EQ(menu->activeAction()->objectName(), "act_check");
  QTest::keyClick(menu, Qt::Key_Return);
  ASSERT_TRUE(wait_until([&] { return idle() && row(0).status.code == StatusCode::UpdateAvailable; }));
  EXPECT_NE(log().find("User : Check_one " + path("Aircraft/Skyhawk")), std::string::npos) << log();

  UrlCatcher catcher;
  QDesktopServices::setUrlHandler("file", &catcher, "open");
  menu = open_menu();
  menu->findChild<QAction*>("act_open_folder")->trigger();
  menu->close();
  QDesktopServices::unsetUrlHandler("file");
  EXPECT_EQ(catcher.opened, QUrl::fromLocalFile(QString::fromStdString(path("Aircraft/Skyhawk"))));
  menu = open_menu();
  menu->findChild<QAction*>("act_show_log")->trigger();
  menu->close();
  auto* tabs = child<QTabWidget>(&w, "tabs");
  EXPECT_EQ(tabs->currentWidget()->objectName(), "tab_log");
  EXPECT_EQ(child<QComboBox>(&w, "log_addon")->currentText(), "Skyhawk");
  tabs->setCurrentIndex(0);

  server_->set_fault("pkg/objects/wing.obj", Fault::StallAfter(100, std::chrono::minutes(5)));
  menu = open_menu();
  menu->findChild<QAction*>("act_update")->trigger();
  menu->close();
  ASSERT_TRUE(wait_until([&] { return row(0).updating; }));
  menu = open_menu();
  EXPECT_EQ(names(menu),
            "act_check (greyed) act_verify (greyed) act_update (greyed) act_undo (greyed) act_cancel act_open_folder "
            "act_show_log");
  menu->findChild<QAction*>("act_cancel")->trigger();
  menu->close();
  ASSERT_TRUE(wait_until([&] { return idle() && row(0).status.code == StatusCode::Cancelled; }));
}

// The page's undo: usable once an update kept its old files, and only then; it puts them
// back, and the page tells the space they took and the updates, the undone one too.
TEST_F(Jobs, UndoPutsTheLastUpdateBackAndThePageTellsItsHistory) {
  add(skyhawk());
  fs::create_directories(path("Aircraft/Skyhawk"));
  std::ofstream(path("Aircraft/Skyhawk/plane.acf")) << "the old aircraft";
  MainWindow& w = open();
  select_first_row();
  auto* undo = child<QPushButton>(&w, "w_undo_one");
  auto* history = child<QLabel>(&w, "one_history");
  EXPECT_FALSE(undo->isVisible() || history->isVisible()) << "no update yet, nothing to undo or tell";

  click("w_update_one");
  ASSERT_TRUE(wait_until([&] { return idle() && text("one_version") == "2.0"; }));
  ASSERT_TRUE(wait_until([&] { return undo->isEnabled(); }));
  EXPECT_TRUE(history->isVisible());
  EXPECT_EQ(text("one_undo"), "16 bytes of old files kept: the last update can be undone");
  const QString when = QDateTime::currentDateTime().toString("yyyy-MM-dd");
  EXPECT_TRUE(text("one_history").startsWith(when)) << text("one_history").toStdString();
  EXPECT_TRUE(text("one_history").endsWith(QString::fromUtf8("  1.0 \u2192 2.0, 3 files changed, 9.77 kiB fetched")))
      << text("one_history").toStdString();
  // The row's menu offers it too.
  QContextMenuEvent menu_key(QContextMenuEvent::Keyboard, QPoint());
  w.list_view()->setCurrentIndex(w.list_model()->index(0));
  QApplication::sendEvent(w.list_view()->viewport(), &menu_key);
  auto* menu = w.list_view()->findChild<QMenu*>("row_menu");
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(menu->findChild<QAction*>("act_undo")->isEnabled());
  menu->close();

  undo->click();
  EXPECT_NE(log().find("User : Undo_one " + w.selected_addon()->base_path), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return idle() && text("one_version") == "1.0"; }));
  ASSERT_TRUE(wait_until([&] { return text("one_status") == "Undone: back to version 1.0"; }));
  EXPECT_EQ(child<QLabel>(&w, "one_status")->palette().color(QPalette::WindowText), QColor(0, 255, 0));
  EXPECT_EQ(read("Aircraft/Skyhawk/plane.acf"), "the old aircraft");
  EXPECT_FALSE(fs::exists(path("Aircraft/Skyhawk/objects/wing.obj")));
  ASSERT_TRUE(wait_until([&] { return text("one_history").endsWith(", undone"); }));
  EXPECT_EQ(text("one_undo"), "No old files kept");
  EXPECT_TRUE(undo->isVisible());
  EXPECT_FALSE(undo->isEnabled());
}

// While X-Plane runs from the root, an update asks first; "Update anyway" goes on.
TEST_F(Jobs, AnUpdateWarnsWhileXPlaneRunsFromTheRoot) {
  add(skyhawk());
  open();
  select_first_row();
  // A program named as X-Plane is, started from the root.
  const std::string xplane = path("X-Plane-x86_64");
  fs::copy_file("/bin/sleep", xplane);
  QProcess sim;
  sim.start(QString::fromStdString(xplane), {"300"});
  ASSERT_TRUE(sim.waitForStarted());
  ASSERT_TRUE(wait_until([&] { return program_running_from(root, "X-Plane"); }));
  // Answers the warning as soon as it is up.
  const auto answer = [](const char* button) {
    QTimer::singleShot(0, [button] {
      QWidget* box = QApplication::activeModalWidget();
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->objectName(), "xplane_running_dialog");
      if (auto* b = box->findChild<QPushButton*>(button))
        b->click();
      else
        static_cast<QDialog*>(box)->reject();
    });
  };

  answer("none: close it");
  click("w_update_one");
  EXPECT_EQ(session->jobs_running(), 0);
  EXPECT_NE(log().find("X-Plane is running: the update is not started"), std::string::npos);

  answer("update_anyway");
  click("w_update_one");
  ASSERT_TRUE(wait_until([&] { return idle() && row(0).version == "2.0"; }));

  EXPECT_FALSE(program_running_from(root + "/Aircraft", "X-Plane")) << "only the root itself counts";
  EXPECT_FALSE(program_running_from(root, "X-Plane 12")) << "nor another name";
  sim.kill();
  sim.waitForFinished();
  EXPECT_FALSE(program_running_from(root, "X-Plane"));
}

// The page's actions on a locked add-on say why they do nothing.
TEST_F(Jobs, ALockedAddonSaysWhyItIsNotUpdated) {
  add(skyhawk(true));
  MainWindow& w = open();
  select_first_row();
  auto* note = child<QLabel>(&w, "one_note");
  EXPECT_FALSE(note->isVisibleTo(&w));
  const std::pair<const char*, const char*> cases[] = {{"w_update_one", "This add-on is locked by you: unlock it to update"},
                                                       {"w_check_one", "This add-on is locked by you: unlock it to check"},
                                                       {"w_verify_one", "This add-on is locked by you: unlock it to verify"}};
  for (const auto& [button, said] : cases) {
    click(button);
    EXPECT_TRUE(note->isVisibleTo(&w)) << button;
    EXPECT_EQ(note->text(), said);
  }
  EXPECT_EQ(session->jobs_running(), 0);
  child<QCheckBox>(&w, "one_enable")->click();  // unlocks it
  EXPECT_FALSE(note->isVisibleTo(&w));
}

TEST_F(Jobs, ALockedAddonIsOnlyReloaded) {
  add(skyhawk(true));
  MainWindow& w = open();
  select_first_row();
  click("w_check_one");
  click("w_update_one");
  EXPECT_NE(log().find("User : Check_one"), std::string::npos);
  EXPECT_NE(log().find("User : Update_one"), std::string::npos);
  EXPECT_EQ(session->jobs_running(), 0);
  click("w_refresh_one");
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  session->wait_for_jobs();
  EXPECT_TRUE(server_->stats().requests.empty()) << "a locked add-on is never checked";
  EXPECT_EQ(w.selected_addon()->view().status.txt, "Addon locked by user");
}

TEST_F(Jobs, ControlsAreDisabledAndProgressShownWhileAnUpdateRuns) {
  add(skyhawk());
  // Slow files keep the update running long enough to watch it.
  for (const auto& f : files_) server_->set_fault("pkg/" + f.key, Fault::Slow(500, std::chrono::milliseconds(100)));
  MainWindow& w = open();
  select_first_row();

  click("w_update_all");
  EXPECT_NE(log().find("User action: Update or repair all addons"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return enabled_controls() == 0; }));
  EXPECT_EQ(text("l_busy"), "Jobs running:   1");
  EXPECT_TRUE(child<QProgressBar>(&w, "w_busy")->isVisibleTo(&w));

  // The row and the detail page show how far the update has come.
  auto* progress = child<QProgressBar>(&w, "one_progress");
  ASSERT_TRUE(wait_until([&] { return row(0).updating && row(0).stats.update_files == 3; }));
  ASSERT_TRUE(wait_until([&] { return progress->isVisibleTo(&w); }));
  EXPECT_TRUE(progress->format().contains("/3 files, ")) << progress->format().toStdString();
  ASSERT_TRUE(wait_until([&] { return text("w_remaining") != "Downloads remaining:    0"; }));

  // The switches of the add-on the update holds are greyed out, saying why.
  auto* enable = child<QCheckBox>(&w, "one_enable");
  ASSERT_TRUE(wait_until([&] { return !enable->isEnabled(); }));
  EXPECT_EQ(enable->toolTip(), "A job is working on this addon");
  EXPECT_TRUE(enable->isChecked());

  // The list row draws its own bar in the primary colour.
  click("w_back_to_list");
  const auto row_bar_pixels = [&] {
    const QImage img = w.list_view()->viewport()->grab().toImage();
    const QRect r = w.list_view()->visualRect(w.list_model()->index(0)) & img.rect();
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) n += QColor(img.pixel(x, y)) == QColor(0, 191, 255);
    return n;
  };
  EXPECT_TRUE(wait_until([&] { return row(0).updating && row_bar_pixels() > 50; }));

  ASSERT_TRUE(
      wait_until([&] { return enabled_controls() == int(std::size(job_controls)); }));
  EXPECT_TRUE(idle());
  EXPECT_FALSE(child<QProgressBar>(&w, "w_busy")->isVisibleTo(&w));
  ASSERT_TRUE(wait_until([&] { return text("w_remaining") == "Downloads remaining:    0"; }));
  ASSERT_TRUE(wait_until([&] { return !progress->isVisibleTo(&w); }));
  for (const auto& f : files_) EXPECT_EQ(read("Aircraft/Skyhawk/" + f.key), f.content) << f.key;
  ASSERT_TRUE(wait_until([&] { return enable->isEnabled(); }));
  EXPECT_TRUE(enable->toolTip().isEmpty());
}

TEST_F(Jobs, BytesRateAndTimeLeftMoveInsideOneSlowFile) {
  const std::string big(400 * 1024, 'b');
  files_ = {{"scenery/ground.dds", big}};
  publish("Skyhawk", "2.0", files_);
  add(skyhawk());
  // About 160 kiB/s: the file takes a few seconds, enough for the rate to be known.
  server_->set_fault("pkg/scenery/ground.dds", Fault::Slow(8 * 1024, std::chrono::milliseconds(50)));
  MainWindow& w = open();
  select_first_row();
  auto* progress = child<QProgressBar>(&w, "one_progress");
  auto* transfer = child<QLabel>(&w, "w_transfer");
  EXPECT_EQ(transfer->text(), "") << "nothing running, nothing to total";

  click("w_update_all");
  // The bar moves while the only file is still coming.
  ASSERT_TRUE(wait_until([&] {
    return progress->isVisibleTo(&w) && progress->value() > 0 && progress->format().startsWith("0/1 files, ");
  }));
  EXPECT_LT(progress->value(), 100);
  ASSERT_TRUE(wait_until([&] { return progress->format().endsWith(" s left"); }))
      << progress->format().toStdString();
  EXPECT_TRUE(progress->format().contains(" of 400.00 kiB, ")) << progress->format().toStdString();
  EXPECT_TRUE(progress->format().contains("kiB/s, ")) << progress->format().toStdString();
  EXPECT_TRUE(transfer->text().startsWith("Total: ")) << transfer->text().toStdString();
  EXPECT_TRUE(transfer->text().contains(" of 400.00 kiB, ")) << transfer->text().toStdString();
  EXPECT_TRUE(transfer->text().contains("kiB/s, ")) << transfer->text().toStdString();
  EXPECT_TRUE(transfer->text().endsWith(" left")) << transfer->text().toStdString();
  // The other counters keep their texts.
  EXPECT_EQ(text("l_busy"), "Jobs running:   1");

  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_EQ(read("Aircraft/Skyhawk/scenery/ground.dds"), big);
  ASSERT_TRUE(wait_until([&] { return transfer->text().isEmpty(); }));
}

// Every way to cancel ends the update: the files finished stay, no temporary file is left,
// the version is not recorded, and the add-on says so. The next update finishes the job.
TEST_F(Jobs, CancelEndsTheUpdate) {
  struct Way {
    const char* what;
    std::function<void(MainWindow&)> cancel;
  };
  const Way ways[] = {
      {"the page's button", [this](MainWindow&) { click("w_cancel_one"); }},
      {"cancel all", [this](MainWindow&) { click("w_cancel_all"); }},
      {"the row's menu, by a right-click",
       [](MainWindow& w) {
         click_back(w);
         QContextMenuEvent right_click(QContextMenuEvent::Mouse,
                                       w.list_view()->visualRect(w.list_model()->index(0)).center());
         QApplication::sendEvent(w.list_view()->viewport(), &right_click);
         choose_cancel(w);
       }},
      {"the row's menu, by the menu key",
       [](MainWindow& w) {
         click_back(w);
         w.list_view()->setCurrentIndex(w.list_model()->index(0));
         QContextMenuEvent menu_key(QContextMenuEvent::Keyboard, QPoint());
         QApplication::sendEvent(w.list_view()->viewport(), &menu_key);
         choose_cancel(w);
       }},
  };
  add(skyhawk());
  MainWindow& w = open();
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    // The plane file comes at once; the others stall after their first bytes until the
    // cancel, or the end of the test.
    for (const char* key : {"pkg/objects/wing.obj", "pkg/cockpit/panel.png"})
      server_->set_fault(key, Fault::StallAfter(100, std::chrono::minutes(5)));
    for (const auto& f : files_) fs::remove(path("Aircraft/Skyhawk/" + f.key));
    select_first_row();
    auto* cancel = child<QPushButton>(&w, "w_cancel_one");
    EXPECT_FALSE(cancel->isVisibleTo(&w));
    EXPECT_FALSE(child<QPushButton>(&w, "w_cancel_all")->isVisibleTo(&w));

    click("w_update_one");
    ASSERT_TRUE(wait_until([&] { return fs::exists(path("Aircraft/Skyhawk/plane.acf")) && cancel->isVisibleTo(&w); }));
    EXPECT_TRUE(child<QPushButton>(&w, "w_cancel_all")->isVisibleTo(&w));
    way.cancel(w);
    ASSERT_TRUE(wait_until([&] { return idle(); }));

    EXPECT_NE(log().find("User action: Cancel " + w.selected_addon()->base_path), std::string::npos);
    ASSERT_TRUE(wait_until([&] { return row(0).status.txt == "Update cancelled: 2 files left"; }));
    EXPECT_EQ(row(0).status.code, StatusCode::Cancelled);
    // The page tells what the next update has left to fetch.
    ASSERT_TRUE(wait_until([&] { return text("one_missing") == "2"; })) << text("one_missing").toStdString();
    EXPECT_EQ(text("one_replace"), "0");
    EXPECT_EQ(text("one_download").toStdString(), NiceSize(3000 + 5000));
    // The add-on's files; the file the update added is named in its undo record.
    std::vector<std::string> in_folder;
    for (auto e = fs::recursive_directory_iterator(path("Aircraft/Skyhawk")); e != fs::recursive_directory_iterator(); ++e) {
      if (e->path().filename() == undo_folder_name) e.disable_recursion_pending();
      if (e->is_regular_file() && !is_check_aid(e->path().filename().string()))
        in_folder.push_back(e->path().filename().string());
    }
    std::sort(in_folder.begin(), in_folder.end());
    EXPECT_EQ(in_folder, (std::vector<std::string>{"plane.acf", "quillmarten_updater.cfg"}));
    EXPECT_NE(read("Aircraft/Skyhawk/quillmarten_updater.cfg").find("version|1.0"), std::string::npos);
    ASSERT_TRUE(wait_until([&] { return !cancel->isVisibleTo(&w); }));
    EXPECT_FALSE(child<QPushButton>(&w, "w_cancel_all")->isVisibleTo(&w));
  }

  server_->clear_faults();
  click_back(w);
  select_first_row();
  click("w_update_one");
  ASSERT_TRUE(wait_until([&] { return idle() && row(0).version == "2.0"; }));
  for (const auto& f : files_) EXPECT_EQ(read("Aircraft/Skyhawk/" + f.key), f.content) << f.key;
}

// The page lists the files that failed and why, and opens the log with the desktop's viewer.
TEST_F(Jobs, FailedFilesAreListedOnThePage) {
  add(skyhawk());
  server_->set_fault("pkg/objects/wing.obj", Fault::Status(404));
  server_->set_fault("pkg/plane.acf", Fault::Content(std::string(2000, 'x')));
  MainWindow& w = open();
  select_first_row();
  auto* failed = child<QLabel>(&w, "one_failed");
  EXPECT_FALSE(failed->isVisibleTo(&w)) << "no failure, no list";

  click("w_update_one");
  ASSERT_TRUE(wait_until([&] { return idle() && failed->isVisibleTo(&w); }));
  // In the order they failed.
  QStringList lines = failed->text().split('\n');
  lines.sort();
  EXPECT_EQ(lines.join('|').toStdString(), "objects/wing.obj: HTTP status 404|plane.acf: checksum mismatch");
  // What failed is still to fetch, and the page says so.
  ASSERT_TRUE(wait_until([&] { return text("one_missing") == "2"; })) << text("one_missing").toStdString();
  EXPECT_EQ(text("one_download").toStdString(), NiceSize(3000 + 2000));

  // "Show log" shows the add-on's lines in the program, the errors first.
  click("w_open_log");
  EXPECT_EQ(child<QTabWidget>(&w, "tabs")->currentWidget()->objectName(), "tab_log");
  EXPECT_EQ(child<QComboBox>(&w, "log_addon")->currentText(), "Skyhawk");
  const QStringList shown = child<QPlainTextEdit>(&w, "log_text")->toPlainText().split('\n');
  ASSERT_GE(shown.size(), 3);
  EXPECT_TRUE(shown[0].contains("Error downloading")) << shown[0].toStdString();
  for (const QString& line : shown) EXPECT_TRUE(line.contains(QString::fromStdString(path("Aircraft/Skyhawk"))));
}

// Each job starts from its own status: the colour and the explanation of the job before do
// not stay on the page; and a cancel leaves the focus on the button that started the job,
// not on the switch that follows the vanished "Cancel".
TEST_F(Jobs, ANewJobStartsFromItsOwnStatusAndACancelKeepsTheFocus) {
  add(skyhawk());
  server_->set_fault("pkg/objects/wing.obj", Fault::Status(404));
  MainWindow& w = open();
  w.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  select_first_row();
  auto* status = child<QLabel>(&w, "one_status");
  auto* explanation = child<QLabel>(&w, "one_error");
  auto* failed = child<QLabel>(&w, "one_failed");
  const auto colour = [&] { return status->palette().color(QPalette::WindowText); };
  const QColor yellow(255, 255, 0), orange(255, 165, 0), peachpuff(255, 218, 185);

  click("w_update_one");
  ASSERT_TRUE(wait_until([&] { return idle() && failed->isVisibleTo(&w); }));
  ASSERT_TRUE(wait_until([&] { return colour() == yellow; }));
  EXPECT_FALSE(explanation->text().isEmpty());

  // The next update stalls on the file that failed.
  server_->set_fault("pkg/objects/wing.obj", Fault::StallAfter(100, std::chrono::minutes(5)));
  auto* cancel = child<QPushButton>(&w, "w_cancel_one");
  click("w_update_one");
  ASSERT_TRUE(wait_until([&] { return row(0).updating && cancel->isVisibleTo(&w); }));
  ASSERT_TRUE(wait_until([&] { return colour() == peachpuff; }));
  EXPECT_TRUE(explanation->text().isEmpty());
  EXPECT_FALSE(failed->isVisibleTo(&w));

  cancel->setFocus();
  QTest::keyClick(cancel, Qt::Key_Space);
  ASSERT_TRUE(wait_until([&] { return idle() && !cancel->isVisibleTo(&w) && colour() == orange; }));
  ASSERT_TRUE(wait_until([&] { return QApplication::focusWidget() == child<QWidget>(&w, "w_update_one"); }))
      << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
  EXPECT_TRUE(child<QCheckBox>(&w, "one_enable")->isChecked());

  // Started again from the keyboard, it is "Updating…" in its own colour, not the cancel's.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  ASSERT_TRUE(wait_until([&] { return row(0).updating; }));
  ASSERT_TRUE(wait_until([&] { return colour() == peachpuff; }));
  click("w_cancel_all");
  ASSERT_TRUE(wait_until([&] { return idle(); }));
}

TEST(FailedFilesText, ListsUpToTheKeptFilesThenHowManyMore) {
  FailedFiles f;
  EXPECT_EQ(failed_files_text(f), "");
  for (int i = 0; i < 22; ++i) f.add("f" + std::to_string(i), "HTTP status 404");
  const QStringList lines = failed_files_text(f).split('\n');
  ASSERT_EQ(lines.size(), 21);
  EXPECT_EQ(lines.front(), "f0: HTTP status 404");
  EXPECT_EQ(lines[19], "f19: HTTP status 404");
  EXPECT_EQ(lines.back(), "and 2 more");
}

TEST_F(Jobs, StartupActionShowsItsWorkAtOnce) {
  add(skyhawk());
  for (const auto& f : files_) server_->set_fault("pkg/" + f.key, Fault::Slow(500, std::chrono::milliseconds(100)));
  fix_module();
  discover();
  session->conf.Startup = 2;
  window_ = std::make_unique<MainWindow>(*session);
  window_->start_startup_action();
  // No event has been handled yet: the window already tells that work runs.
  EXPECT_EQ(enabled_controls(), 0);
  EXPECT_EQ(text("l_busy"), "Jobs running:   1");
  window_->start_monitor();
  window_->show();
  ASSERT_TRUE(
      wait_until([&] { return enabled_controls() == int(std::size(job_controls)); }));
  for (const auto& f : files_) EXPECT_EQ(read("Aircraft/Skyhawk/" + f.key), f.content) << f.key;
}

}  // namespace

#include "jobs_test.moc"
