// The window shown when X-Plane is not found.
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "gui/exit_window.h"
#include "gui_fixture.h"

namespace {

TEST(NotFoundWindow, NamesTheFolderAndOffersUnderstood) {
  // The folder name holds tags on purpose: read as rich text, the label would show "Downloads" in
  // bold and hide the tags.
  NotFoundWindow w("/home/pilot/<b>Downloads</b>");
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  EXPECT_EQ(w.windowTitle(), "QuillMarten Updater v3.2d.go");
  EXPECT_EQ(child<QLabel>(&w, "lbl1")->text(), "We could not find X-Plane in ");
  auto* folder = child<QLabel>(&w, "lbl2");
  EXPECT_EQ(folder->text(), "/home/pilot/<b>Downloads</b>");
  EXPECT_EQ(folder->textFormat(), Qt::PlainText) << "a folder name is never markup";
  EXPECT_EQ(child<QLabel>(&w, "lbl3")->text(), "QuillmartenUpdater binary must be in X-Plane folder");
  for (const char* name : {"lbl1", "lbl2", "lbl3"}) {
    EXPECT_TRUE(child<QLabel>(&w, name)->font().bold()) << name;
    // The alignment is a set of flags, so only the horizontal one is tested and a vertical one may
    // be set beside it.
    EXPECT_TRUE(child<QLabel>(&w, name)->alignment() & Qt::AlignHCenter) << name;
  }

  // The spy must be connected before the click, as it records only signals sent after it was made.
  QSignalSpy understood(&w, &NotFoundWindow::understood);
  QTest::mouseClick(child<QPushButton>(&w, "btn"), Qt::LeftButton);
  EXPECT_EQ(understood.count(), 1);
}

// Closing the window by other means than the button must not count as the user's answer, so the
// signal stays unsent.
TEST(NotFoundWindow, ClosingIsNotUnderstood) {
  NotFoundWindow w("/tmp");
  w.show();
  QSignalSpy understood(&w, &NotFoundWindow::understood);
  EXPECT_TRUE(w.close());
  EXPECT_EQ(understood.count(), 0);
}

TEST(AlreadyRunningWindow, SaysSoAndOkCloses) {
  AlreadyRunningWindow w;
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  EXPECT_EQ(w.windowTitle(), "QuillMarten Updater v3.2d.go");
  auto* text = child<QLabel>(&w, "lbl1");
  EXPECT_EQ(text->text(), "QuillMarten Updater is already running in this folder");
  EXPECT_TRUE(text->font().bold());
  // The button closes this window itself, with no signal for the caller to handle.
  QTest::mouseClick(child<QPushButton>(&w, "btn"), Qt::LeftButton);
  EXPECT_FALSE(w.isVisible());
}

}  // namespace
