#pragma once
// The window's dark look: myTheme maps the toolkit's colour and size names onto the
// palette and the user's text size; every other name keeps the toolkit's own value.
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

class QLineEdit;

class QApplication;

enum class ThemeVariant { Light, Dark };

struct TextStyle {
  bool bold = false;
  bool italic = false;
  bool monospace = false;
  bool symbol = false;
  int tab_width = 4;
};

// What the toolkit draws when nobody asks otherwise. Qt has one standard palette, so
// both variants give the same colours here.
class ToolkitTheme {
 public:
  QColor Color(const QString& name, ThemeVariant variant) const;
  QFont Font(const TextStyle& style) const;
  QIcon Icon(const QString& name) const;
  float Size(const QString& name) const;
};

// The base text size of the window, when the preferences do not give one.
inline constexpr float default_text_size = 16;

class myTheme {
 public:
  explicit myTheme(float text_size = default_text_size) : text_size_(text_size) {}
  QColor Color(const QString& name, ThemeVariant variant) const;
  QFont Font(const TextStyle& style) const;
  QIcon Icon(const QString& name) const;
  float Size(const QString& name) const;

 private:
  float text_size_;
};

// Resource paths of the embedded pictures.
inline constexpr const char* resourceBetaredPng = ":/images/beta_red.png";
inline constexpr const char* resourceBetagreenPng = ":/images/beta_green.png";
inline constexpr const char* resourceBetanonePng = ":/images/beta_none.png";
inline constexpr const char* resourceQuillmartenavatarPng = ":/images/quillmarten_avatar.png";

// Installs myTheme on the application: style, palette, style sheet, base font and icon.
// `text_size` is the base text size, in pixels. Call it before the first window is created.
void apply_theme(QApplication& app, float text_size);

// Gives `field` its clear button with the first text typed. Its icon is looked up in the
// desktop's icon theme, thousands of file look-ups that would hold back the window's
// first frame if the button were made with the window.
void clear_button_when_typed(QLineEdit* field);
