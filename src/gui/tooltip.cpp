/*
 * Escapes the text into rich text before QToolTip sees it, since QToolTip would otherwise guess
 * from the content whether it is markup.
 */
#include "gui/tooltip.h"

#include <QTextDocument>
#include <QToolTip>

QString plain_tooltip(const QString& text) {
  return text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpacePre);
}

void show_plain_tooltip(const QPoint& global_pos, const QString& text, QWidget* widget, const QRect& rect) {
  if (text.isEmpty()) {
    QToolTip::hideText();
    return;
  }
  QToolTip::showText(global_pos, plain_tooltip(text), widget, rect);
}
