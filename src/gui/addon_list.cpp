#include "gui/addon_list.h"

#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <algorithm>
#include <unordered_map>

#include "gui/addon_view_equal.h"
#include "gui/colors.h"
#include "gui/theme.h"
#include "gui/tooltip.h"
#include "gui/update_progress.h"
#include "session/session.h"

namespace {

constexpr int pad = 6;
// The name and status columns at full width, and at their narrowest, in monospace
// characters. Below full width both shrink in proportion and cut their text. At full
// width a running update's status keeps its rate and time left:
// "Updating: 1234 files remaining for 123.45 MiB  (123.45 kiB/s, 12 min 5 s left)".
constexpr int name_chars = 50;
constexpr int status_chars = 80;
constexpr int min_name_chars = 16;
constexpr int min_status_chars = 24;
// Where the version starts: after the name padded to 32 characters and a space.
constexpr int version_column = 33;
// How long the rows stay put after the pointer last moved over them.
constexpr int hold_after_move_ms = 1000;
// How many rows the window opens with, when the screen has room.
constexpr int rows_at_start = 15;

const QPixmap& badge_picture(const AddonView& v) {
  static const QPixmap none(resourceBetanonePng), green(resourceBetagreenPng), red(resourceBetaredPng);
  if (!v.beta_installed) return none;
  return v.beta_enabled ? green : red;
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

// The text in `r`, cut with an ellipsis only when it is wider than `r`.
void draw_left(QPainter* p, const QFontMetrics& fm, QRect r, const QString& text) {
  if (r.width() <= 0) return;
  // elidedText measures in fractions of a pixel and may cut a text that fits to the pixel.
  const QString shown = fm.horizontalAdvance(text) <= r.width() ? text : fm.elidedText(text, Qt::ElideRight, r.width());
  p->drawText(r, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextDontClip, shown);
}

// Name and version as the padded text shows them when there is room. Short of room the
// version keeps its width (up to a third of the column) and the name is cut.
void paint_name(QPainter* p, const QFontMetrics& fm, const QRect& cell, const AddonView& v) {
  const QString name = QString::fromStdString(v.name), version = QString::fromStdString(v.version);
  const int ch = fm.horizontalAdvance(QLatin1Char(' '));
  // A space always follows the version, as it follows the padded text.
  const int width = cell.width() - ch;
  const int wanted = std::max(version_column * ch, fm.horizontalAdvance(name) + ch);
  const int version_room = std::min(fm.horizontalAdvance(version), width / 3);
  const int version_x = std::max(0, std::min(wanted, width - version_room));
  p->setPen(to_qcolor(colornames::WHITE));
  draw_left(p, fm, QRect(cell.left(), cell.top(), version_x - ch, cell.height()), name);
  draw_left(p, fm, QRect(cell.left() + version_x, cell.top(), width - version_x, cell.height()), version);
}

// The status in its colour, then the progress counts of a running update. Short of room
// the counts keep at least half the column and the status is cut.
void paint_status(QPainter* p, const QFontMetrics& fm, const QRect& cell, const AddonView& v, Pace pace) {
  const QString status = QString::fromStdString(v.status.txt);
  const auto progress = update_progress(v, pace);
  const QString counts = progress ? QStringLiteral("  (%1)").arg(progress->brief) : QString();
  const int full_w = fm.horizontalAdvance(status + counts);
  if (progress) {
    QRect bar = cell;
    bar.setWidth(std::min(cell.width(), std::max(status_chars * fm.horizontalAdvance(QLatin1Char(' ')), full_w)));
    paint_progress(p, bar, progress->percent);
  }
  const int counts_w = fm.horizontalAdvance(counts);
  const int status_room = full_w <= cell.width() ? fm.horizontalAdvance(status)
                                                 : std::max(cell.width() - counts_w, cell.width() / 2);
  p->setPen(to_qcolor(status_color(v.status.code)));
  draw_left(p, fm, QRect(cell.left(), cell.top(), status_room, cell.height()), status);
  if (progress) {
    const int left = cell.left() + std::min(status_room, fm.horizontalAdvance(status));
    p->setPen(myTheme().Color("foreground", ThemeVariant::Dark));
    draw_left(p, fm, QRect(left, cell.top(), cell.right() + 1 - left, cell.height()), counts);
  }
}

}  // namespace

QString row_name_text(const AddonView& v) {
  return QString::fromStdString(v.name).leftJustified(32) + QLatin1Char(' ') +
         QString::fromStdString(v.version).leftJustified(16);
}

StatusRank status_rank(const AddonView& v, bool claimed) {
  if (v.updating || claimed) return StatusRank::Running;
  // An update that failed leaves its files to fetch, and stays an error.
  const bool to_fetch = v.stats.missing + v.stats.changed > 0;
  switch (v.status.code) {
    case StatusCode::LocalError:
    case StatusCode::RemoteError:
    case StatusCode::RepositoryLocked:
    case StatusCode::CheckError:
    case StatusCode::FileUnreadable:
    case StatusCode::UpdateErrors:
    case StatusCode::UndoErrors: return StatusRank::Error;
    case StatusCode::UpToDate:
    case StatusCode::Updated: return to_fetch ? StatusRank::UpdatesAvailable : StatusRank::UpToDate;
    default: return to_fetch ? StatusRank::UpdatesAvailable : StatusRank::Other;
  }
}

bool operator==(const AddonListModel::Snapshot& x, const AddonListModel::Snapshot& y) {
  return x.claimed == y.claimed && x.pace == y.pace && same_view(x.view, y.view);
}

AddonListModel::AddonListModel(const Session& session, QObject* parent)
    : QAbstractListModel(parent), session_(session) {
  redraw();
}

int AddonListModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  return int(rows_.size());
}

AddonPtr AddonListModel::addon(int row) const {
  if (row < 0 || row >= int(rows_.size())) return nullptr;
  return rows_[std::size_t(row)].addon;
}

const AddonListModel::Snapshot* AddonListModel::snapshot(int row) const {
  if (row < 0 || row >= int(rows_.size())) return nullptr;
  return &rows_[std::size_t(row)].shown;
}

int AddonListModel::row_of(const AddonPtr& a) const {
  const auto it = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.addon == a; });
  return it == rows_.end() ? -1 : int(it - rows_.begin());
}

QVariant AddonListModel::data(const QModelIndex& index, int role) const {
  const Snapshot* s = snapshot(index.row());
  if (!s) return {};
  const AddonView& v = s->view;
  switch (role) {
    case Qt::DisplayRole:
      return row_name_text(v);
    case Qt::ToolTipRole: {
      QString tip = QString::fromStdString(v.name + "  " + v.version + "\n" + v.status.txt);
      if (!v.status.err.empty()) tip += QLatin1Char('\n') + QString::fromStdString(v.status.err);
      // The row shows the progress cut short; the tooltip tells it whole.
      if (const auto progress = update_progress(v, s->pace)) tip += QLatin1Char('\n') + progress->text;
      return tip;
    }
    case ViewRole:
      return QVariant::fromValue(v);
    case ClaimedRole:
      return s->claimed;
    default:
      return {};
  }
}

void AddonListModel::set_order(ListOrder order) {
  if (order == order_) return;
  order_ = order;
  // Sorted as the add-ons stand now, not as they stood at the last redraw.
  redraw();
}

AddonListModel::Rows AddonListModel::sorted(Rows rows) const {
  if (order_ == ListOrder::ByName) return rows;
  // Ranked once per row; equal ranks keep the session's name order.
  std::vector<std::pair<StatusRank, Row>> ranked;
  ranked.reserve(rows.size());
  for (Row& r : rows) ranked.emplace_back(status_rank(r.shown.view, r.shown.claimed), std::move(r));
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  rows.clear();
  for (auto& r : ranked) rows.push_back(std::move(r.second));
  return rows;
}

AddonListModel::Rows AddonListModel::arranged(Rows rows, const std::vector<const Addon*>& order) {
  std::unordered_map<const Addon*, std::size_t> at;
  for (std::size_t i = 0; i < order.size(); ++i) at[order[i]] = i;
  Rows out(rows.size());
  for (Row& r : rows) out[at.at(r.addon.get())] = std::move(r);
  return out;
}

void AddonListModel::move_rows(Rows rows) {
  const bool same_order = std::equal(rows.begin(), rows.end(), rows_.begin(), rows_.end(),
                                     [](const Row& x, const Row& y) { return x.addon == y.addon; });
  if (same_order) {
    rows_ = std::move(rows);
    return;
  }
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  std::unordered_map<const Addon*, int> new_row;
  for (std::size_t i = 0; i < rows.size(); ++i) new_row[rows[i].addon.get()] = int(i);
  // The current, hovered and pressed rows are persistent indexes: they follow their add-on.
  const QModelIndexList before = persistentIndexList();
  QModelIndexList after;
  after.reserve(before.size());
  for (const QModelIndex& i : before) {
    const AddonPtr a = addon(i.row());
    const auto found = a ? new_row.find(a.get()) : new_row.end();
    after.append(found == new_row.end() ? QModelIndex() : index(found->second));
  }
  rows_ = std::move(rows);
  changePersistentIndexList(before, after);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void AddonListModel::redraw(bool keep_order) {
  AddonListPtr next = session_.list_filtered();
  const bool new_list = next != source_;
  if (new_list) source_ = std::move(next);
  // The one copy of each add-on's state this redraw.
  Rows taken;
  taken.reserve(source_->size());
  for (const AddonPtr& a : *source_) taken.push_back({a, {a->view(), a->claimed(), {}}});
  sample_rates(taken);

  if (new_list) {
    Rows rows = sorted(std::move(taken));
    // A row changed when it shows another add-on, or the same one otherwise.
    std::vector<bool> changed(std::min(rows.size(), rows_.size()));
    for (std::size_t i = 0; i < changed.size(); ++i)
      changed[i] = rows[i].addon != rows_[i].addon || !(rows[i].shown == rows_[i].shown);
    const int old_n = rowCount();
    const int new_n = int(rows.size());
    if (new_n < old_n) {
      beginRemoveRows({}, new_n, old_n - 1);
      rows_ = std::move(rows);
      endRemoveRows();
    } else if (new_n > old_n) {
      beginInsertRows({}, old_n, new_n - 1);
      rows_ = std::move(rows);
      endInsertRows();
    } else {
      rows_ = std::move(rows);
    }
    repaint(changed);
    return;
  }

  // The same add-ons: each is compared with what it showed last time, wherever it moves.
  std::vector<const Addon*> shown_order;
  shown_order.reserve(rows_.size());
  for (const Row& r : rows_) shown_order.push_back(r.addon.get());
  const bool hold = keep_order && order_ == ListOrder::ByStatus;
  Rows rows = hold ? arranged(std::move(taken), shown_order) : sorted(std::move(taken));
  std::vector<bool> changed(rows.size());
  std::unordered_map<const Addon*, const Snapshot*> before;  // filled once a row has moved
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Snapshot* was = rows_[i].addon == rows[i].addon ? &rows_[i].shown : nullptr;
    if (!was) {
      if (before.empty())
        for (const Row& r : rows_) before.emplace(r.addon.get(), &r.shown);
      was = before.at(rows[i].addon.get());
    }
    changed[i] = !(*was == rows[i].shown);
  }
  move_rows(std::move(rows));
  repaint(changed);
}

void AddonListModel::repaint(const std::vector<bool>& changed) {
  const int n = int(changed.size());
  for (int first = 0; first < n; ++first) {
    if (!changed[std::size_t(first)]) continue;
    int last = first;
    while (last + 1 < n && changed[std::size_t(last + 1)]) ++last;
    emit dataChanged(index(first), index(last));
    first = last;
  }
}

void AddonListModel::sample_rates(Rows& rows) {
  std::vector<UpdateBatch::Row> seen;
  seen.reserve(rows.size());
  for (const Row& row : rows) seen.push_back({row.addon.get(), &row.shown.view});
  const std::vector<Pace> paces = batch_.sample(UpdateBatch::Clock::now(), seen, session_.jobs_running() > 0);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].shown.pace = paces[i];
}

AddonRowDelegate::AddonRowDelegate(QObject* parent)
    : QStyledItemDelegate(parent), mono_(myTheme().Font(TextStyle{.monospace = true})) {}

QFont AddonRowDelegate::mono(const QFont& font) const {
  QFont f = mono_;
  f.setPointSizeF(font.pointSizeF());
  return f;
}

QRect AddonRowDelegate::badge_rect(const QRect& row) {
  const int h = row.height() - 6;
  return QRect(row.left() + pad, row.top() + 3, h * 128 / 80, h);
}

void AddonRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const auto* model = qobject_cast<const AddonListModel*>(index.model());
  const AddonListModel::Snapshot* shown = model ? model->snapshot(index.row()) : nullptr;
  if (!shown) return;
  const AddonView& v = shown->view;
  const myTheme theme;
  p->save();
  if (option.state & QStyle::State_Selected)
    p->fillRect(option.rect, theme.Color("selection", ThemeVariant::Dark));
  else if (option.state & QStyle::State_MouseOver)
    p->fillRect(option.rect, theme.Color("menuBackground", ThemeVariant::Dark));

  const QRect badge = badge_rect(option.rect);
  p->setRenderHint(QPainter::SmoothPixmapTransform);
  // Faint while a job holds the add-on: the channel cannot change then.
  if (shown->claimed) p->setOpacity(0.35);
  p->drawPixmap(badge, badge_picture(v));
  p->setOpacity(1);

  const QFont font = mono(option.font);
  p->setFont(font);
  const QFontMetrics fm(font);
  const int ch = fm.horizontalAdvance(QLatin1Char(' '));
  const int left = badge.right() + pad, right = option.rect.right() - pad;
  const int room = right - left - pad;
  const int name_w = room >= (name_chars + status_chars) * ch ? name_chars * ch
                                                              : room * name_chars / (name_chars + status_chars);
  const QRect name_r(left, option.rect.top(), name_w, option.rect.height());
  const QRect status_r(name_r.right() + 1 + pad, option.rect.top(), right - name_r.right() - pad,
                       option.rect.height());
  paint_name(p, fm, name_r, v);
  paint_status(p, fm, status_r, v, shown->pace);

  // The keyboard's current row, when the list has the focus.
  if (option.state & QStyle::State_HasFocus) {
    p->setPen(QPen(theme.Color("primary", ThemeVariant::Dark), 2));
    p->setBrush(Qt::NoBrush);
    p->drawRect(QRectF(option.rect).adjusted(1, 1, -1, -1));
  }
  p->restore();
}

QSize AddonRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  const QFontMetrics fm(mono(option.font));
  const int h = std::max(fm.height() + 12, 30);
  const int badge_w = (h - 6) * 128 / 80;
  const int ch = fm.horizontalAdvance(QLatin1Char(' '));
  return QSize(pad + badge_w + pad + min_name_chars * ch + pad + min_status_chars * ch + pad, h);
}

int AddonRowDelegate::natural_width(const QFont& font) const {
  QStyleOptionViewItem option;
  option.font = font;
  const int ch = QFontMetrics(mono(font)).horizontalAdvance(QLatin1Char(' '));
  return sizeHint(option, {}).width() + (name_chars - min_name_chars + status_chars - min_status_chars) * ch;
}

AddonListView::AddonListView(QWidget* parent) : QListView(parent) {
  // Nothing is ever selected: the arrows move the current row, which has its own frame.
  setSelectionMode(QAbstractItemView::NoSelection);
  setUniformItemSizes(true);
  setMouseTracking(true);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // The rows cut their text to the width instead.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  connect(this, &QAbstractItemView::clicked, this, [this](const QModelIndex& i) { emit row_opened(i.row()); });
  connect(this, &QAbstractItemView::activated, this, [this](const QModelIndex& i) { emit row_opened(i.row()); });
}

QSize AddonListView::sizeHint() const {
  const auto* rows = qobject_cast<const AddonRowDelegate*>(itemDelegate());
  if (!rows) return QListView::sizeHint();
  QStyleOptionViewItem option;
  option.font = font();
  const int frames = 2 * frameWidth();
  return {rows->natural_width(font()) + frames + style()->pixelMetric(QStyle::PM_ScrollBarExtent),
          rows_at_start * rows->sizeHint(option, {}).height() + frames};
}

bool AddonListView::order_held() const {
  return pressed_ ||
         (viewport()->underMouse() && last_move_.isValid() && last_move_.elapsed() < hold_after_move_ms);
}

QRect AddonListView::badge_rect(int row) const {
  return AddonRowDelegate::badge_rect(visualRect(model()->index(row, 0)));
}

void AddonListView::set_empty_text(const QString& text) {
  if (text == empty_text_) return;
  empty_text_ = text;
  viewport()->update();
}

void AddonListView::paintEvent(QPaintEvent* event) {
  QListView::paintEvent(event);
  if (empty_text_.isEmpty() || (model() && model()->rowCount() > 0)) return;
  QPainter p(viewport());
  p.setPen(palette().color(QPalette::Text));
  p.drawText(viewport()->rect().adjusted(pad, pad, -pad, -pad), Qt::AlignCenter | Qt::TextWordWrap, empty_text_);
}

bool AddonListView::on_badge(const QPoint& pos, int* row) const {
  const QModelIndex index = indexAt(pos);
  if (!index.isValid()) return false;
  if (!AddonRowDelegate::badge_rect(visualRect(index)).contains(pos)) return false;
  *row = index.row();
  return true;
}

void AddonListView::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Space || event->key() == Qt::Key_Select) && event->modifiers() == Qt::NoModifier &&
      currentIndex().isValid()) {
    emit badge_tapped(currentIndex().row());
    event->accept();
    return;
  }
  QListView::keyPressEvent(event);
}

void AddonListView::contextMenuEvent(QContextMenuEvent* event) {
  // From the keyboard the menu is the current row's, wherever the pointer is.
  const bool keyboard = event->reason() == QContextMenuEvent::Keyboard;
  const QModelIndex index = keyboard ? currentIndex() : indexAt(event->pos());
  if (!index.isValid()) return;
  emit row_menu(index.row(), keyboard ? viewport()->mapToGlobal(visualRect(index).center()) : event->globalPos(),
                keyboard);
  event->accept();
}

void AddonListView::mouseMoveEvent(QMouseEvent* event) {
  last_move_.start();
  QListView::mouseMoveEvent(event);
}

void AddonListView::mousePressEvent(QMouseEvent* event) {
  pressed_ = true;
  last_move_.start();
  int row = -1;
  // A tap on the badge switches the channel; it must not open the detail page too.
  if (event->button() == Qt::LeftButton && on_badge(event->position().toPoint(), &row)) {
    badge_pressed_ = model()->index(row, 0);
    setCurrentIndex(badge_pressed_);
    event->accept();
    return;
  }
  badge_pressed_ = QPersistentModelIndex();
  QListView::mousePressEvent(event);
}

void AddonListView::mouseDoubleClickEvent(QMouseEvent* event) {
  int row = -1;
  // Two quick taps on the badge are two taps: the second must not open the row.
  if (event->button() == Qt::LeftButton && on_badge(event->position().toPoint(), &row)) {
    mousePressEvent(event);
    return;
  }
  QListView::mouseDoubleClickEvent(event);
}

void AddonListView::mouseReleaseEvent(QMouseEvent* event) {
  pressed_ = false;
  int row = -1;
  if (badge_pressed_.isValid()) {
    const int pressed = badge_pressed_.row();
    badge_pressed_ = QPersistentModelIndex();
    if (on_badge(event->position().toPoint(), &row) && row == pressed) emit badge_tapped(row);
    event->accept();
    return;
  }
  QListView::mouseReleaseEvent(event);
}

bool AddonListView::viewportEvent(QEvent* event) {
  if (event->type() != QEvent::ToolTip) return QListView::viewportEvent(event);
  auto* help = static_cast<QHelpEvent*>(event);
  int row = -1;
  const QModelIndex index = indexAt(help->pos());
  if (on_badge(help->pos(), &row) && index.data(AddonListModel::ClaimedRole).toBool())
    show_plain_tooltip(help->globalPos(), QString::fromUtf8(job_holds_addon_text), viewport(), badge_rect(row));
  else
    show_plain_tooltip(help->globalPos(), index.data(Qt::ToolTipRole).toString(), viewport(), visualRect(index));
  return true;
}
