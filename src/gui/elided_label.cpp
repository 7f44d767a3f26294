/*
 * Draws a label's text cut to its width and keeps the tooltip in step with the cut. elided() is
 * the one test behind both, so show_text() and resizeEvent() each run it again through
 * update_tooltip(). Text set with plain setText() gets no new tooltip until the next resize.
 */
#include "gui/elided_label.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <algorithm>

#include "gui/tooltip.h"

namespace {
// Narrowest width: a few letters and the ellipsis still say what the line is about.
constexpr int min_chars = 6;
}  // namespace

void ElidedLabel::show_text(const QString& text) {
  if (text == this->text()) return;
  setText(text);
  update_tooltip();
}

bool ElidedLabel::elided() const { return fontMetrics().horizontalAdvance(text()) > contentsRect().width(); }

QSize ElidedLabel::minimumSizeHint() const {
  const QSize whole = QLabel::minimumSizeHint();
  const QMargins m = contentsMargins();
  const int narrow = fontMetrics().averageCharWidth() * min_chars + m.left() + m.right();
  // With 8 pixel characters and no margins the cap is 48: a 200 pixel text may shrink to 48, a 30
  // pixel one stays at 30.
  return {std::min(whole.width(), narrow), whole.height()};
}

bool ElidedLabel::event(QEvent* e) {
  if (e->type() == QEvent::ToolTip) {
    show_plain_tooltip(static_cast<QHelpEvent*>(e)->globalPos(), toolTip(), this);
    // Returning without the base class keeps Qt's own tooltip from showing too.
    return true;
  }
  return QLabel::event(e);
}

void ElidedLabel::paintEvent(QPaintEvent* e) {
  // Whole text: the label draws itself, selection included.
  if (!elided()) {
    QLabel::paintEvent(e);
    return;
  }
  QPainter p(this);
  const QRect r = contentsRect();
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, r.width());
  style()->drawItemText(&p, r, int(alignment()), palette(), isEnabled(), shown, foregroundRole());
}

void ElidedLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  update_tooltip();
}

void ElidedLabel::update_tooltip() { setToolTip(elided() ? text() : QString()); }
