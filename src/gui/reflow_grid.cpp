/*
 * Lays cells out in columns of equal width and wraps them onto more rows, up to max_rows_, when
 * the width runs short. columns_at() picks the number of columns for both the height queries and
 * setGeometry(), so the height asked for matches the rows then placed. column_widths() divides the
 * width among those columns. Nothing is cached: the cells are measured again on each query.
 */
#include "gui/reflow_grid.h"

#include <QWidget>
#include <algorithm>
#include <numeric>

// At least 1, because columns_at() divides by it.
ReflowGrid::ReflowGrid(int max_rows) : max_rows_(std::max(1, max_rows)) {}

// Deletes the layout items, not the widgets they wrap. takeAt(0) gives null once the list is
// empty, which ends the loop.
ReflowGrid::~ReflowGrid() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void ReflowGrid::addItem(QLayoutItem* item) { items_.append(item); }

int ReflowGrid::count() const { return int(items_.size()); }

QLayoutItem* ReflowGrid::itemAt(int index) const {
  return index >= 0 && index < items_.size() ? items_[index] : nullptr;
}

// The caller owns the item taken out.
QLayoutItem* ReflowGrid::takeAt(int index) {
  return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

Qt::Orientations ReflowGrid::expandingDirections() const { return Qt::Horizontal; }

bool ReflowGrid::hasHeightForWidth() const { return true; }

// The spacing set, or else the enclosing layout's or the style's.
int ReflowGrid::gap() const { return std::max(0, spacing()); }

int ReflowGrid::row_height() const {
  int h = 0;
  for (const QLayoutItem* item : items_) h = std::max(h, item->sizeHint().height());
  return h;
}

// `columns` must be at least 1; columns_at() sees to that even with no cells.
std::vector<int> ReflowGrid::column_minimums(int columns) const {
  std::vector<int> mins(std::size_t(columns), 0);
  for (int i = 0; i < count(); ++i) {
    int& m = mins[std::size_t(i % columns)];
    m = std::max(m, items_[i]->minimumSize().width());
  }
  return mins;
}

int ReflowGrid::width_for(int columns) const {
  const std::vector<int> mins = column_minimums(columns);
  const QMargins m = contentsMargins();
  return std::accumulate(mins.begin(), mins.end(), 0) + (columns - 1) * gap() + m.left() + m.right();
}

// Tries the fewest rows first. The last row count is taken without a width check: five cells with
// max_rows_ 2 try 5 columns, then settle for 3 at whatever width.
int ReflowGrid::columns_at(int width) const {
  const int n = std::max(1, count());
  for (int rows = 1; rows < max_rows_; ++rows) {
    const int columns = (n + rows - 1) / rows;
    if (width_for(columns) <= width) return columns;
  }
  return (n + max_rows_ - 1) / max_rows_;
}

std::vector<int> ReflowGrid::column_widths(int columns, int room) const {
  // Equal shares; a column whose cells need more than a share keeps what they need, and
  // the others share what is left.
  const std::vector<int> mins = column_minimums(columns);
  std::vector<bool> fixed(mins.size(), false);
  std::vector<int> widths(mins.size(), 0);
  // Fixing a column shrinks the share of the others, which may push another below its minimum, so
  // passes repeat until none is added. Room 100 with minimums 60, 10, 10 first gives 33, 33, 34;
  // then the first is fixed at 60 and the others get 20 each. With too little room all end at
  // their minimums and overrun it.
  for (bool changed = true; changed;) {
    changed = false;
    int left = room, sharing = 0;
    for (std::size_t j = 0; j < mins.size(); ++j) {
      if (fixed[j])
        left -= mins[j];
      else
        ++sharing;
    }
    for (std::size_t j = 0, k = 0; j < mins.size(); ++j) {
      if (fixed[j]) {
        widths[j] = mins[j];
        continue;
      }
      // The rounding is spread over the first columns.
      widths[j] = left * int(k + 1) / std::max(1, sharing) - left * int(k) / std::max(1, sharing);
      ++k;
      if (widths[j] < mins[j]) fixed[j] = changed = true;
    }
  }
  return widths;
}

int ReflowGrid::heightForWidth(int width) const {
  const int columns = columns_at(width);
  const int rows = count() == 0 ? 0 : (count() + columns - 1) / columns;
  const QMargins m = contentsMargins();
  return rows * row_height() + std::max(0, rows - 1) * gap() + m.top() + m.bottom();
}

QSize ReflowGrid::minimumSize() const {
  const int width = width_for(columns_at(0));
  return {width, heightForWidth(width)};
}

QSize ReflowGrid::sizeHint() const {
  // One row of equal columns, each as wide as the widest cell wants.
  int cell = 0;
  for (const QLayoutItem* item : items_) cell = std::max(cell, item->sizeHint().width());
  const QMargins m = contentsMargins();
  const int n = std::max(1, count());
  return {n * cell + (n - 1) * gap() + m.left() + m.right(), heightForWidth(QWIDGETSIZE_MAX)};
}

void ReflowGrid::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  if (items_.isEmpty()) return;
  const QRect area = rect.marginsRemoved(contentsMargins());
  // Takes the full width, since width_for() counts the margins too.
  const int columns = columns_at(rect.width());
  const int g = gap(), h = row_height();
  const std::vector<int> widths = column_widths(columns, area.width() - (columns - 1) * g);
  for (int i = 0; i < count(); ++i) {
    const int row = i / columns, col = i % columns;
    int left = area.left();
    for (int j = 0; j < col; ++j) left += widths[std::size_t(j)] + g;
    items_[i]->setGeometry(QRect(left, area.top() + row * (h + g), widths[std::size_t(col)], h));
  }
}
