// What the window shows of running jobs and downloads, and what it refuses meanwhile.
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <thread>

#include "gui/addon_list.h"
#include "gui/main_window.h"
#include "gui_fixture.h"

namespace {

// Each name must be that of a widget in the window, as enabled_controls() uses what findChild
// returns at once. The tests compare with the array's size, so a name added here is counted
// without further change.
const char* const job_controls[] = {"chk_aircraft", "chk_sceneries", "chk_plugins",   "w_refresh_all",
                                    "w_check_all",  "w_verify_all",  "w_update_all",  "w_rescan_all",
                                    "w_refresh_one", "w_check_one",  "w_verify_one",  "w_update_one",
                                    "w_search"};

// Each test gets a fresh session and a shown window. Counts are reported to the session, and the
// tests read the result back from the widgets by object name.
class Activity : public XPlaneFolder {
 protected:
  void SetUp() override {
    XPlaneFolder::SetUp();
    window_ = std::make_unique<MainWindow>(*session);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }
  // Jobs a test left running are ended first. The window is destroyed before the base class
  // destroys the session, because it was built on a reference to that session.
  void TearDown() override {
    while (session->jobs_running() > 0) session->JobFinished();
    window_.reset();
    XPlaneFolder::TearDown();
  }
  QString text(const char* name) { return child<QLabel>(window_.get(), name)->text(); }
  int enabled_controls() {
    int n = 0;
    for (const char* name : job_controls) n += window_->findChild<QWidget*>(name)->isEnabled();
    return n;
  }
  // isVisibleTo() asks whether the bar would show if the window did, so the answer does not depend
  // on the window itself being visible.
  bool busy_bar_shown() { return child<QProgressBar>(window_.get(), "w_busy")->isVisibleTo(window_.get()); }

  std::unique_ptr<MainWindow> window_;
};

TEST_F(Activity, StartsIdle) {
  EXPECT_EQ(text("l_busy"), "Jobs running:   0");
  EXPECT_EQ(text("l_down"), "Concurrent downloads :  0");
  EXPECT_EQ(text("w_remaining"), "Downloads remaining:    0");
  EXPECT_EQ(enabled_controls(), int(std::size(job_controls)));
  EXPECT_FALSE(busy_bar_shown());
}

TEST_F(Activity, JobsFromOtherThreadsDisableTheControlsUntilTheLastEnds) {
  // The engine reports from its own threads; the window changes on its event thread.
  std::thread([this] { session->JobStarted(); }).join();
  // join() returns when the count has changed, but the label follows only once this thread handles
  // its events, which wait_until() does.
  ASSERT_TRUE(wait_until([&] { return text("l_busy") == "Jobs running:   1"; }));
  EXPECT_EQ(enabled_controls(), 0);
  EXPECT_TRUE(busy_bar_shown());
  // A Qt progress bar whose minimum and maximum are both 0 shows a moving busy sign instead of a
  // share done.
  EXPECT_EQ(child<QProgressBar>(window_.get(), "w_busy")->maximum(), 0) << "endless bar";
  // The back button and the switches stay usable.
  EXPECT_TRUE(child<QPushButton>(window_.get(), "w_back_to_list")->isEnabled());
  EXPECT_TRUE(child<QCheckBox>(window_.get(), "one_enable")->isEnabled());

  // The count goes from 1 to 2 and back to 1: the end of one job must not enable the controls
  // while another runs.
  std::thread([this] { session->JobStarted(); }).join();
  std::thread([this] { session->JobFinished(); }).join();
  ASSERT_TRUE(wait_until([&] { return text("l_busy") == "Jobs running:   1"; }));
  EXPECT_EQ(enabled_controls(), 0);

  std::thread([this] { session->JobFinished(); }).join();
  ASSERT_TRUE(wait_until([&] { return text("l_busy") == "Jobs running:   0"; }));
  EXPECT_EQ(enabled_controls(), int(std::size(job_controls)));
  EXPECT_FALSE(busy_bar_shown());
}

// The numbers are padded to three, two and four places after a space. A longer number widens the
// text instead of being cut: 1000 takes four places where three are set aside.
TEST_F(Activity, CountersPrintWideNumbersWhole) {
  std::thread([this] {
    for (int i = 0; i < 1000; ++i) session->JobStarted();
    for (int i = 0; i < 120; ++i) session->http().DlStarted();
  }).join();
  ASSERT_TRUE(wait_until([&] { return text("l_busy") == "Jobs running: 1000"; }));
  ASSERT_TRUE(wait_until([&] { return text("l_down") == "Concurrent downloads : 120"; }));
  // Going from 120 down to 7 shows that the padding comes back when the number shrinks.
  std::thread([this] {
    for (int i = 0; i < 113; ++i) session->http().DlFinished();
  }).join();
  ASSERT_TRUE(wait_until([&] { return text("l_down") == "Concurrent downloads :  7"; }));
  // TearDown() ends leftover jobs but not downloads, so the last 7 are ended here.
  std::thread([this] {
    for (int i = 0; i < 7; ++i) session->http().DlFinished();
  }).join();
  window_->show_remaining(12345);
  EXPECT_EQ(text("w_remaining"), "Downloads remaining: 12345");
}

TEST_F(Activity, AStormOfJobCountsShowsTheLastCountAndRepaintsNoRow) {
  add(aircraft("Cub"));
  discover();
  // The list is drawn once before the counting starts, so a row's first filling is not taken for a
  // repaint.
  window_->redraw_list();
  window_->start_monitor();
  int repaints = 0;
  QObject::connect(window_->list_model(), &QAbstractItemModel::dataChanged, [&] { ++repaints; });
  // A check of many add-ons: every job starts, and all but seven have ended. The event
  // thread waits in join() meanwhile, so only the last count can reach the label.
  std::thread([this] {
    // 2000 starts less 1993 ends leave 7 running, which TearDown() ends.
    for (int i = 0; i < 2000; ++i) session->JobStarted();
    for (int i = 0; i < 1993; ++i) session->JobFinished();
  }).join();
  ASSERT_TRUE(wait_until([&] { return text("l_busy") == "Jobs running:   7"; }));
  EXPECT_EQ(enabled_controls(), 0);
  EXPECT_TRUE(busy_bar_shown());
  // The counts are no add-on's state: a pass of the monitor finds every row as it was.
  window_->redraw_list();
  EXPECT_EQ(repaints, 0);
}

TEST_F(Activity, DownloadLimitIsRefusedWhileAJobRuns) {
  auto* slider = child<QSlider>(window_.get(), "max_dl_slider");
  auto* label = child<QLabel>(window_.get(), "max_dl_label");
  DownloadQueue& limit = session->http().sem_downloads();
  ASSERT_EQ(slider->value(), 16);
  EXPECT_EQ(label->text(), "Max concurrent downloads: 16");

  session->JobStarted();
  // No event is handled between the job's start and this call, so the refusal cannot depend on the
  // label having caught up. The slider must be back at 16 when setValue() returns.
  slider->setValue(5);
  EXPECT_EQ(slider->value(), 16);
  EXPECT_EQ(session->conf.Downloads, 16);
  EXPECT_EQ(label->text(), "Max concurrent downloads: 16");
  EXPECT_EQ(limit.limit(), 16);
  session->JobFinished();

  // The same 5 is a change again only because the slider went back to 16: a Qt slider does not
  // signal a value it already has.
  slider->setValue(5);
  EXPECT_EQ(session->conf.Downloads, 5);
  EXPECT_EQ(label->text(), "Max concurrent downloads: 5");
  EXPECT_EQ(limit.limit(), 5);
}

TEST_F(Activity, EventsForAWindowThatIsGoneAreDropped) {
  std::thread([this] {
    session->JobStarted();
    session->http().DlStarted();
  }).join();
  window_.reset();  // the calls are still queued
  EXPECT_EQ(session->job_events(), nullptr);
  QCoreApplication::processEvents();
  // Jobs and downloads can outlive the window, so their ends must be counted with no receiver
  // left.
  std::thread([this] {
    session->JobFinished();
    session->http().DlFinished();
  }).join();
  QCoreApplication::processEvents();
  EXPECT_EQ(session->jobs_running(), 0);
}

}  // namespace
