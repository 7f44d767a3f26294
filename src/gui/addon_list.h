#pragma once
// The add-on list: a model over list_filtered (in the session's name order, or sorted by
// status), a delegate that paints each row (beta badge, name and version, coloured status,
// update progress) and the view that tells a tap on the badge from a tap on the row. No
// widget is made per add-on.
#include <QAbstractListModel>
#include <QElapsedTimer>
#include <QListView>
#include <QPersistentModelIndex>
#include <QStyledItemDelegate>

#include <optional>
#include <unordered_map>
#include <vector>

#include "addons/discovery.h"
#include "gui/update_batch.h"

class Session;

Q_DECLARE_METATYPE(AddonView)

// "%-32s %-16s" of the name and the version: padded, never cut.
QString row_name_text(const AddonView& v);

// Where an add-on stands when the list is sorted by status, lowest first: running (its
// update runs or a job holds it), updates available, errors, up to date, the rest.
enum class StatusRank { Running, UpdatesAvailable, Error, UpToDate, Other };
StatusRank status_rank(const AddonView& v, bool claimed);

enum class ListOrder { ByName, ByStatus };

class AddonListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { ViewRole = Qt::UserRole + 1, ClaimedRole };

  // What a row shows, taken from its add-on once a redraw. The roles, the delegate, the
  // sort and the tooltip all read it: the add-on's lock is one the transfer threads take.
  struct Snapshot {
    AddonView view;
    bool claimed = false;
    Pace pace;  // how fast its update goes, once known
    friend bool operator==(const Snapshot& x, const Snapshot& y);
  };

  explicit AddonListModel(const Session& session, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  // DisplayRole: the name column; ToolTipRole: name, version, status and its explanation,
  // whole; ViewRole: AddonView; ClaimedRole: whether a job holds the add-on. All as of
  // the last redraw.
  QVariant data(const QModelIndex& index, int role) const override;

  // The add-on shown in `row`, or null for a row that is no longer there.
  AddonPtr addon(int row) const;
  // What `row` shows, or null for a row that is no longer there.
  const Snapshot* snapshot(int row) const;
  // The row showing `a`, or -1.
  int row_of(const AddonPtr& a) const;

  ListOrder order() const { return order_; }
  // Sorts the rows at once, in a redraw of its own.
  void set_order(ListOrder order);

  // Takes the current list_filtered and a snapshot of each of its add-ons, and repaints
  // the rows whose snapshot changed. Rows are inserted or removed only where the length
  // changed, so the scroll position survives the 200 ms redraws.
  // Sorted by status, rows move as their add-ons change rank, unless `keep_order` (the
  // user is about to click one); the current row and the hovered row follow their add-on.
  // A new list (filters, search, rescan) is always taken in order.
  // Each redraw also samples the bytes received by the running updates.
  void redraw(bool keep_order = false);

  // The updates of the rows that run together, until the last job ends; nothing before.
  std::optional<UpdateBatch::Totals> totals() const { return batch_.totals(); }

 private:
  struct Row {
    AddonPtr addon;
    Snapshot shown;
  };
  using Rows = std::vector<Row>;

  void sample_rates(Rows& rows);
  Rows sorted(Rows rows) const;
  // `rows` (the add-ons of `order`, in any order) in the order of `order`.
  static Rows arranged(Rows rows, const std::vector<const Addon*>& order);
  void move_rows(Rows rows);
  // Emits dataChanged for each run of rows marked in `changed`.
  void repaint(const std::vector<bool>& changed);

  const Session& session_;
  AddonListPtr source_;  // the session's list the rows come from
  Rows rows_;            // the rows, in the order shown
  ListOrder order_ = ListOrder::ByName;
  UpdateBatch batch_;
};

class AddonRowDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit AddonRowDelegate(QObject* parent = nullptr);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // The narrowest row: the name and status columns shrink to this and elide their text.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // A row wide enough for every column at its full width, in the view's font.
  int natural_width(const QFont& font) const;

  // Where the beta badge sits inside a row.
  static QRect badge_rect(const QRect& row);

 private:
  QFont mono(const QFont& font) const;
  QFont mono_;
};

class AddonListView : public QListView {
  Q_OBJECT
 public:
  explicit AddonListView(QWidget* parent = nullptr);

  // Wide enough for whole rows and tall enough for a good many; the view can be narrower
  // (see AddonRowDelegate::sizeHint).
  QSize sizeHint() const override;
  // Whether the rows should stay where they are: a mouse button is held on the list, or
  // the pointer moved over it within the last second.
  bool order_held() const;
  // The badge of `row`, in the viewport's coordinates.
  QRect badge_rect(int row) const;
  // Said in the middle of the list while it has no row, e.g. why a search found nothing;
  // nothing when empty.
  void set_empty_text(const QString& text);
  QString empty_text() const { return empty_text_; }

 signals:
  // The badge was tapped, or Space pressed on the current row.
  void badge_tapped(int row);
  // A row was opened: a click on it, or Enter/Return or a double-click on the current row.
  // The arrow keys only move the current row.
  void row_opened(int row);
  // A right-click on a row, or the menu key on the current row (`keyboard`): its menu
  // belongs at `global`.
  void row_menu(int row, const QPoint& global, bool keyboard);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool on_badge(const QPoint& pos, int* row) const;
  QPersistentModelIndex badge_pressed_;
  bool pressed_ = false;
  QElapsedTimer last_move_;
  QString empty_text_;
};
