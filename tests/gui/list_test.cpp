// The main window's list page: filters, counter, rows, the beta badge and row selection.
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "addons/discovery.h"
#include "gui/addon_list.h"
#include "gui/main_window.h"
#include "gui_fixture.h"

namespace {

class ListPage : public XPlaneFolder {
 protected:
  // Builds and shows the window on the add-ons written so far.
  MainWindow& open() {
    discover();
    window_ = std::make_unique<MainWindow>(*session);
    window_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    return *window_;
  }
  void TearDown() override {
    window_.reset();
    XPlaneFolder::TearDown();
  }

  QString count() { return child<QLabel>(window_.get(), "w_count")->text(); }
  int rows() { return window_->list_model()->rowCount(); }
  AddonView row(int i) {
    return window_->list_model()->data(window_->list_model()->index(i), AddonListModel::ViewRole).value<AddonView>();
  }
  QString row_text(int i) {
    return window_->list_model()->data(window_->list_model()->index(i), Qt::DisplayRole).toString();
  }
  QRect row_rect(int i) { return window_->list_view()->visualRect(window_->list_model()->index(i)); }
  void tap_badge(int i) {
    QTest::mouseClick(window_->list_view()->viewport(), Qt::LeftButton, {},
                      AddonRowDelegate::badge_rect(row_rect(i)).center());
  }
  void tap_name(int i) {
    const QRect badge = AddonRowDelegate::badge_rect(row_rect(i));
    QTest::mouseClick(window_->list_view()->viewport(), Qt::LeftButton, {},
                      QPoint(badge.right() + 60, badge.center().y()));
  }
  bool on_detail_page() {
    return window_->findChild<QWidget*>("tab_one")->isVisible();
  }
  QImage list_picture() { return window_->list_view()->viewport()->grab().toImage(); }

  std::unique_ptr<MainWindow> window_;
};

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

  child<QCheckBox>(&w, "chk_aircraft")->click();
  EXPECT_FALSE(session->filter().aircraft);
  EXPECT_EQ(count(), "Managed addons : 2");
  w.start_monitor();
  ASSERT_TRUE(wait_until([&] { return rows() == 2; }, std::chrono::seconds(2)));
  EXPECT_EQ(row(0).name, "Charlie");
  EXPECT_EQ(row(1).name, "Delta");

  child<QCheckBox>(&w, "chk_sceneries")->click();
  child<QCheckBox>(&w, "chk_plugins")->click();
  EXPECT_EQ(count(), "Managed addons : 0");
  ASSERT_TRUE(wait_until([&] { return rows() == 0; }, std::chrono::seconds(2)));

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
  child<QPushButton>(&w, "w_rescan_all")->click();
  EXPECT_EQ(count(), "Managed addons : 2");
  EXPECT_EQ(rows(), 2);
  EXPECT_NE(log().find("User action: Check for new addons"), std::string::npos);
}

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
  EXPECT_EQ(row(0).status.col, colornames::SILVER);
  EXPECT_EQ(row(1).status.txt, "Addon locked by user");
  EXPECT_EQ(row(1).status.col, colornames::ORANGE);
  const QImage img = list_picture();
  EXPECT_GT(pixels_of(img, row_rect(1), QColor(255, 165, 0)), 20);
  EXPECT_EQ(pixels_of(img, row_rect(0), QColor(255, 165, 0)), 0);
  EXPECT_GT(pixels_of(img, row_rect(0), QColor(192, 192, 192)), 20);
  EXPECT_GT(pixels_of(img, row_rect(0), QColor(255, 255, 255)), 20);  // the name
}

TEST_F(ListPage, BetaBadgeSwitchesTheChannel) {
  AddonFiles with_beta = aircraft("Alpha");
  with_beta.beta = {{"module", "http://127.0.0.1:9/beta/"}, {"zone", "custom"}, {"enabled", "false"}};
  add(with_beta);
  open();
  ASSERT_TRUE(row(0).beta_installed);
  EXPECT_FALSE(row(0).beta_enabled);
  const QRect badge = AddonRowDelegate::badge_rect(row_rect(0));
  EXPECT_GT(pixels_of(list_picture(), badge, QColor(0, 255, 255)), 100);  // PROD on cyan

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
  const auto stamp = mtime("Aircraft/Alpha/quillmarten_updater.cfg");
  const QRect badge = AddonRowDelegate::badge_rect(row_rect(0));
  EXPECT_EQ(pixels_of(list_picture(), badge, QColor(0, 255, 255)), 0);

  tap_badge(0);
  auto* dialog = w.findChild<QMessageBox*>("no_beta_dialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->text(), "There is no beta source for this addon.");
  EXPECT_TRUE(dialog->isVisible());
  dialog->accept();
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

  // From the keyboard too.
  w.list_view()->setFocus();
  QTest::keyClick(w.list_view(), Qt::Key_Down);
  ASSERT_TRUE(on_detail_page());
  EXPECT_TRUE(w.list_view()->selectionModel()->selectedIndexes().isEmpty());
}

TEST_F(ListPage, RowsPastTheEndOfAShrunkListDoNoHarm) {
  add(aircraft("Alpha"));
  add(aircraft("Bravo"));
  add(scenery("Charlie"));
  MainWindow& w = open();
  child<QCheckBox>(&w, "chk_sceneries")->click();  // the list shrinks, the rows follow later
  ASSERT_EQ(rows(), 3);
  tap_name(2);  // the user taps what is on screen
  ASSERT_TRUE(on_detail_page());
  EXPECT_EQ(w.selected_addon()->view().name, "Charlie");
  EXPECT_EQ(w.list_model()->addon(3), nullptr);
  EXPECT_FALSE(w.list_model()->data(w.list_model()->index(7), AddonListModel::ViewRole).isValid());
  w.redraw_list();
  EXPECT_EQ(rows(), 2);
}

}  // namespace
