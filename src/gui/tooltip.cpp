#include "gui/tooltip.h"

#include <QTextDocument>
#include <QToolTip>

void show_plain_tooltip(const QPoint& global_pos, const QString& text, QWidget* widget, const QRect& rect) {
  if (text.isEmpty()) {
    QToolTip::hideText();
    return;
  }
  QToolTip::showText(global_pos, Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal), widget, rect);
}
