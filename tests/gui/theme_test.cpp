// The dark theme and the pictures: what the names give, and that the window really shows it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QStyleOptionButton>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QVBoxLayout>
#include <functional>

#include "gui/theme.h"

namespace {

// One row of the palette table: a colour name and the value it must give in either variant.
struct ColorCase {
  const char* name;
  QColor expected;
};

TEST(Theme, NamedColoursAreThePaletteInBothVariants) {
  const ColorCase cases[] = {
      {"background", QColor(32, 32, 32)},      {"button", QColor(64, 64, 64)},
      {"disabledButton", QColor(48, 48, 48)},  {"disabled", QColor(96, 96, 96)},
      {"error", QColor(255, 0, 0)},            {"focus", QColor(128, 128, 128)},
      {"foreground", QColor(255, 255, 255)},   {"hover", QColor(96, 96, 96)},
      {"inputBackground", QColor(128, 128, 128)}, {"inputBorder", QColor(192, 192, 192)},
      {"menuBackground", QColor(48, 48, 48)},  {"overlayBackground", QColor(32, 32, 32)},
      {"placeholder", QColor(169, 169, 169)},  {"pressed", QColor(169, 169, 169)},
      {"primary", QColor(0, 191, 255)},        {"scrollBar", QColor(96, 96, 96)},
      {"selection", QColor(128, 0, 128)},      {"separator", QColor(0, 0, 0)},
      {"shadow", QColor(24, 24, 24)},          {"success", QColor(0, 255, 0)},
      {"warning", QColor(255, 165, 0)},
  };
  const myTheme theme;
  // Light and dark are asked in turn for each name and held against the same value, so a colour
  // that changes with the variant fails here.
  for (const auto& c : cases)
    for (auto variant : {ThemeVariant::Light, ThemeVariant::Dark}) {
      const QColor got = theme.Color(c.name, variant);
      EXPECT_EQ(got, c.expected) << c.name;
      EXPECT_EQ(got.alpha(), 255) << c.name;
    }
}

TEST(Theme, OtherNamesFallBackToTheToolkit) {
  const myTheme theme;
  const ToolkitTheme toolkit;
  // Most of these are near misses of palette names: "Background" and "ERROR" differ only in
  // capitals, "background " only by a space at its end. They must reach the toolkit, so the lookup
  // has to match a name exactly.
  for (const char* name : {"Background", "hyperlink", "headerBackground", "background ", "", "ERROR"})
    for (auto variant : {ThemeVariant::Light, ThemeVariant::Dark})
      EXPECT_EQ(theme.Color(name, variant), toolkit.Color(name, variant)) << name;
  // The fallback really is the toolkit's own light look, not the dark one.
  EXPECT_NE(theme.Color("Background", ThemeVariant::Dark), theme.Color("background", ThemeVariant::Dark));
}

TEST(Theme, TextSizesAreTheUsersSize) {
  const ToolkitTheme toolkit;
  // An inline icon is half as large again as the text: 16 gives 24 and 20 gives 30. The 12.5 gives
  // 18.75, which would catch a size rounded to whole pixels.
  for (float size : {16.0f, 20.0f, 12.5f}) {
    const myTheme theme(size);
    EXPECT_FLOAT_EQ(theme.Size("text"), size);
    EXPECT_FLOAT_EQ(theme.Size("iconInline"), 1.5f * size);
    // "Text" with a capital is not "text", so it has to give the toolkit's size whatever the user
    // chose.
    for (const char* other : {"padding", "scrollBar", "Text", "innerPadding", "unknown"})
      EXPECT_FLOAT_EQ(theme.Size(other), toolkit.Size(other)) << other;
  }
}

TEST(Theme, FontsAndIconsAreTheToolkits) {
  const myTheme theme;
  const ToolkitTheme toolkit;
  const TextStyle mono{.bold = true, .monospace = true};
  EXPECT_EQ(theme.Font(mono), toolkit.Font(mono));
  EXPECT_TRUE(theme.Font(mono).bold());
  // What the rows need of the fixed font: every character as wide as the next.
  for (const TextStyle& style : {mono, TextStyle{.monospace = true}}) {
    // A narrow letter and a wide one are compared, since these differ most in a proportional font.
    // Bold and regular are both measured because the bold face can be another font file with
    // widths of its own.
    const QFontMetrics fm(theme.Font(style));
    EXPECT_EQ(fm.horizontalAdvance(QLatin1Char('i')), fm.horizontalAdvance(QLatin1Char('M'))) << style.bold;
  }
  // Icons are compared as drawn pixels at size 32. For "no such icon" it does not matter what the
  // toolkit gives, only that the theme gives the same.
  for (const char* name : {"error", "folder", "no such icon"})
    EXPECT_EQ(theme.Icon(name).pixmap(32).toImage(), toolkit.Icon(name).pixmap(32).toImage()) << name;
  // Two null icons would also pass the comparison above, so one known name must give a real icon.
  EXPECT_FALSE(theme.Icon("error").isNull());
}

TEST(Theme, WindowsAreDrawnDarkWithWhiteText) {
  // The application was themed in main(): a plain window must look as the table says.
  QWidget w;
  auto* box = new QVBoxLayout(&w);
  auto* label = new QLabel("MMMMMMMM", &w);
  QFont f = label->font();
  // Large bold letters have strokes several pixels wide, so some pixels are wholly covered. With
  // small text, smoothing could leave only greys and the search for pure white would fail.
  f.setPixelSize(40);
  f.setBold(true);
  label->setFont(f);
  box->addWidget(label);
  w.resize(300, 100);
  const QImage img = w.grab().toImage();
  // The point 2,2 lies in the layout's margin, outside the label, so it shows the window's own
  // background.
  EXPECT_EQ(QColor(img.pixel(2, 2)), QColor(32, 32, 32));
  // Scans row by row and stops at the first pure white pixel, as one is enough.
  bool white = false;
  for (int y = 0; y < img.height() && !white; ++y)
    for (int x = 0; x < img.width() && !white; ++x) white = QColor(img.pixel(x, y)) == QColor(255, 255, 255);
  EXPECT_TRUE(white) << "no white text drawn";
  // The base text size is the user's, in device-independent pixels.
  EXPECT_NEAR(QApplication::font().pointSizeF() * 96.0 / 72.0, default_text_size, 0.01);
}

TEST(Theme, ProminentButtonsUseThePrimaryColour) {
  QWidget w;
  auto* box = new QVBoxLayout(&w);
  auto* normal = new QPushButton("Normal", &w);
  auto* prominent = new QPushButton("Prominent", &w);
  // The mark is a dynamic property on an ordinary QPushButton, set before the window is first
  // drawn so that the first drawing already shows it.
  prominent->setProperty("prominent", true);
  box->addWidget(normal);
  box->addWidget(prominent);
  w.resize(200, 100);
  w.grab();  // lays the window out
  // Samples the fill six pixels in from the left edge and halfway down: past the border, and left
  // of the centred caption.
  const auto centre_left = [](QPushButton* b) {
    const QImage img = b->grab().toImage();
    return QColor(img.pixel(6, img.height() / 2));
  };
  EXPECT_EQ(centre_left(prominent), QColor(0, 191, 255));
  EXPECT_EQ(centre_left(normal), QColor(64, 64, 64));
  // The same button is grabbed again after the change, so this also shows that disabling repaints
  // it in the disabled colour.
  normal->setEnabled(false);
  EXPECT_EQ(centre_left(normal), QColor(48, 48, 48));
}

// Each kind of widget is put in a window beside another button and its left edge is read twice,
// first with the focus on that button and then on the widget. The frame colour must be missing the
// first time and two pixels wide the second.
TEST(Theme, FocusIsATwoPixelFrameThatShowsOnTheDarkBackground) {
  struct Case {
    const char* kind;
    // Makes the widget under the given parent, which owns it, so each case gets a fresh one that
    // goes with its window.
    std::function<QWidget*(QWidget*)> make;
    QColor frame;
  };
  // A prominent button is itself filled with the primary colour, so a primary frame would not show
  // on it; its frame is white.
  const QColor primary(0, 191, 255), white(255, 255, 255);
  const Case cases[] = {
      {"button", [](QWidget* p) { return new QPushButton("Button", p); }, primary},
      {"prominent button",
       [](QWidget* p) {
         auto* b = new QPushButton("Prominent", p);
         b->setProperty("prominent", true);
         return b;
       },
       white},
      {"check box", [](QWidget* p) { return new QCheckBox("Check", p); }, primary},
      {"search field", [](QWidget* p) { return new QLineEdit(p); }, primary},
      {"speed limit box", [](QWidget* p) { return new QDoubleSpinBox(p); }, primary},
      {"combo box",
       [](QWidget* p) {
         auto* c = new QComboBox(p);
         c->addItem("Choice");
         return c;
       },
       primary},
      {"slider", [](QWidget* p) { return new QSlider(Qt::Horizontal, p); }, primary},
      {"list", [](QWidget* p) { return new QListView(p); }, primary},
  };
  for (const Case& c : cases) {
    QWidget window;
    auto* box = new QVBoxLayout(&window);
    auto* other = new QPushButton("Elsewhere", &window);
    QWidget* w = c.make(&window);
    box->addWidget(other);
    box->addWidget(w);
    window.resize(240, 200);
    window.show();
    window.activateWindow();
    // Keyboard focus takes effect only in the active window, so without this wait the setFocus
    // calls below could leave the widget unfocused.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window)) << c.kind;
    // Both pixels of the left edge, halfway down.
    const auto edge = [&] {
      // Grabs afresh at each call, so the same lambda serves for the state before and after the
      // focus moves.
      const QImage img = w->grab().toImage();
      const int y = img.height() / 2;
      return std::pair{QColor(img.pixel(0, y)), QColor(img.pixel(1, y))};
    };
    // Moves the focus away first: a widget that wore the frame colour all the time would otherwise
    // pass.
    other->setFocus();
    EXPECT_NE(edge().first, c.frame) << c.kind;
    w->setFocus();
    ASSERT_TRUE(w->hasFocus()) << c.kind;
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(edge(), (std::pair{c.frame, c.frame})) << c.kind;
  }
}

// A check box's square grows with the text size, as the text does.
TEST(Theme, CheckBoxesGrowWithTheTextSize) {
  // instance() returns the base class, while apply_theme takes a QApplication; the cast relies on
  // the test program having created one.
  auto& app = *static_cast<QApplication*>(QCoreApplication::instance());
  for (const float size : {10.0f, 24.0f, 32.0f}) {
    apply_theme(app, size);
    QCheckBox box("Enable online updates");
    // The box is never shown, so it must be polished by hand before its style and font can be
    // measured.
    box.ensurePolished();
    QStyleOptionButton option;
    option.initFrom(&box);
    const int square = box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box).height();
    const int text = QFontMetrics(box.font()).ascent();
    // The square may be between 0.7 and 1.5 times the font's ascent, in whole pixels: an ascent of
    // 24 allows 16 to 36.
    EXPECT_GE(square, text * 7 / 10) << size;
    EXPECT_LE(square, text * 3 / 2) << size;
  }
  // The theme belongs to the whole application, so the default size is put back for the tests that
  // follow. The checks above do not return early on failure, so this line is reached even then.
  apply_theme(app, default_text_size);
}

struct PictureCase {
  const char* resource;
  QSize size;
};

TEST(Pictures, AreEmbeddedRgbaPngsOfTheRightSize) {
  const PictureCase cases[] = {
      {resourceBetaredPng, {128, 80}},
      {resourceBetagreenPng, {128, 80}},
      {resourceBetanonePng, {128, 80}},
      {resourceQuillmartenavatarPng, {128, 128}},
  };
  for (const auto& c : cases) {
    const QImage img(c.resource);
    // Stops here on a picture that does not load, as the size and alpha of a null image would only
    // add misleading failures.
    ASSERT_FALSE(img.isNull()) << c.resource;
    EXPECT_EQ(img.size(), c.size) << c.resource;
    EXPECT_TRUE(img.hasAlphaChannel()) << c.resource;
  }
}

TEST(Pictures, ShowWhatTheyStandFor) {
  // Counts exact matches, alpha included, so the blended pixels at smoothed edges are left out.
  // This is why the limits below are lower bounds and not exact numbers.
  const auto count = [](const QImage& img, QColor c) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) n += img.pixelColor(x, y) == c;
    return n;
  };
  // The "none" picture must be transparent black in all 128 * 80 = 10240 pixels, while the
  // coloured ones need over 4000 of their field colour, about two fifths of the area.
  const QImage none(resourceBetanonePng), red(resourceBetaredPng), green(resourceBetagreenPng);
  EXPECT_EQ(count(none.convertToFormat(QImage::Format_ARGB32), QColor(0, 0, 0, 0)), 128 * 80);
  // A cyan field with black letters, and a green one.
  EXPECT_GT(count(red, QColor(0, 255, 255)), 4000);
  EXPECT_GT(count(red, QColor(0, 0, 0)), 300);
  EXPECT_GT(count(green, QColor(0, 255, 0)), 4000);
  EXPECT_GT(count(green, QColor(0, 0, 0)), 300);

  const QImage logo(resourceQuillmartenavatarPng);
  // Two opposite corners must be fully transparent, and a point near the top middle must already
  // be white, which places the disc's edge between them.
  EXPECT_EQ(logo.pixelColor(0, 0).alpha(), 0);      // outside the disc
  EXPECT_EQ(logo.pixelColor(127, 127).alpha(), 0);
  EXPECT_EQ(logo.pixelColor(64, 6), QColor(255, 255, 255));  // the disc
  EXPECT_GT(count(logo, QColor(0, 0, 0)), 1000);             // the emblem
}

TEST(Pictures, TheLogoIsTheApplicationIcon) {
  // Asks for the logo's own size, 128 by 128, and brings both images to one format, because images
  // of different formats compare as unequal.
  const QImage icon = QApplication::windowIcon().pixmap(128, 128).toImage().convertToFormat(QImage::Format_ARGB32);
  const QImage logo = QImage(resourceQuillmartenavatarPng).convertToFormat(QImage::Format_ARGB32);
  EXPECT_EQ(icon, logo);
}

}  // namespace
