// The Options page as it is built from stored preferences, and the close path that saves them.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <nlohmann/json.hpp>

#include "gui/about.h"
#include "gui/main_window.h"
#include "gui/theme.h"
#include "gui/options_page.h"
#include "gui_fixture.h"

namespace {

// Fixture for the tests below. Each one sets preferences on the shared session first and builds a
// window or page afterwards, because the widgets take their values from the session while they are
// built.
class Options : public XPlaneFolder {
 protected:
  // Reads and parses the preferences file afresh on each call, so it shows what the latest close
  // wrote. A missing or malformed file makes the parse throw, which fails the test.
  nlohmann::json saved() { return nlohmann::json::parse(read("Output/preferences/quillmarten_updater_go.json")); }
};

TEST_F(Options, TextSizeSliderRoundsTheStoredSizeWhenBuiltAndTheCloseSavesIt) {
  struct Case {
    float stored;
    float taken;
  };
  // 12.5 is a tie and goes down to 12, 12.6 goes up to 13, and 33 and 40 are both held at the
  // slider's top of 32.
  const Case cases[] = {{12.5f, 12}, {12.6f, 13}, {40, 32}, {33, 32}, {10.4f, 10}, {20, 20}};
  for (const auto& c : cases) {
    // This has to come before the window is built: the build itself rounds the value and writes it
    // back to conf, with nobody touching the slider.
    session->conf.TextSize = c.stored;
    {
      MainWindow w(*session);
      EXPECT_FLOAT_EQ(session->conf.TextSize, c.taken) << c.stored;
      EXPECT_EQ(child<QSlider>(&w, "txt_size_slider")->value(), int(c.taken));
      EXPECT_EQ(child<QLabel>(&w, "txt_size_label")->text(), QString("Text size: %1").arg(int(c.taken)));
      EXPECT_FLOAT_EQ(session->text_size(), default_text_size) << "the window keeps this run's size";
      w.close();
    }
    EXPECT_FLOAT_EQ(saved()["TextSize"].get<float>(), c.taken) << c.stored;
  }
}

// The speed limit shows the stored one, applies at once, also while a job runs, and the
// close saves it after the four older members.
TEST_F(Options, SpeedLimitAppliesAtOnceAndIsSaved) {
  session->set_speed_limit(2.5);
  {
    MainWindow w(*session);
    auto* box = child<QDoubleSpinBox>(&w, "speed_limit");
    EXPECT_DOUBLE_EQ(box->value(), 2.5);
    EXPECT_EQ(child<QLabel>(&w, "l_speed_limit")->text(), "Download speed limit (0 = no limit)");
    EXPECT_EQ(child<QComboBox>(&w, "speed_unit")->currentText(), "MiB/s");
    // The limit is changed between JobStarted and JobFinished to show that a running job does not
    // hold it back. The pair is balanced before the close.
    session->JobStarted();  // as if a job ran
    box->setValue(0.5);
    // The box shows MiB/s while the http side counts bytes: 0.5 MiB/s is 512 * 1024 = 524288 bytes
    // a second.
    EXPECT_EQ(session->http().speed_limit(), 512 * 1024);
    session->JobFinished();
    w.close();
  }
  EXPECT_DOUBLE_EQ(saved()["SpeedLimit"].get<double>(), 0.5);
  // The order of members is looked up in the raw text, because a parsed nlohmann::json object
  // sorts its keys and loses the order in the file.
  const std::string file = read("Output/preferences/quillmarten_updater_go.json");
  EXPECT_LT(file.find("\"Downloads\""), file.find("\"SpeedLimit\""));

  session->set_speed_limit(0);
  {
    MainWindow w(*session);
    w.close();
  }
  EXPECT_FALSE(saved().contains("SpeedLimit")) << "no limit, no member";
  EXPECT_EQ(session->http().speed_limit(), 0);
}

// Updates kept for undo: the stored count, taken at once, and saved only when it is not
// the default of one.
TEST_F(Options, UpdatesKeptForUndoAreSetAndSaved) {
  {
    MainWindow w(*session);
    auto* box = child<QSpinBox>(&w, "undo_kept");
    EXPECT_EQ(box->value(), 1);
    EXPECT_EQ(box->maximum(), 10);
    EXPECT_EQ(child<QLabel>(&w, "l_undo_kept")->text(), "Updates kept for undo (0 = none)");
    w.close();
  }
  EXPECT_FALSE(saved().contains("UndoKept")) << "the default, no member";
  {
    MainWindow w(*session);
    // Zero differs from the default of one, so it has to be written out; left out of the file, it
    // would come back as one.
    child<QSpinBox>(&w, "undo_kept")->setValue(0);
    EXPECT_EQ(session->conf.UndoKept, 0);
    w.close();
  }
  EXPECT_EQ(saved()["UndoKept"].get<int>(), 0);
  Preferences back;
  // Load gives a false value on success, hence ASSERT_FALSE.
  ASSERT_FALSE(persist::Load(path("Output/preferences/quillmarten_updater_go.json"), back));
  EXPECT_EQ(back.UndoKept, 0);
}

// A small limit shows in KiB/s with two decimals, exactly the limit in force; switching
// the unit shows the same limit, and what is typed applies in the unit shown.
TEST_F(Options, SpeedLimitShowsTheLimitInForceInAUnitThatFits) {
  struct Case {
    double stored;
    const char* unit;
    double shown;
    std::int64_t bytes_in_force;
  };
  // The limit in force is computed from the rounded figure in the box and then cut to whole bytes.
  // 0.15 MiB/s is 153.6 KiB/s, or 157286.4 bytes, so 157286. 2.346 shows as 2.35, and 2.35 *
  // 1048576 = 2464153.6 gives 2464153. Zero, meaning no limit, stays in MiB/s.
  const Case cases[] = {
      {0.15, "KiB/s", 153.6, 157286},
      {0.001, "KiB/s", 1.02, 1044},   // a third decimal would be hidden: the shown one applies
      {2.346, "MiB/s", 2.35, 2464153},
      {0, "MiB/s", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    session->set_speed_limit(c.stored);
    MainWindow w(*session);
    auto* box = child<QDoubleSpinBox>(&w, "speed_limit");
    auto* unit = child<QComboBox>(&w, "speed_unit");
    EXPECT_EQ(unit->currentText(), c.unit);
    EXPECT_DOUBLE_EQ(box->value(), c.shown);
    EXPECT_EQ(session->http().speed_limit(), c.bytes_in_force);
  }
  session->set_speed_limit(0.15);
  MainWindow w(*session);
  auto* box = child<QDoubleSpinBox>(&w, "speed_limit");
  auto* unit = child<QComboBox>(&w, "speed_unit");
  unit->setCurrentText("MiB/s");
  EXPECT_DOUBLE_EQ(box->value(), 0.15);
  EXPECT_EQ(session->http().speed_limit(), 157286) << "the unit alone changes nothing";
  unit->setCurrentText("KiB/s");
  box->setValue(300);
  EXPECT_EQ(session->http().speed_limit(), 300 * 1024);
  // conf keeps MiB/s whatever unit is shown, and without rounding to two decimals: 300 KiB/s is
  // stored as 0.29296875.
  EXPECT_DOUBLE_EQ(session->conf.SpeedLimit, 300.0 / 1024);
}

TEST_F(Options, SliderPositionRoundsHalfDown) {
  EXPECT_EQ(slider_position(12.5, 10, 32), 12);
  EXPECT_EQ(slider_position(12.6, 10, 32), 13);
  EXPECT_EQ(slider_position(12.4999, 10, 32), 12);
  EXPECT_EQ(slider_position(13.5, 10, 32), 13);
  EXPECT_EQ(slider_position(99, 1, 32), 32);
  EXPECT_EQ(slider_position(-3, 1, 32), 1);
}

TEST_F(Options, StoredDownloadLimitIsShownAndNothingReplaced) {
  ASSERT_FALSE(session->set_download_limit(7));
  OptionsPage page(*session);
  EXPECT_EQ(child<QSlider>(&page, "max_dl_slider")->value(), 7);
  EXPECT_EQ(child<QLabel>(&page, "max_dl_label")->text(), "Max concurrent downloads: 7");
  // Building the page must not push a slider's starting value into the session, so the limit is
  // still 7 afterwards.
  EXPECT_EQ(session->http().sem_downloads().limit(), 7);
  auto* text_label = child<QLabel>(&page, "txt_size_label");
  child<QSlider>(&page, "txt_size_slider")->setValue(22);
  EXPECT_FLOAT_EQ(session->conf.TextSize, 22);
  // The restart note appears once the slider is moved; a freshly built page shows the size alone.
  EXPECT_EQ(text_label->text(), "Text size: 22 (restart application to take change in account)");
}

TEST_F(Options, StartupSelectorAndVerboseBox) {
  session->conf.Startup = 2;
  session->set_verbose(true);
  OptionsPage page(*session);
  auto* selector = child<QComboBox>(&page, "c_startup");
  EXPECT_EQ(selector->currentText(), "Perform all available updates");
  EXPECT_EQ(selector->placeholderText(), "(Select one)");
  EXPECT_TRUE(child<QCheckBox>(&page, "log_check")->isChecked());
  EXPECT_EQ(log().find("Select set to"), std::string::npos) << "building chooses nothing";

  // Choosing, also the same option again, logs every time.
  for (int i : {0, 0, 1}) {
    // The signal is emitted by hand because Qt sends textActivated for a user's choice, not for a
    // change made by code. It also fires when the same item is chosen again, which the repeated 0
    // relies on.
    emit selector->textActivated(selector->itemText(i));
    EXPECT_EQ(session->conf.Startup, i);
  }
  std::string text = log();
  int lines = 0;
  // Stepping one past each match keeps find from returning the same one forever.
  for (std::size_t at = 0; (at = text.find("Select set to Only show list of managed addons", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 2);
  EXPECT_NE(text.find("Select set to Check for all available updates"), std::string::npos);
  // A text that is none of the options leaves the earlier choice, 1, in place.
  emit selector->textActivated("Something else");
  EXPECT_EQ(session->conf.Startup, 1);

  child<QCheckBox>(&page, "log_check")->click();
  EXPECT_FALSE(session->conf.Verbose.load());
}

TEST_F(Options, ClosingTheWindowLogsAndSavesThePreferences) {
  {
    MainWindow w(*session);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    emit child<QComboBox>(&w, "c_startup")->textActivated("Check for all available updates");
    child<QSlider>(&w, "max_dl_slider")->setValue(9);
    child<QCheckBox>(&w, "log_check")->click();
    // The changes so far live in the session alone; the file first appears with the close.
    EXPECT_FALSE(fs::exists(path("Output/preferences/quillmarten_updater_go.json")));
    EXPECT_TRUE(w.close());
  }
  EXPECT_NE(log().find("QuillMarten Updater exiting nicely from GUI session"), std::string::npos);
  const auto json = saved();
  EXPECT_EQ(json["Startup"], 1);
  EXPECT_EQ(json["Downloads"], 9);
  EXPECT_EQ(json["Verbose"], true);
}

TEST(About, TwentyTwoLinesNamingOnlyThisProgram) {
  const QString text = QString::fromUtf8(about_text_full);
  const QStringList lines = text.split('\n');
  // 22 lines means 21 line breaks: split would turn a break at the very end into an extra empty
  // line.
  EXPECT_EQ(lines.size(), 22);
  EXPECT_FALSE(text.endsWith('\n'));
  EXPECT_TRUE(lines[0].contains("QuillMarten Updater"));
  EXPECT_TRUE(lines[1].isEmpty());
  int longest = 0;
  for (const QString& l : lines) longest = std::max(longest, int(l.size()));
  // Lengths are counted in UTF-16 units after decoding, not in UTF-8 bytes, so a non-ASCII
  // character does not stretch a line by its byte count.
  EXPECT_GE(longest, 120);
  EXPECT_LE(longest, 134);
}

TEST_F(Options, WindowTitleAndTabs) {
  MainWindow w(*session);
  EXPECT_EQ(w.windowTitle(), "QuillMarten Updater v3.2d.go");
  auto* tabs = child<QTabWidget>(&w, "tabs");
  // An assertion rather than an expectation, as the checks below index the tabs by position.
  ASSERT_EQ(tabs->count(), 4);
  EXPECT_EQ(tabs->tabText(0), "Addons");
  EXPECT_EQ(tabs->tabText(1), "Options");
  EXPECT_EQ(tabs->tabText(2), "About");
  EXPECT_EQ(tabs->tabText(3), "Log");
  EXPECT_TRUE(tabs->tabIcon(0).isNull());
  EXPECT_FALSE(tabs->tabIcon(2).isNull());
}

}  // namespace
