#pragma once
// The add-on list: a model over list_filtered, a delegate that paints each row (beta
// badge, name and version, coloured status, update progress) and the view that tells
// a tap on the badge from a tap on the row. No widget is made per add-on.
#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>

#include "addons/discovery.h"

class Session;

Q_DECLARE_METATYPE(AddonView)

// "%-32s %-16s" of the name and the version: padded, never cut.
QString row_name_text(const AddonView& v);

class AddonListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { ViewRole = Qt::UserRole + 1 };

  explicit AddonListModel(const Session& session, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  // DisplayRole: the name column; ToolTipRole: the extra information; ViewRole: AddonView.
  QVariant data(const QModelIndex& index, int role) const override;

  // The add-on shown in `row`, or null for a row that is no longer there.
  AddonPtr addon(int row) const;

  // Takes the current list_filtered and repaints the rows. Rows are inserted or removed
  // only where the length changed, so the scroll position survives the 200 ms redraws.
  void redraw();

 private:
  const Session& session_;
  AddonListPtr shown_;
};

class AddonRowDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit AddonRowDelegate(QObject* parent = nullptr);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // Where the beta badge sits inside a row.
  static QRect badge_rect(const QRect& row);

 private:
  QFont mono_;
};

class AddonListView : public QListView {
  Q_OBJECT
 public:
  explicit AddonListView(QWidget* parent = nullptr);

 signals:
  void badge_tapped(int row);
  // A row was chosen; the selection is already cleared again.
  void row_selected(int row);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;

 private:
  bool on_badge(const QPoint& pos, int* row) const;
  int badge_pressed_ = -1;
};
