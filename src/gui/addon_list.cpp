#include "gui/addon_list.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <algorithm>

#include "gui/colors.h"
#include "gui/theme.h"
#include "gui/update_progress.h"
#include "session/session.h"

namespace {

constexpr int pad = 6;
// The name and status columns are at least as wide as these many monospace characters.
constexpr int name_chars = 50;
constexpr int status_chars = 64;

const QPixmap& badge_picture(const AddonView& v) {
  static const QPixmap none(resourceBetanonePng), green(resourceBetagreenPng), red(resourceBetaredPng);
  if (!v.beta_installed) return none;
  return v.beta_enabled ? green : red;
}

int column_width(const QFontMetrics& fm, int chars, const QString& text) {
  return std::max(fm.horizontalAdvance(QString(chars, QLatin1Char(' '))), fm.horizontalAdvance(text));
}

// The running update's progress fills the status cell from the left behind the text,
// with a solid line along its bottom edge.
void paint_progress(QPainter* p, const QRect& cell, int percent) {
  const myTheme theme;
  const QRect track = cell.adjusted(-pad / 2, 3, pad / 2, -3);
  p->fillRect(track, theme.Color("disabledButton", ThemeVariant::Dark));
  const int done = track.width() * percent / 100;
  QColor fill = theme.Color("primary", ThemeVariant::Dark);
  fill.setAlpha(70);
  p->fillRect(QRect(track.left(), track.top(), done, track.height()), fill);
  p->fillRect(QRect(track.left(), track.bottom() - 2, done, 3), theme.Color("primary", ThemeVariant::Dark));
}

}  // namespace

QString row_name_text(const AddonView& v) {
  return QString::fromStdString(v.name).leftJustified(32) + QLatin1Char(' ') +
         QString::fromStdString(v.version).leftJustified(16);
}

AddonListModel::AddonListModel(const Session& session, QObject* parent)
    : QAbstractListModel(parent), session_(session) {
  redraw();
}

int AddonListModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid() || !shown_) return 0;
  return int(shown_->size());
}

AddonPtr AddonListModel::addon(int row) const {
  if (!shown_ || row < 0 || row >= int(shown_->size())) return nullptr;
  return (*shown_)[std::size_t(row)];
}

QVariant AddonListModel::data(const QModelIndex& index, int role) const {
  const AddonPtr a = addon(index.row());
  if (!a) return {};
  switch (role) {
    case Qt::DisplayRole:
      return row_name_text(a->view());
    case Qt::ToolTipRole: {
      const AddonView v = a->view();
      return QString::fromStdString(v.status.err.empty() ? v.status.txt : v.status.err);
    }
    case ViewRole:
      return QVariant::fromValue(a->view());
    default:
      return {};
  }
}

void AddonListModel::redraw() {
  AddonListPtr next = session_.list_filtered();
  const int old_n = rowCount();
  const int new_n = int(next->size());
  if (new_n < old_n) {
    beginRemoveRows({}, new_n, old_n - 1);
    shown_ = std::move(next);
    endRemoveRows();
  } else if (new_n > old_n) {
    beginInsertRows({}, old_n, new_n - 1);
    shown_ = std::move(next);
    endInsertRows();
  } else {
    shown_ = std::move(next);
  }
  if (new_n > 0) emit dataChanged(index(0), index(new_n - 1));
}

AddonRowDelegate::AddonRowDelegate(QObject* parent)
    : QStyledItemDelegate(parent), mono_(myTheme().Font(TextStyle{.monospace = true})) {}

QRect AddonRowDelegate::badge_rect(const QRect& row) {
  const int h = row.height() - 6;
  return QRect(row.left() + pad, row.top() + 3, h * 128 / 80, h);
}

void AddonRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QVariant data = index.data(AddonListModel::ViewRole);
  if (!data.isValid()) return;
  const AddonView v = data.value<AddonView>();
  const myTheme theme;
  p->save();
  if (option.state & QStyle::State_Selected)
    p->fillRect(option.rect, theme.Color("selection", ThemeVariant::Dark));
  else if (option.state & QStyle::State_MouseOver)
    p->fillRect(option.rect, theme.Color("menuBackground", ThemeVariant::Dark));

  const QRect badge = badge_rect(option.rect);
  p->setRenderHint(QPainter::SmoothPixmapTransform);
  p->drawPixmap(badge, badge_picture(v));

  QFont mono = mono_;
  mono.setPointSizeF(option.font.pointSizeF());
  p->setFont(mono);
  const QFontMetrics fm(mono);
  const QString name = row_name_text(v);
  const QString status = QString::fromStdString(v.status.txt);
  QRect name_r(badge.right() + pad, option.rect.top(), column_width(fm, name_chars, name), option.rect.height());
  p->setPen(to_qcolor(colornames::WHITE));
  p->drawText(name_r, Qt::AlignVCenter | Qt::AlignLeft, name);
  const auto progress = update_progress(v);
  const QString counts = progress ? QStringLiteral("  (%1)").arg(progress->text) : QString();
  QRect status_r(name_r.right() + pad, option.rect.top(), column_width(fm, status_chars, status + counts),
                 option.rect.height());
  if (progress) paint_progress(p, status_r, progress->percent);
  p->setPen(to_qcolor(v.status.col));
  p->drawText(status_r, Qt::AlignVCenter | Qt::AlignLeft, status);
  if (progress) {
    QRect counts_r = status_r;
    counts_r.setLeft(status_r.left() + fm.horizontalAdvance(status));
    p->setPen(myTheme().Color("foreground", ThemeVariant::Dark));
    p->drawText(counts_r, Qt::AlignVCenter | Qt::AlignLeft, counts);
  }
  p->restore();
}

QSize AddonRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  QFont mono = mono_;
  mono.setPointSizeF(option.font.pointSizeF());
  const QFontMetrics fm(mono);
  const int h = std::max(fm.height() + 12, 30);
  const int badge_w = (h - 6) * 128 / 80;
  const int w = pad + badge_w + pad + column_width(fm, name_chars, {}) + pad + column_width(fm, status_chars, {}) + pad;
  return QSize(w, h);
}

AddonListView::AddonListView(QWidget* parent) : QListView(parent) {
  setSelectionMode(QAbstractItemView::SingleSelection);
  setUniformItemSizes(true);
  setMouseTracking(true);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
}

bool AddonListView::on_badge(const QPoint& pos, int* row) const {
  const QModelIndex index = indexAt(pos);
  if (!index.isValid()) return false;
  if (!AddonRowDelegate::badge_rect(visualRect(index)).contains(pos)) return false;
  *row = index.row();
  return true;
}

void AddonListView::mousePressEvent(QMouseEvent* event) {
  int row = -1;
  // A tap on the badge switches the channel; it must not open the detail page too.
  if (event->button() == Qt::LeftButton && on_badge(event->position().toPoint(), &row)) {
    badge_pressed_ = row;
    event->accept();
    return;
  }
  badge_pressed_ = -1;
  QListView::mousePressEvent(event);
}

void AddonListView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
  QListView::selectionChanged(selected, deselected);
  if (selected.isEmpty()) return;
  // Nothing stays highlighted, so the same row can be chosen again right away; this also
  // covers rows chosen with the keyboard or by dragging over them.
  const int row = selected.indexes().first().row();
  selectionModel()->clear();
  emit row_selected(row);
}

void AddonListView::mouseReleaseEvent(QMouseEvent* event) {
  int row = -1;
  if (badge_pressed_ >= 0) {
    const int pressed = badge_pressed_;
    badge_pressed_ = -1;
    if (on_badge(event->position().toPoint(), &row) && row == pressed) emit badge_tapped(row);
    event->accept();
    return;
  }
  QListView::mouseReleaseEvent(event);
}
