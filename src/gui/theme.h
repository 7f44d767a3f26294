#pragma once
// The window's dark look: myTheme maps the toolkit's colour and size names onto the
// palette and the user's text size; every other name keeps the toolkit's own value.
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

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

class myTheme {
 public:
  QColor Color(const QString& name, ThemeVariant variant) const;
  QFont Font(const TextStyle& style) const;
  QIcon Icon(const QString& name) const;
  float Size(const QString& name) const;
};

// Resource paths of the embedded pictures.
inline constexpr const char* resourceBetaredPng = ":/images/beta_red.png";
inline constexpr const char* resourceBetagreenPng = ":/images/beta_green.png";
inline constexpr const char* resourceBetanonePng = ":/images/beta_none.png";
inline constexpr const char* resourceQuillmartenavatarPng = ":/images/quillmarten_avatar.png";

// Installs myTheme on the application: style, palette, style sheet, base font and icon.
// Call it before the first window is created.
void apply_theme(QApplication& app);
