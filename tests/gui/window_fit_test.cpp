// The window at every text size: how small it can get, and that nothing is cut off then.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <memory>

#include "gui/addon_list.h"
#include "gui/elided_label.h"
#include "gui/main_window.h"
#include "gui/reflow_grid.h"
#include "gui/theme.h"
#include "gui_fixture.h"

namespace {

// The application themed at another text size for one scope, as the program does at start.
class ThemedAt {
 public:
  explicit ThemedAt(float size) { apply_theme(*qApp, size); }
  ~ThemedAt() { apply_theme(*qApp, default_text_size); }
  ThemedAt(const ThemedAt&) = delete;
  ThemedAt& operator=(const ThemedAt&) = delete;
};

bool is_control(const QWidget* w) {
  return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QComboBox*>(w) ||
         qobject_cast<const QLineEdit*>(w) || qobject_cast<const QAbstractSlider*>(w) ||
         qobject_cast<const QAbstractItemView*>(w) || qobject_cast<const QTabBar*>(w);
}

// The visible controls that do not lie wholly inside the window.
QStringList cut_off_controls(QWidget& window) {
  QStringList out;
  for (QWidget* w : window.findChildren<QWidget*>()) {
    if (!is_control(w) || !w->isVisible() || w->window() != &window) continue;
    const QRect r(w->mapTo(&window, QPoint(0, 0)), w->size());
    if (!window.rect().contains(r))
      out << QStringLiteral("%1 %2 at %3,%4 %5x%6")
                 .arg(w->metaObject()->className(), w->objectName())
                 .arg(r.x())
                 .arg(r.y())
                 .arg(r.width())
                 .arg(r.height());
  }
  return out;
}

// Pixels of an orange hue, smoothed text edges included: the colour of a locked add-on's
// status, and of nothing else in a row.
int orange_pixels(const QImage& img, QRect area) {
  area &= img.rect();
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c(img.pixel(x, y));
      n += c.red() > c.green() + 40 && c.green() > c.blue() + 40;
    }
  return n;
}

class WindowFit : public XPlaneFolder {};

TEST_F(WindowFit, MinimumSizeFitsTheScreenAndShowsEveryControl) {
  const std::string long_name = "Very Long Airliner Name Of A Developer Who Likes Words 800-900 Series";
  AddonFiles airliner = aircraft("Airliner", "1.2.3-beta.4+build.567");
  airliner.folder = "Aircraft/A folder with a long name/Another folder with a long name/Airliner";
  airliner.local["name"] = long_name;
  airliner.local["disabled"] = "true";  // an orange status, easy to find in the picture
  add(airliner);
  add(aircraft("Cub"));
  add(scenery("Field"));
  discover();
  // Every text size the slider offers, on the smallest screen the window must fit: its
  // minimum size, title bar and taskbar aside.
  const QSize screen(1280, 800);
  // Largest first: a size themed after a larger one has come out narrower than alone.
  for (int size = 32; size >= 10; --size) {
    SCOPED_TRACE(size);
    const ThemedAt theme{float(size)};
    MainWindow w(*session);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.layout()->activate();
    const QSize least = w.minimumSize();
    EXPECT_EQ(least.width(), w.minimumSizeHint().width());
    EXPECT_LE(least.width(), screen.width());
    EXPECT_LE(least.height(), screen.height());
    w.resize(least);

    auto* tabs = child<QTabWidget>(&w, "tabs");
    const auto check_page = [&](const char* page) {
      QCoreApplication::processEvents();
      w.layout()->activate();
      EXPECT_TRUE(cut_off_controls(w).isEmpty()) << page << ": " << cut_off_controls(w).join("; ").toStdString();
    };
    check_page("list");

    // The long name is cut, and the status still shows on its row.
    AddonListView* list = w.list_view();
    int row = -1;
    for (int i = 0; i < w.list_model()->rowCount(); ++i)
      if (w.list_model()->addon(i)->view().name == long_name) row = i;
    ASSERT_GE(row, 0);
    const QRect row_rect = list->visualRect(w.list_model()->index(row));
    EXPECT_LE(row_rect.right(), list->viewport()->width());
    EXPECT_GT(orange_pixels(list->viewport()->grab().toImage(), row_rect), 20) << "the status is drawn on the row";

    emit list->row_opened(row);
    check_page("detail");
    auto* folder = child<ElidedLabel>(&w, "one_folder");
    EXPECT_EQ(folder->text().toStdString(), w.selected_addon()->base_path) << "the label keeps the whole text";
    EXPECT_TRUE(folder->elided());
    EXPECT_EQ(folder->toolTip(), folder->text());
    tabs->setCurrentIndex(1);
    check_page("options");
    tabs->setCurrentIndex(2);
    check_page("about");
  }
}

// The program shows the bare window first and builds its widgets a moment later: it must
// come out as a window built whole, and a window closed before then must end cleanly.
TEST_F(WindowFit, AWindowBuiltAfterItShowedMatchesOneBuiltWhole) {
  add(aircraft("Cub"));
  add(scenery("Field"));
  discover();
  MainWindow whole(*session);
  whole.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&whole));
  whole.close();

  MainWindow later(*session, MainWindow::Contents::Later);
  later.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&later));
  EXPECT_FALSE(later.has_contents());
  later.build_contents();
  // Measured at once, before the event loop turns: the program sizes the window so.
  EXPECT_EQ(later.sizeHint(), whole.sizeHint());
  EXPECT_EQ(later.minimumSizeHint(), whole.minimumSizeHint());
  EXPECT_TRUE(child<QPushButton>(&later, "w_check_all")->isVisible());
  EXPECT_EQ(later.list_model()->rowCount(), 2);
  later.build_contents();  // a second call adds nothing
  EXPECT_EQ(later.findChildren<QTabWidget*>().size(), 1);

  auto bare = std::make_unique<MainWindow>(*session, MainWindow::Contents::Later);
  bare->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(bare.get()));
  EXPECT_TRUE(bare->close());
  bare.reset();
}

TEST(ReflowGrid, SharesTheWidthEquallyAndWrapsOntoASecondRowWhenNarrow) {
  QWidget host;
  auto* grid = new ReflowGrid;
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(10);
  host.setLayout(grid);
  const int widths[] = {100, 60, 60, 60, 200};
  for (int cell_w : widths) {
    auto* cell = new QWidget(&host);
    cell->setMinimumSize(cell_w, 30);
    grid->addWidget(cell);
  }
  struct Case {
    int width;
    int columns;
    int height;
  };
  // One row needs 480 and 4 gaps; two rows of three need 100 + 200 + 60 (the widest of each
  // column) and 2 gaps.
  const Case cases[] = {{1000, 5, 30}, {520, 5, 30}, {519, 3, 70}, {380, 3, 70}, {100, 3, 70}};
  for (const Case& c : cases) {
    EXPECT_EQ(grid->columns_at(c.width), c.columns) << c.width;
    EXPECT_EQ(grid->heightForWidth(c.width), c.height) << c.width;
  }
  EXPECT_EQ(grid->minimumSize(), QSize(380, 70));

  // Wide: equal columns. Narrow: a column keeps what its cells need, the rest share.
  grid->setGeometry(QRect(0, 0, 1040, 30));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(grid->itemAt(i)->geometry(), QRect(i * 210, 0, 200, 30)) << i;
  grid->setGeometry(QRect(0, 0, 400, 70));
  const QRect expected[] = {{0, 0, 100, 30}, {110, 0, 200, 30}, {320, 0, 80, 30}, {0, 40, 100, 30}, {110, 40, 200, 30}};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(grid->itemAt(i)->geometry(), expected[i]) << i;
}

}  // namespace
