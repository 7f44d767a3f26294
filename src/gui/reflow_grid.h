#pragma once
// A row of cells whose columns share the width equally, as a grid with stretching columns
// does, but that wraps onto more rows when the width runs short, so that big text never
// pushes a button off the window.
#include <QLayout>
#include <QList>
#include <vector>

class ReflowGrid : public QLayout {
 public:
  // `max_rows`: how many rows the cells may take at the narrowest; the minimum width is
  // what that many rows need.
  explicit ReflowGrid(int max_rows = 2);
  ~ReflowGrid() override;

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;

  Qt::Orientations expandingDirections() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;

  // The number of cells placed in each row at `width` (margins included). Rows are
  // filled evenly: five cells in two rows are three and two.
  int columns_at(int width) const;

 private:
  int gap() const;
  int row_height() const;
  // The narrowest width of each column when the cells fill rows of `columns`.
  std::vector<int> column_minimums(int columns) const;
  int width_for(int columns) const;
  // The width of each column sharing `room` (the width less the gaps).
  std::vector<int> column_widths(int columns, int room) const;

  QList<QLayoutItem*> items_;
  int max_rows_;
};
