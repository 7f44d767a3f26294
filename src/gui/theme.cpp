/*
 * Gives the application one dark look and answers lookups of colours, fonts, icons and sizes by
 * name. myTheme answers from its own colour table and text size first and hands other names to
 * ToolkitTheme, which maps them to what the Fusion style offers. apply_theme() turns the answers
 * into a palette, a base font and a style sheet and installs them on the application, which must
 * exist by then. An unknown name raises no error; an unknown colour, for example, is transparent.
 */
#include "gui/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLineEdit>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <utility>

#include "gui/colors.h"

// Resources of a static library must be registered by hand; outside any namespace.
static void init_gui_resources() { Q_INIT_RESOURCE(resources); }

namespace {

using namespace colornames;

struct NamedColor {
  const char* name;
  Rgba color;
};

// The dark look, the same for the light and the dark variant.
constexpr NamedColor theme_colors[] = {
    {"background", GRAY32},      {"button", GRAY64},        {"disabledButton", GRAY48},
    {"disabled", GRAY96},        {"error", RED},            {"focus", GRAY128},
    {"foreground", WHITE},       {"hover", GRAY96},         {"inputBackground", GRAY128},
    {"inputBorder", SILVER},     {"menuBackground", GRAY48}, {"overlayBackground", GRAY32},
    {"placeholder", DARKGRAY},   {"pressed", DARKGRAY},     {"primary", DEEPSKYBLUE},
    {"scrollBar", GRAY96},       {"selection", PURPLE},     {"separator", BLACK},
    {"shadow", GRAY24},          {"success", FLASHGREEN},   {"warning", ORANGE},
};

// Ties a name to a palette entry. Names may share a role: focus, primary and selection all read
// Highlight here. error, success and warning have no entry and come only from theme_colors.
struct NamedRole {
  const char* name;
  QPalette::ColorGroup group;
  QPalette::ColorRole role;
};

// Where the toolkit keeps the colour that each name stands for.
constexpr NamedRole toolkit_roles[] = {
    {"background", QPalette::Active, QPalette::Window},
    {"button", QPalette::Active, QPalette::Button},
    {"disabledButton", QPalette::Disabled, QPalette::Button},
    {"disabled", QPalette::Disabled, QPalette::Text},
    {"focus", QPalette::Active, QPalette::Highlight},
    {"foreground", QPalette::Active, QPalette::WindowText},
    {"hover", QPalette::Active, QPalette::Midlight},
    {"hyperlink", QPalette::Active, QPalette::Link},
    {"inputBackground", QPalette::Active, QPalette::Base},
    {"inputBorder", QPalette::Active, QPalette::Mid},
    {"menuBackground", QPalette::Active, QPalette::Base},
    {"overlayBackground", QPalette::Active, QPalette::Window},
    {"placeholder", QPalette::Active, QPalette::PlaceholderText},
    {"pressed", QPalette::Active, QPalette::Dark},
    {"primary", QPalette::Active, QPalette::Highlight},
    {"scrollBar", QPalette::Active, QPalette::Mid},
    {"selection", QPalette::Active, QPalette::Highlight},
    {"separator", QPalette::Active, QPalette::Mid},
    {"shadow", QPalette::Active, QPalette::Shadow},
};

struct NamedIcon {
  const char* name;
  QStyle::StandardPixmap pixmap;
};

constexpr NamedIcon toolkit_icons[] = {
    {"error", QStyle::SP_MessageBoxCritical}, {"warning", QStyle::SP_MessageBoxWarning},
    {"info", QStyle::SP_MessageBoxInformation}, {"question", QStyle::SP_MessageBoxQuestion},
    {"cancel", QStyle::SP_DialogCancelButton},  {"confirm", QStyle::SP_DialogOkButton},
    {"folder", QStyle::SP_DirIcon},             {"file", QStyle::SP_FileIcon},
    {"viewRefresh", QStyle::SP_BrowserReload},  {"help", QStyle::SP_DialogHelpButton},
};

struct NamedMetric {
  const char* name;
  QStyle::PixelMetric metric;
};

// myTheme overrides iconInline, so that entry counts only when ToolkitTheme is asked directly.
constexpr NamedMetric toolkit_sizes[] = {
    {"padding", QStyle::PM_LayoutHorizontalSpacing}, {"innerPadding", QStyle::PM_ButtonMargin},
    {"iconInline", QStyle::PM_SmallIconSize},        {"inputBorder", QStyle::PM_DefaultFrameWidth},
    {"scrollBar", QStyle::PM_ScrollBarExtent},       {"scrollBarSmall", QStyle::PM_ScrollBarSliderMin},
};

// Qt sizes fonts in points; the theme speaks in device-independent pixels (96 per inch).
constexpr double points_per_pixel = 72.0 / 96.0;

// A Fusion instance kept for lookups, made on first use. It is separate from the one given to the
// application, which owns that one and deletes it when its style is replaced. If Fusion can't be
// made, the application's current style answers.
QStyle* toolkit_style() {
  static QStyle* fusion = QStyleFactory::create("Fusion");
  return fusion ? fusion : QApplication::style();
}

// Writes #AARRGGBB, a form style sheets accept, so a translucent colour keeps its alpha.
QString css(const QColor& c) { return c.name(QColor::HexArgb); }

// Fills the % placeholders of the template with theme colours. The prominent and flat rules match
// dynamic properties; a widget whose property changes after it has been styled must be polished
// again to show it.
QString style_sheet(const myTheme& t) {
  const auto c = [&](const char* name) { return css(t.Color(name, ThemeVariant::Dark)); };
  // Check boxes and sliders carry a transparent 2px border so that the focus only recolours it and
  // nothing moves. Prominent buttons repeat the hover and disabled rules because the plain
  // prominent rule weighs as much as QPushButton:disabled and comes later, so it would win over
  // it.
  QString s = QStringLiteral(R"(
QToolTip { background: %menu; color: %fg; border: 1px solid %border; }
QPushButton { background: %button; color: %fg; border: 2px solid %shadow; border-radius: 4px; padding: 4px 11px; }
QPushButton:hover { background: %hover; }
QPushButton:pressed { background: %pressed; }
QPushButton:focus { border-color: %primary; }
QPushButton:disabled { background: %disabledButton; color: %disabled; }
QPushButton[prominent="true"] { background: %primary; color: %bg; font-weight: bold; }
QPushButton[prominent="true"]:hover { background: %hover; color: %fg; }
QPushButton[prominent="true"]:focus { border-color: %fg; }
QPushButton[prominent="true"]:disabled { background: %disabledButton; color: %disabled; }
QPushButton[flat="true"] { background: transparent; border: none; padding: 0; }
QCheckBox { border: 2px solid transparent; border-radius: 4px; padding: 1px 4px; }
QCheckBox:focus { border-color: %primary; }
QCheckBox:disabled { color: %disabled; }
QCheckBox::indicator { width: 0.8em; height: 0.8em; }
QComboBox { background: %input; color: %fg; border: 2px solid %border; border-radius: 4px; padding: 3px 7px; }
QComboBox:focus { border-color: %primary; }
QComboBox QAbstractItemView { background: %menu; color: %fg; selection-background-color: %selection; }
QLineEdit { background: %menu; color: %fg; border: 2px solid %border; border-radius: 4px; padding: 3px 6px; }
QLineEdit:focus { border-color: %primary; }
QLineEdit:disabled { color: %disabled; border-color: %disabledButton; }
QAbstractSpinBox { background: %menu; color: %fg; border: 2px solid %border; border-radius: 4px; padding: 3px 6px; }
QAbstractSpinBox:focus { border-color: %primary; }
QAbstractSpinBox::up-button, QAbstractSpinBox::down-button { width: 1em; }
QListView { background: %bg; border: 2px solid %separator; }
QListView:focus { border-color: %primary; }
QTabWidget::pane { border: 1px solid %separator; }
QTabBar::tab { background: %bg; color: %fg; padding: 6px 14px; border-bottom: 2px solid %bg; }
QTabBar::tab:selected { border-bottom: 2px solid %primary; }
QTabBar::tab:focus { border: 2px solid %primary; color: %fg; }
QTabBar::tab:hover { background: %hover; }
QScrollBar { background: %bg; }
QScrollBar::handle { background: %scroll; border-radius: 3px; min-height: 20px; min-width: 20px; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }
QProgressBar { background: %disabledButton; color: %fg; border: 1px solid %separator; border-radius: 3px; text-align: center; }
QProgressBar::chunk { background: %primary; }
QSlider { border: 2px solid transparent; border-radius: 4px; }
QSlider:focus { border-color: %primary; }
QSlider::groove:horizontal { background: %input; height: 4px; border-radius: 2px; }
QSlider::handle:horizontal { background: %primary; width: 14px; margin: -6px 0; border-radius: 7px; }
QSlider::sub-page:horizontal { background: %primary; border-radius: 2px; }
QMessageBox, QDialog { background: %overlay; }
)");
  // Order matters: keys are replaced as plain text, so %disabledButton must come before %disabled,
  // which is its beginning. The other way round it would turn into a colour followed by "Button".
  // A new placeholder needs an entry here, ahead of any key that is a prefix of it.
  const std::pair<const char*, const char*> names[] = {
      {"%disabledButton", "disabledButton"}, {"%button", "button"},  {"%fg", "foreground"},
      {"%shadow", "shadow"},     {"%hover", "hover"},       {"%pressed", "pressed"},
      {"%disabled", "disabled"}, {"%primary", "primary"},
      {"%bg", "background"},     {"%input", "inputBackground"}, {"%border", "inputBorder"},
      {"%menu", "menuBackground"}, {"%selection", "selection"}, {"%separator", "separator"},
      {"%scroll", "scrollBar"},  {"%overlay", "overlayBackground"},
  };
  for (const auto& [key, name] : names) s.replace(QLatin1String(key), c(name));
  return s;
}

// Highlight takes the selection colour, not the primary one, and Base takes the window background,
// which is why apply_theme() gives check boxes a palette of their own.
QPalette dark_palette(const myTheme& t) {
  const auto c = [&](const char* name) { return t.Color(name, ThemeVariant::Dark); };
  QPalette p;
  // Inactive gets the same colours, so a window keeps its look when it loses the focus.
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::Window, c("background"));
    p.setColor(group, QPalette::WindowText, c("foreground"));
    p.setColor(group, QPalette::Base, c("background"));
    p.setColor(group, QPalette::AlternateBase, c("menuBackground"));
    p.setColor(group, QPalette::Text, c("foreground"));
    p.setColor(group, QPalette::Button, c("button"));
    p.setColor(group, QPalette::ButtonText, c("foreground"));
    p.setColor(group, QPalette::BrightText, c("foreground"));
    p.setColor(group, QPalette::Highlight, c("selection"));
    p.setColor(group, QPalette::HighlightedText, c("foreground"));
    p.setColor(group, QPalette::PlaceholderText, c("placeholder"));
    p.setColor(group, QPalette::Link, c("primary"));
    p.setColor(group, QPalette::ToolTipBase, c("menuBackground"));
    p.setColor(group, QPalette::ToolTipText, c("foreground"));
    p.setColor(group, QPalette::Light, c("hover"));
    p.setColor(group, QPalette::Midlight, c("hover"));
    p.setColor(group, QPalette::Mid, c("inputBorder"));
    p.setColor(group, QPalette::Dark, c("separator"));
    p.setColor(group, QPalette::Shadow, c("shadow"));
  }
  p.setColor(QPalette::Disabled, QPalette::Window, c("background"));
  p.setColor(QPalette::Disabled, QPalette::Base, c("background"));
  p.setColor(QPalette::Disabled, QPalette::Button, c("disabledButton"));
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, c("disabled"));
  return p;
}

}  // namespace

// Ignores the variant and reads the style's standard palette, not the application's, so the dark
// palette that apply_theme() installs isn't what it returns. A name without a role gives
// transparent.
QColor ToolkitTheme::Color(const QString& name, ThemeVariant) const {
  const QPalette p = toolkit_style()->standardPalette();
  for (const auto& r : toolkit_roles)
    if (name == QLatin1String(r.name)) return p.color(r.group, r.role);
  return QColor(Qt::transparent);
}

// Sets family, weight and slant but no size: the system font's size stays until the caller changes
// it, as apply_theme() does.
QFont ToolkitTheme::Font(const TextStyle& style) const {
  QFont f = QFontDatabase::systemFont(style.monospace ? QFontDatabase::FixedFont : QFontDatabase::GeneralFont);
  if (style.monospace) {
    // The rows line their columns up by counting characters. Where fontconfig's
    // "monospace" resolves to a face Qt does not take for fixed-pitch, Qt may swap in a
    // proportional one; DejaVu Sans Mono (installed with the program's dependencies) is
    // asked for first, the toolkit's fixed font where it is missing.
    f.setFamilies({QStringLiteral("DejaVu Sans Mono"), f.family()});
    f.setStyleHint(QFont::Monospace);
  }
  f.setBold(style.bold);
  f.setItalic(style.italic);
  return f;
}

QIcon ToolkitTheme::Icon(const QString& name) const {
  for (const auto& i : toolkit_icons)
    if (name == QLatin1String(i.name)) return toolkit_style()->standardIcon(i.pixmap);
  return QIcon::fromTheme(name);
}

// The text size is converted from points to pixels: 9 pt / 0.75 = 12. A name found nowhere gives
// 0.
float ToolkitTheme::Size(const QString& name) const {
  if (name == QLatin1String("text"))
    return float(QFontDatabase::systemFont(QFontDatabase::GeneralFont).pointSizeF() / points_per_pixel);
  for (const auto& m : toolkit_sizes)
    if (name == QLatin1String(m.name)) return float(toolkit_style()->pixelMetric(m.metric));
  return 0;
}

// Both variants get the same colours from theme_colors; only names absent there, such as
// hyperlink, reach the toolkit.
QColor myTheme::Color(const QString& name, ThemeVariant variant) const {
  for (const auto& c : theme_colors)
    if (name == QLatin1String(c.name)) return to_qcolor(c.color);
  return ToolkitTheme().Color(name, variant);
}

QFont myTheme::Font(const TextStyle& style) const { return ToolkitTheme().Font(style); }

QIcon myTheme::Icon(const QString& name) const { return ToolkitTheme().Icon(name); }

// Only text and iconInline follow the chosen text size: at 20, an inline icon is 30 pixels.
float myTheme::Size(const QString& name) const {
  if (name == QLatin1String("text")) return text_size_;
  if (name == QLatin1String("iconInline")) return 1.5f * text_size_;
  return ToolkitTheme().Size(name);
}

void apply_theme(QApplication& app, float text_size) {
  init_gui_resources();
  const myTheme theme(text_size);
  app.setWindowIcon(QIcon(resourceQuillmartenavatarPng));
  // Fusion draws from the palette on every platform, so the dark look is the same everywhere.
  app.setStyle(QStyleFactory::create("Fusion"));
  // Set after the style, because a change of style may reset the palette.
  app.setPalette(dark_palette(theme));
  // Check boxes are inputs: their box is drawn on the input background so it shows.
  QPalette boxes = dark_palette(theme);
  boxes.setColor(QPalette::Active, QPalette::Base, theme.Color("inputBackground", ThemeVariant::Dark));
  boxes.setColor(QPalette::Inactive, QPalette::Base, theme.Color("inputBackground", ThemeVariant::Dark));
  boxes.setColor(QPalette::Disabled, QPalette::Base, theme.Color("disabledButton", ThemeVariant::Dark));
  // Has to follow the general setPalette(), which overrides palettes set earlier for single
  // classes.
  app.setPalette(boxes, "QCheckBox");
  QFont base = theme.Font(TextStyle{});
  // Back from pixels to points: a text size of 16 becomes 12 pt.
  base.setPointSizeF(theme.Size("text") * points_per_pixel);
  app.setFont(base);
  app.setStyleSheet(style_sheet(theme));
}

// Enables the clear button at the first change to a non-empty text, typed or set by the program;
// it then stays enabled even when the field is emptied.
void clear_button_when_typed(QLineEdit* field) {
  // Bounds the connection's life: as a child of the field it goes with it, and deleting it
  // disconnects the handler.
  auto* once = new QObject(field);
  QObject::connect(field, &QLineEdit::textChanged, once, [field, once](const QString& text) {
    if (text.isEmpty()) return;
    field->setClearButtonEnabled(true);
    // Deferred, since the handler is still running on this object's connection. Another change
    // before the deletion only enables the button again.
    once->deleteLater();
  });
}
