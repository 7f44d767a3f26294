#include "gui/addon_list.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <algorithm>

#include "gui/colors.h"
#include "gui/theme.h"
#include "gui/update_progress.h"

namespace {

constexpr int pad = 6;
constexpr int progress_width = 260;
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

void paint_progress(QPainter* p, const QRect& r, const UpdateProgress& progress, const QFont& font) {
  const myTheme theme;
  p->setPen(theme.Color("separator", ThemeVariant::Dark));
  p->setBrush(theme.Color("disabledButton", ThemeVariant::Dark));
  p->drawRoundedRect(r.adjusted(0, 0, -1, -1), 3, 3);
  QRect chunk = r.adjusted(1, 1, -1, -1);
  chunk.setWidth(chunk.width() * progress.percent / 100);
  p->fillRect(chunk, theme.Color("primary", ThemeVariant::Dark));
  QFont small = font;
  small.setPointSizeF(font.pointSizeF() * 0.85);
  p->setFont(small);
  p->setPen(theme.Color("foreground", ThemeVariant::Dark));
  p->drawText(r, Qt::AlignCenter, progress.text);
}

}  // namespace

QString row_name_text(const AddonView& v) {
  return QString::fromStdString(v.name).leftJustified(32) + QLatin1Char(' ') +
         QString::fromStdString(v.version).leftJustified(16);
}

AddonListModel::AddonListModel(QObject* parent) : QAbstractListModel(parent) { redraw(); }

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
  AddonListPtr next = list_filtered();
  if (!next) next = std::make_shared<const AddonList>();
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
  QRect status_r(name_r.right() + pad, option.rect.top(), column_width(fm, status_chars, status), option.rect.height());
  p->setPen(to_qcolor(v.status.col));
  p->drawText(status_r, Qt::AlignVCenter | Qt::AlignLeft, status);

  if (const auto progress = update_progress(v)) {
    const QRect bar(status_r.right() + pad, badge.top(), progress_width, badge.height());
    paint_progress(p, bar, *progress, option.font);
  }
  p->restore();
}

QSize AddonRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  QFont mono = mono_;
  mono.setPointSizeF(option.font.pointSizeF());
  const QFontMetrics fm(mono);
  const int h = std::max(fm.height() + 12, 30);
  const int badge_w = (h - 6) * 128 / 80;
  const int w = pad + badge_w + pad + column_width(fm, name_chars, {}) + pad + column_width(fm, status_chars, {}) +
                pad + progress_width + pad;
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
  const QModelIndexList chosen = selectionModel() ? selectionModel()->selectedIndexes() : QModelIndexList{};
  if (chosen.isEmpty()) return;
  // Nothing stays highlighted, so the same row can be chosen again right away.
  const int chosen_row = chosen.first().row();
  selectionModel()->clear();
  emit row_selected(chosen_row);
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
