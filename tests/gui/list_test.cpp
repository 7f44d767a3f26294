// The main window's list page: filters, counter, rows, the beta badge and row selection.
#include <QCheckBox>
#include <QComboBox>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>
#include <functional>
#include <memory>

#include "addons/discovery.h"
#include "gui/addon_list.h"
#include "gui/main_window.h"
#include "gui/tooltip.h"
#include "gui_fixture.h"

namespace {

// Tests write add-on folders with add(), call open(), then drive the real window with simulated
// clicks and keys. Results are read back through the list model, the labels, the config files, the
// log or the painted pixels. The helpers dereference window_, so open() has to come before them.
class ListPage : public XPlaneFolder {
 protected:
  // Builds and shows the window on the add-ons written so far.
  MainWindow& open() {
    // The add-ons are discovered before the window is built on the session, so tests can read the
    // counter and the rows right after open() without waiting.
    discover();
    window_ = std::make_unique<MainWindow>(*session);
    window_->show();
    // The ASSERT macros need a function returning void, so this one can only be an EXPECT. Clicks
    // and grabbed pictures depend on the window really being on screen.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    return *window_;
  }
  void TearDown() override {
    // The window was built on *session, so it goes before the base fixture takes its own things
    // down.
    window_.reset();
    XPlaneFolder::TearDown();
  }

  // This is the text of the label, while rows() asks the model. The two may differ for a while: a
  // filter box changes the counter at once and the rows only at the next redraw.
  QString count() { return child<QLabel>(window_.get(), "w_count")->text(); }
  int rows() { return window_->list_model()->rowCount(); }
  // An index past the end gives an invalid QVariant, and value() turns that into a
  // default-constructed AddonView. A wrong row therefore shows up as empty fields, not as a crash.
  AddonView row(int i) {
    return window_->list_model()->data(window_->list_model()->index(i), AddonListModel::ViewRole).value<AddonView>();
  }
  QString row_text(int i) {
    return window_->list_model()->data(window_->list_model()->index(i), Qt::DisplayRole).toString();
  }
  QRect row_rect(int i) { return window_->list_view()->visualRect(window_->list_model()->index(i)); }
  // visualRect() answers in viewport coordinates, so the click goes to the viewport and not to the
  // view around it.
  void tap_badge(int i) {
    QTest::mouseClick(window_->list_view()->viewport(), Qt::LeftButton, {},
                      AddonRowDelegate::badge_rect(row_rect(i)).center());
  }
  // Clicks 60 pixels to the right of the badge at the same height, so the tap hits the row but not
  // its badge.
  void tap_name(int i) {
    const QRect badge = AddonRowDelegate::badge_rect(row_rect(i));
    QTest::mouseClick(window_->list_view()->viewport(), Qt::LeftButton, {},
                      QPoint(badge.right() + 60, badge.center().y()));
  }
  bool on_detail_page() {
    return window_->findChild<QWidget*>("tab_one")->isVisible();
  }
  // The names of the rows, top to bottom.
  std::vector<std::string> row_names() {
    std::vector<std::string> out;
    for (int i = 0; i < rows(); ++i) out.push_back(row(i).name);
    return out;
  }
  // Searches the session's add-ons, not the rows: with "ALP" typed in the search box, "Bravo" is
  // still found here. A miss fails the test and returns null, and callers dereference the result
  // at once, so the name must exist.
  AddonPtr addon_named(const std::string& name) {
    for (const AddonPtr& a : *session->list_addons())
      if (a->view().name == name) return a;
    ADD_FAILURE() << "no add-on " << name;
    return nullptr;
  }
  int current_row() { return window_->list_view()->currentIndex().row(); }
  // The text of the tooltip shown now, as the user reads it.
  static QString tooltip_shown() {
    if (!QToolTip::isVisible()) return {};
    QTextDocument doc;
    doc.setHtml(QToolTip::text());
    return doc.toPlainText().replace(QChar::Nbsp, QLatin1Char(' '));
  }
  // The tooltip the list shows for a pointer resting at `pos` of its viewport.
  QString tooltip_at(QPoint pos) {
    QWidget* viewport = window_->list_view()->viewport();
    // Sending the help event directly spares the test the hover delay. The event needs both
    // positions: the local one to find the row, the global one to place the tooltip.
    QHelpEvent help(QEvent::ToolTip, pos, viewport->mapToGlobal(pos));
    QCoreApplication::sendEvent(viewport, &help);
    return tooltip_shown();
  }
  QImage list_picture() { return window_->list_view()->viewport()->grab().toImage(); }

  std::unique_ptr<MainWindow> window_;
};

// Counts exact matches only, so the blended edge pixels of smoothed text are left out, and callers
// compare with a modest minimum instead of an exact number. The area is first clipped to the
// image; if nothing remains, bottom() is less than top() and the result is 0.
int pixels_of(const QImage& img, QRect area, QColor c) {
  area &= img.rect();
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) n += QColor(img.pixel(x, y)) == c;
  return n;
}

TEST_F(ListPage, CounterFollowsTheFiltersAtOnceAndTheRowsAtTheNextRedraw) {
  add(aircraft("Alpha"));
  add(aircraft("Bravo"));
  add(scenery("Charlie"));
  add(plugin("Delta"));
  MainWindow& w = open();
  EXPECT_EQ(count(), "Managed addons : 4");
  EXPECT_EQ(rows(), 4);

  // Two of the four add-ons are aircraft, so the counter falls to 2 within the click itself. The
  // rows are checked only after the monitor has been started, since its passes bring them up to
  // date.
  child<QCheckBox>(&w, "chk_aircraft")->click();
  EXPECT_FALSE(session->filter().aircraft);
  EXPECT_EQ(count(), "Managed addons : 2");
  w.start_monitor();
  ASSERT_TRUE(wait_until([&] { return rows() == 2; }));
  EXPECT_EQ(row(0).name, "Charlie");
  EXPECT_EQ(row(1).name, "Delta");

  child<QCheckBox>(&w, "chk_sceneries")->click();
  child<QCheckBox>(&w, "chk_plugins")->click();
  EXPECT_EQ(count(), "Managed addons : 0");
  // The wait matters: the counter already says 0, but the rows are emptied by a later pass of the
  // monitor.
  ASSERT_TRUE(wait_until([&] { return rows() == 0; }));

  // With nothing shown the job buttons start nothing, but still say what the user did.
  child<QPushButton>(&w, "w_check_all")->click();
  child<QPushButton>(&w, "w_update_all")->click();
  EXPECT_EQ(session->jobs_running(), 0);
  EXPECT_NE(log().find("User action: Check all available updates"), std::string::npos);
  EXPECT_NE(log().find("User action: Update or repair all addons"), std::string::npos);

  child<QCheckBox>(&w, "chk_aircraft")->click();
  EXPECT_EQ(count(), "Managed addons : 2");
}

TEST_F(ListPage, RescanFindsNewAddons) {
  add(aircraft("Alpha"));
  MainWindow& w = open();
  EXPECT_EQ(count(), "Managed addons : 1");
  add(plugin("Zulu"));
  // Unlike a filter box, a rescan has to bring the rows up to date by itself: no monitor runs in
  // this test and nothing waits between the click and the checks.
  child<QPushButton>(&w, "w_rescan_all")->click();
  EXPECT_EQ(count(), "Managed addons : 2");
  EXPECT_EQ(rows(), 2);
  EXPECT_NE(log().find("User action: Check for new addons"), std::string::npos);
}

// A row's text is the name padded to 32, one space, and the version padded to 16; longer values
// are kept whole. "A short one" has 11 characters and gets 21 spaces, for a total of 32 + 1 + 16 =
// 49. The 45 letters with the 24-character version give 45 + 1 + 24 = 70.
TEST_F(ListPage, RowsPadNameAndVersionWithoutCutting) {
  struct Case {
    std::string name, version;
  };
  const Case cases[] = {
      {"A short one", "1.0"},
      {std::string(32, 'N'), "2.10.3"},
      {std::string(45, 'L'), "a-very-long-version-text"},
  };
  for (const auto& c : cases) add(aircraft(c.name, c.version));
  open();
  ASSERT_EQ(rows(), 3);
  for (int i = 0; i < rows(); ++i) {
    const AddonView v = row(i);
    const QString name = QString::fromStdString(v.name), version = QString::fromStdString(v.version);
    const QString text = row_text(i);
    // For the 45-letter name 32 - 45 is -13, so the padding is held at 0 or more before it becomes
    // a string length.
    EXPECT_TRUE(text.startsWith(name + QString(std::max<qsizetype>(0, 32 - name.size()), ' ') + ' ' + version))
        << text.toStdString();
    EXPECT_EQ(text.size(), std::max<qsizetype>(32, name.size()) + 1 + std::max<qsizetype>(16, version.size()));
  }
}

TEST_F(ListPage, StatusIsDrawnInItsColour) {
  add(aircraft("Alpha"));
  AddonFiles locked = aircraft("Bravo");
  locked.local["disabled"] = "true";
  add(locked);
  open();
  ASSERT_EQ(rows(), 2);
  EXPECT_EQ(row(0).status.code, StatusCode::Local);
  EXPECT_EQ(row(1).status.txt, "Addon locked by user");
  EXPECT_EQ(row(1).status.code, StatusCode::LockedByUser);
  const QImage img = list_picture();
  // Orange has to appear in the locked row and be absent from the other one, which shows that the
  // colour follows the status and is not simply part of every row.
  EXPECT_GT(pixels_of(img, row_rect(1), QColor(255, 165, 0)), 20);
  EXPECT_EQ(pixels_of(img, row_rect(0), QColor(255, 165, 0)), 0);
  EXPECT_GT(pixels_of(img, row_rect(0), QColor(192, 192, 192)), 20);
  EXPECT_GT(pixels_of(img, row_rect(0), QColor(255, 255, 255)), 20);  // the name
}

TEST_F(ListPage, BetaBadgeSwitchesTheChannel) {
  AddonFiles with_beta = aircraft("Alpha");
  // A beta source that is present but not enabled: the row reports beta_installed without
  // beta_enabled, and its badge starts on PROD.
  with_beta.beta = {{"module", "http://127.0.0.1:9/beta/"}, {"zone", "custom"}, {"enabled", "false"}};
  add(with_beta);
  open();
  ASSERT_TRUE(row(0).beta_installed);
  EXPECT_FALSE(row(0).beta_enabled);
  const QRect badge = AddonRowDelegate::badge_rect(row_rect(0));
  EXPECT_GT(pixels_of(list_picture(), badge, QColor(0, 255, 255)), 100);  // PROD on cyan

  // One tap has to change three things together: the view of the row, the enabled line in the beta
  // config file and the colour of the badge. The second tap below takes the channel back.
  tap_badge(0);
  EXPECT_TRUE(row(0).beta_enabled);
  EXPECT_NE(read("Aircraft/Alpha/quillmarten_updater_beta.cfg").find("enabled|true"), std::string::npos);
  EXPECT_GT(pixels_of(list_picture(), badge, QColor(0, 255, 0)), 100);  // BETA on green
  EXPECT_FALSE(on_detail_page()) << "a tap on the badge is not a row selection";

  tap_badge(0);
  EXPECT_FALSE(row(0).beta_enabled);
  EXPECT_NE(read("Aircraft/Alpha/quillmarten_updater_beta.cfg").find("enabled|false"), std::string::npos);
}

TEST_F(ListPage, BadgeWithoutBetaShowsTheErrorAndChangesNothing) {
  add(aircraft("Alpha"));
  MainWindow& w = open();
  const std::string before = read("Aircraft/Alpha/quillmarten_updater.cfg");
  // The time stamp is kept along with the text because rewriting the file with identical contents
  // would pass a comparison of the text alone.
  const auto stamp = mtime("Aircraft/Alpha/quillmarten_updater.cfg");
  const QRect badge = AddonRowDelegate::badge_rect(row_rect(0));
  EXPECT_EQ(pixels_of(list_picture(), badge, QColor(0, 255, 255)), 0);

  tap_badge(0);
  // The dialog can be looked up here only because the tap has returned, so it must not be opened
  // with a blocking exec().
  auto* dialog = w.findChild<QMessageBox*>("no_beta_dialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->text(), "There is no beta source for this addon.");
  EXPECT_TRUE(dialog->isVisible());
  dialog->accept();
  // Accepting only closes the dialog. The object itself has to disappear too, which may need a
  // turn of the event loop, hence the wait.
  EXPECT_TRUE(wait_until([&] { return w.findChild<QMessageBox*>("no_beta_dialog") == nullptr; }));
  EXPECT_EQ(read("Aircraft/Alpha/quillmarten_updater.cfg"), before);
  EXPECT_EQ(mtime("Aircraft/Alpha/quillmarten_updater.cfg"), stamp);
  EXPECT_FALSE(fs::exists(path("Aircraft/Alpha/quillmarten_updater_beta.cfg")));
}

TEST_F(ListPage, SelectingARowShowsTheDetailPageAndLeavesNothingHighlighted) {
  add(aircraft("Alpha"));
  add(scenery("Bravo"));
  MainWindow& w = open();
  session->set_verbose(true);
  // A selection model reports no change when an already selected row is picked again, so a
  // leftover selection could swallow the second tap. That is why the selection must be empty while
  // the detail page is showing.
  for (int pass = 0; pass < 2; ++pass) {  // the same row twice in a row
    tap_name(1);
    ASSERT_TRUE(on_detail_page()) << pass;
    EXPECT_EQ(w.selected_addon()->view().name, "Bravo");
    EXPECT_EQ(child<QLabel>(&w, "one_name")->text(), "Bravo");
    EXPECT_TRUE(w.list_view()->selectionModel()->selectedIndexes().isEmpty());
    child<QPushButton>(&w, "w_back_to_list")->click();
    EXPECT_FALSE(on_detail_page());
    EXPECT_TRUE(w.findChild<QWidget*>("tab_all")->isVisible());
  }
  EXPECT_NE(log().find("Selected : Bravo"), std::string::npos);
}

TEST_F(ListPage, SearchFiltersByNameAsYouTypeAndTheActionsTakeWhatIsShown) {
  add(aircraft("Alpha"));
  add(scenery("Alpine Lodge"));
  add(aircraft("Bravo"));
  add(plugin("Charlie"));
  MainWindow& w = open();
  auto* search = child<QLineEdit>(&w, "w_search");
  EXPECT_EQ(search->placeholderText(), "Search addons");

  QTest::keyClicks(search, "ALP");
  // With a search active the counter adds the total. That total stays at 4 even when the sceneries
  // are switched off below, and only the first number drops from 2 to 1.
  EXPECT_EQ(count(), "Managed addons : 2 of 4");
  EXPECT_EQ(row_names(), (std::vector<std::string>{"Alpha", "Alpine Lodge"})) << "no monitor needed";
  EXPECT_TRUE(w.list_view()->empty_text().isEmpty());
  child<QCheckBox>(&w, "chk_sceneries")->click();
  EXPECT_EQ(count(), "Managed addons : 1 of 4");
  // Switched back on so that both matches, the aircraft and the scenery, are shown when the check
  // starts.
  child<QCheckBox>(&w, "chk_sceneries")->click();

  // The check runs on the shown add-ons only; its repository is not there.
  child<QPushButton>(&w, "w_check_all")->click();
  // The statuses are set by jobs, so they are read only after these have finished. Bravo and
  // Charlie must still have the text they started with.
  session->wait_for_jobs();
  for (const char* name : {"Alpha", "Alpine Lodge"})
    EXPECT_EQ(addon_named(name)->view().status.code, StatusCode::RemoteError) << name;
  for (const char* name : {"Bravo", "Charlie"})
    EXPECT_EQ(addon_named(name)->view().status.txt, "Information from local configuration") << name;

  search->clear();
  EXPECT_EQ(count(), "Managed addons : 4");
  EXPECT_EQ(rows(), 4);
}

// A search that finds nothing says so in the list; accents and case do not matter.
TEST_F(ListPage, SearchFoldsAccentsAndSaysWhenNothingMatches) {
  add(scenery("LSZH Zürich"));
  add(aircraft("King Air"));
  add(aircraft("KSEA Seattle"));
  MainWindow& w = open();
  // The order ignores case: "King Air" comes before "KSEA Seattle" because i sorts before s. Plain
  // byte order would put the capital S first and swap them.
  EXPECT_EQ(row_names(), (std::vector<std::string>{"King Air", "KSEA Seattle", "LSZH Zürich"}));
  auto* search = child<QLineEdit>(&w, "w_search");
  EXPECT_FALSE(search->isClearButtonEnabled()) << "made with the first letter, not with the window";
  QTest::keyClicks(search, "zur");
  EXPECT_TRUE(search->isClearButtonEnabled());
  EXPECT_EQ(row_names(), (std::vector<std::string>{"LSZH Zürich"}));
  EXPECT_EQ(count(), "Managed addons : 1 of 3");
  // This adds to the text already in the box, so the search is now "zurx", as the message below
  // quotes it.
  QTest::keyClicks(search, "x");
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(count(), "Managed addons : 0 of 3");
  EXPECT_EQ(w.list_view()->empty_text(), "No add-on matches \"zurx\"");
  // Drawn where the rows would be.
  const QImage empty = list_picture();
  // Counts light pixels anywhere in the viewport. No rows are left to draw, so on a dark
  // background more than 20 of them have to come from the message.
  int lit = 0;
  for (int y = 0; y < empty.height(); ++y)
    for (int x = 0; x < empty.width(); ++x) lit += qGray(empty.pixel(x, y)) > 200;
  EXPECT_GT(lit, 20);
  search->clear();
  EXPECT_TRUE(w.list_view()->empty_text().isEmpty());
}

// Until the first job the list page says what to do first.
TEST_F(ListPage, FirstStartHintStaysUntilTheFirstJob) {
  add(aircraft("Alpha"));
  MainWindow& w = open();
  auto* hint = child<QLabel>(&w, "w_hint");
  // isVisibleTo() asks whether the hint itself is hidden below the window, whatever the state of
  // the window on screen.
  EXPECT_TRUE(hint->isVisibleTo(&w));
  EXPECT_EQ(hint->text(), "Check all available updates to see what changed");
  child<QPushButton>(&w, "w_check_all")->click();
  EXPECT_FALSE(hint->isVisibleTo(&w));
  session->wait_for_jobs();
  ASSERT_TRUE(wait_until([&] { return session->jobs_running() == 0; }));
  // Lets queued updates from the finished job arrive, so that a hint coming back at the end of the
  // job would be caught.
  QCoreApplication::processEvents();
  EXPECT_FALSE(hint->isVisibleTo(&w));
}

TEST_F(ListPage, SortByStatusPutsTheWorkFirstAndFollowsIt) {
  for (const char* name : {"A fresh", "B broken", "C outdated", "D held", "F updating", "G stalled", "H failed"})
    add(aircraft(name));
  AddonFiles locked = aircraft("E locked");
  locked.local["disabled"] = "true";
  add(locked);
  MainWindow& w = open();
  addon_named("A fresh")->state(StatusCode::UpToDate, "All files are up to date", "");
  addon_named("B broken")->state(StatusCode::RemoteError, "Error retrieving remote config", "");
  addon_named("G stalled")->state(StatusCode::RepositoryLocked, "Update repository locked for maintenance", "");
  addon_named("H failed")->state(StatusCode::FileUnreadable, "Failed to perform CRC32 of a file", "");
  // Both add-ons have missing files, but only "F updating" is also marked as updating, which must
  // place it ahead of "C outdated" despite its later name.
  for (const auto& [name, missing] : {std::pair{"C outdated", 3}, std::pair{"F updating", 1}}) {
    addon_named(name)->change_state([name, missing](AddonState& s) {
      s.stats.missing = missing;
      s.updating = std::string(name) == "F updating";
    });
  }
  // The claim stands in for a running job. It is kept behind a pointer so that the test can
  // release it halfway through with reset().
  auto job = std::make_unique<AddonClaim>(*addon_named("D held"));
  ASSERT_TRUE(job->held());

  auto* sort = child<QComboBox>(&w, "w_sort");
  ASSERT_EQ(sort->count(), 2);
  EXPECT_EQ(sort->itemText(0), "Sort by name");
  EXPECT_EQ(sort->itemText(1), "Sort by status");
  EXPECT_EQ(sort->currentIndex(), 0);
  EXPECT_EQ(row_names(), (std::vector<std::string>{"A fresh", "B broken", "C outdated", "D held", "E locked",
                                                   "F updating", "G stalled", "H failed"}));

  sort->setCurrentIndex(1);
  // From the top: held by a job, updating, files missing, the three with a problem, up to date,
  // locked by the user. The names alone would give A to H, so each departure from that order comes
  // from the status.
  EXPECT_EQ(row_names(), (std::vector<std::string>{"D held", "F updating", "C outdated", "B broken", "G stalled",
                                                   "H failed", "A fresh", "E locked"}));

  // The job ends: the add-on takes its place among the rest, and the current row goes
  // with the add-on it is on. While the user is about to click, nothing moves.
  w.list_view()->setCurrentIndex(w.list_model()->index(2));
  job.reset();
  // keep_order repaints without sorting, so "D held" stays on top although its claim is gone. The
  // redraw_list() that follows does sort: D drops to row 6 and the current row moves with C from 2
  // to 1.
  w.list_model()->redraw(/*keep_order=*/true);
  EXPECT_EQ(row(0).name, "D held");
  w.redraw_list();
  EXPECT_EQ(row_names(), (std::vector<std::string>{"F updating", "C outdated", "B broken", "G stalled", "H failed",
                                                   "A fresh", "D held", "E locked"}));
  EXPECT_EQ(row(current_row()).name, "C outdated");

  sort->setCurrentIndex(0);
  EXPECT_EQ(row(0).name, "A fresh");
  EXPECT_EQ(row(current_row()).name, "C outdated");
}

// Sorted by status, the current row stays in sight when its add-on moves far away.
TEST_F(ListPage, SortByStatusKeepsTheCurrentRowInSight) {
  // Numbers from 100 to 139 all have three digits, so sorting by name matches counting order and
  // row 39 is "Plane 139".
  for (int i = 0; i < 40; ++i) add(aircraft("Plane " + std::to_string(100 + i)));
  MainWindow& w = open();
  // At its smallest size the window cannot show 40 rows at once. The test needs that, and checks
  // it below by requiring row 0 to be out of sight.
  w.resize(w.minimumSizeHint());
  child<QComboBox>(&w, "w_sort")->setCurrentIndex(1);
  AddonListView* list = w.list_view();
  const auto in_sight = [&] { return list->viewport()->rect().intersects(list->visualRect(list->currentIndex())); };
  list->setCurrentIndex(w.list_model()->index(39));
  list->scrollToBottom();
  QCoreApplication::processEvents();
  ASSERT_TRUE(in_sight());
  ASSERT_FALSE(list->viewport()->rect().intersects(row_rect(0))) << "the window must be short for this test";

  // A job takes the last add-on: sorted by status it goes to the top, and the view with it.
  AddonClaim job(*addon_named("Plane 139"));
  w.redraw_list();
  EXPECT_EQ(row(0).name, "Plane 139");
  EXPECT_EQ(current_row(), 0);
  EXPECT_TRUE(in_sight());

  // A row the user scrolled away from is not brought back.
  list->setCurrentIndex(w.list_model()->index(20));
  list->scrollToBottom();
  QCoreApplication::processEvents();
  // The current row 20 is now scrolled away, so the redraw must leave the scroll bar exactly where
  // it is. The view follows a current row only if it was in sight before.
  const int scrolled = list->verticalScrollBar()->value();
  w.redraw_list();
  EXPECT_EQ(list->verticalScrollBar()->value(), scrolled);
}

// A pass of the monitor repaints the rows whose add-on changed, and only those, wherever
// the sort moves them.
TEST_F(ListPage, APassRepaintsOnlyTheRowsThatChanged) {
  for (const char* name : {"Alpha", "Bravo", "Charlie"}) add(aircraft(name));
  MainWindow& w = open();
  using Runs = std::vector<std::pair<int, int>>;
  Runs repainted;
  // Each dataChanged signal is recorded as a pair of first and last row, so a redraw of the whole
  // list would show up as {0, 2} and not as {1, 1}.
  QObject::connect(w.list_model(), &QAbstractItemModel::dataChanged,
                   [&](const QModelIndex& from, const QModelIndex& to) { repainted.emplace_back(from.row(), to.row()); });
  w.redraw_list();
  EXPECT_EQ(repainted, Runs{}) << "nothing changed";

  struct Change {
    const char* what;
    std::function<void(Addon&)> make;
  };
  // Shared by two of the changes: one takes the claim and the next releases it, so their order in
  // the table matters.
  std::unique_ptr<AddonClaim> job;
  const Change changes[] = {
      {"its status", [](Addon& a) { a.state(StatusCode::UpToDate, "All files are up to date", ""); }},
      {"a job holds it", [&](Addon& a) { job = std::make_unique<AddonClaim>(a); }},
      {"the job let it go", [&](Addon&) { job.reset(); }},
      {"its update's bytes", [](Addon& a) { a.received += 1000; }},
      {"its check's count", [](Addon& a) { a.check_done += 1; }},
      {"its counters", [](Addon& a) { a.change_state([](AddonState& s) { s.stats.missing = 2; }); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    // Forgets the previous change, so that each one is judged by its own redraw. Bravo is row 1 by
    // name, and exactly one signal for that row is expected.
    repainted.clear();
    c.make(*addon_named("Bravo"));
    w.redraw_list();
    EXPECT_EQ(repainted, (Runs{{1, 1}}));
  }
  EXPECT_EQ(row(1).status.txt, "All files are up to date");

  // Sorted by status, a row that moves is repainted where it lands; the others only move.
  child<QComboBox>(&w, "w_sort")->setCurrentIndex(1);
  // Bravo leads although its status says up to date, because the last change left it with 2
  // missing files. Alpha and Charlie are equal and stay in name order.
  ASSERT_EQ(row_names(), (std::vector<std::string>{"Bravo", "Alpha", "Charlie"}));
  repainted.clear();
  job = std::make_unique<AddonClaim>(*addon_named("Charlie"));
  w.redraw_list();
  EXPECT_EQ(row_names(), (std::vector<std::string>{"Charlie", "Bravo", "Alpha"}));
  // Charlie went from row 2 to row 0 and is reported there. Bravo and Alpha each moved down by one
  // and must not be reported.
  EXPECT_EQ(repainted, (Runs{{0, 0}}));
}

TEST_F(ListPage, KeyboardMovesTheCurrentRowOpensItAndGoesBack) {
  add(aircraft("Alpha"));
  add(aircraft("Bravo"));
  add(aircraft("Charlie"));
  MainWindow& w = open();
  AddonListView* list = w.list_view();
  list->setFocus();
  list->setCurrentIndex(w.list_model()->index(0));
  struct Case {
    Qt::Key open, back;
  };
  // Down moves from row 0 to 1 in the first pass and from 1 to 2 in the second, so this also shows
  // that coming back keeps the place. The loop ends on the last row, where one more Down must do
  // nothing.
  for (const Case& c : {Case{Qt::Key_Return, Qt::Key_Escape}, Case{Qt::Key_Enter, Qt::Key_Backspace}}) {
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_FALSE(on_detail_page()) << "an arrow only moves the current row";
    const int at = current_row();
    QTest::keyClick(list, c.open);
    ASSERT_TRUE(on_detail_page());
    EXPECT_EQ(w.selected_addon()->view().name, row(at).name);
    // Back from wherever the focus is on the page.
    QTest::keyClick(w.focusWidget() ? w.focusWidget() : &w, c.back);
    EXPECT_FALSE(on_detail_page());
    EXPECT_EQ(current_row(), at) << "back on the row that was opened";
    EXPECT_EQ(w.focusWidget(), list);
  }
  EXPECT_EQ(current_row(), 2);
  QTest::keyClick(list, Qt::Key_Down);
  EXPECT_EQ(current_row(), 2);
  EXPECT_FALSE(on_detail_page());
}

TEST_F(ListPage, SpaceTogglesTheBadgeOfTheCurrentRow) {
  AddonFiles with_beta = aircraft("Bravo");
  with_beta.beta = {{"module", "http://127.0.0.1:9/beta/"}, {"zone", "custom"}, {"enabled", "false"}};
  add(aircraft("Alpha"));
  add(with_beta);
  MainWindow& w = open();
  w.list_view()->setCurrentIndex(w.list_model()->index(1));
  QTest::keyClick(w.list_view(), Qt::Key_Space);
  EXPECT_TRUE(row(1).beta_enabled);
  EXPECT_NE(read("Aircraft/Bravo/quillmarten_updater_beta.cfg").find("enabled|true"), std::string::npos);
  EXPECT_FALSE(on_detail_page());
}

TEST_F(ListPage, BadgeOfAnAddonAJobHoldsSaysWhyItDoesNotChange) {
  AddonFiles with_beta = aircraft("Alpha");
  with_beta.beta = {{"module", "http://127.0.0.1:9/beta/"}, {"zone", "custom"}, {"enabled", "false"}};
  // The helper reads tooltips as rich text, so an unescaped name would lose its <b> tags there and
  // the comparisons below would fail.
  with_beta.local["name"] = "Alpha <b>one</b>";  // markup in a name is text
  add(with_beta);
  open();
  const std::string beta = "Aircraft/Alpha/quillmarten_updater_beta.cfg";
  const std::string before = read(beta);
  const QRect badge = AddonRowDelegate::badge_rect(row_rect(0));
  // The tooltip of a row tells it whole, as it is.
  EXPECT_EQ(tooltip_at(QPoint(badge.right() + 60, badge.center().y())),
            "Alpha <b>one</b>  1.0\nInformation from local configuration");

  auto job = std::make_unique<AddonClaim>(*addon_named("Alpha <b>one</b>"));
  QToolTip::hideText();
  tap_badge(0);
  EXPECT_FALSE(row(0).beta_enabled);
  EXPECT_EQ(read(beta), before);
  EXPECT_EQ(tooltip_shown(), job_holds_addon_text) << "the tap is answered";
  QToolTip::hideText();
  EXPECT_EQ(tooltip_at(badge.center()), job_holds_addon_text);

  job.reset();
  // With the claim released the same tap works again, and the badge's tooltip returns to the
  // ordinary text of the row.
  tap_badge(0);
  EXPECT_TRUE(row(0).beta_enabled);
  EXPECT_EQ(tooltip_at(badge.center()), "Alpha <b>one</b>  1.0\nInformation from local configuration");
}

TEST_F(ListPage, TheSecondClickOfADoubleClickDoesNotLandOnThePage) {
  add(aircraft("Alpha"));
  MainWindow& w = open();
  const std::string local = "Aircraft/Alpha/quillmarten_updater.cfg";
  const std::string before = read(local);
  tap_name(0);
  ASSERT_TRUE(on_detail_page());
  auto* enable = child<QCheckBox>(&w, "one_enable");
  // A check box reacts only on its indicator and label, and the centre of a wide one may lie
  // beyond them, so the click lands 8 pixels from the left edge. Coming right after the tap on the
  // row, it must change neither the file nor the box.
  QTest::mouseClick(enable, Qt::LeftButton, {}, QPoint(8, enable->height() / 2));
  EXPECT_EQ(read(local), before);
  EXPECT_TRUE(enable->isChecked());

  // Once the double-click interval is over, a click lands.
  EXPECT_TRUE(wait_until([&] {
    QTest::mouseClick(enable, Qt::LeftButton, {}, QPoint(8, enable->height() / 2));
    return read(local).find("disabled|true") != std::string::npos;
  }));
  EXPECT_FALSE(enable->isChecked());
}

TEST_F(ListPage, TabReachesEveryControlInReadingOrder) {
  AddonFiles with_beta = aircraft("Alpha");
  with_beta.beta = {{"module", "http://127.0.0.1:9/beta/"}, {"zone", "custom"}, {"enabled", "false"}};
  add(with_beta);
  MainWindow& w = open();
  w.activateWindow();
  // Without an active window there is no focus widget, and the helper below sends its keys to that
  // widget.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  // Presses Tab the given number of times and returns the object names reached, in order. The
  // starting widget is not in the result, so the number of presses equals the length of the
  // expected list.
  const auto tab_through = [&](QWidget* from, int presses) {
    from->setFocus();
    QStringList seen;
    for (int i = 0; i < presses; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      seen << QApplication::focusWidget()->objectName();
    }
    return seen;
  };
  const QStringList list_page = {"chk_aircraft", "chk_sceneries", "chk_plugins", "w_rescan_all",
                                 "w_refresh_all", "w_check_all",  "w_verify_all", "w_update_all",
                                 "w_search",     "w_sort",        "w_list"};
  EXPECT_EQ(tab_through(w.findChild<QTabWidget*>("tabs")->tabBar(), 11), list_page);

  tap_name(0);
  ASSERT_TRUE(on_detail_page());
  const QStringList detail_page = {"w_back_to_list", "w_refresh_one", "w_check_one", "w_verify_one",
                                   "w_update_one",   "one_enable",    "one_beta",    "one_liveries"};
  EXPECT_EQ(tab_through(w.findChild<QWidget*>("tab_one"), 8), detail_page);
}

TEST_F(ListPage, RowsPastTheEndOfAShrunkListDoNoHarm) {
  add(aircraft("Alpha"));
  add(aircraft("Bravo"));
  add(scenery("Charlie"));
  MainWindow& w = open();
  child<QCheckBox>(&w, "chk_sceneries")->click();  // the list shrinks, the rows follow later
  // The session's filter has already dropped the scenery, but the model keeps its three rows until
  // a redraw. A tap must therefore open the add-on the row shows, not whatever the shorter list
  // has at that position.
  ASSERT_EQ(rows(), 3);
  tap_name(2);  // the user taps what is on screen
  ASSERT_TRUE(on_detail_page());
  EXPECT_EQ(w.selected_addon()->view().name, "Charlie");
  // With three rows the last valid one is 2, so asking for row 3 has to give null. Row 7 below has
  // to give an invalid value in the same way.
  EXPECT_EQ(w.list_model()->addon(3), nullptr);
  EXPECT_FALSE(w.list_model()->data(w.list_model()->index(7), AddonListModel::ViewRole).isValid());
  w.redraw_list();
  EXPECT_EQ(rows(), 2);
}

}  // namespace
