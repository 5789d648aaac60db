// SheetTabBar: a property sheet's tabs in rows (see the header).
#include "Brondel/sheets/SheetTabBar.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyleOptionTab>
#include <QStylePainter>
#include <QTabBar>
#include <algorithm>

SheetTabBar::SheetTabBar(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::TabFocus);
  // A fixed vertical policy with height-for-width lets the parent layout give the bar exactly as
  // many tab heights as its width needs rows.
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

int SheetTabBar::AddTab(const QString& text) {
  m_texts << text;
  // The first tab added becomes current without emitting currentChanged.
  if (m_current < 0) m_current = 0;
  // A new tab can change the row count and so the height, hence updateGeometry as well as a
  // repaint.
  updateGeometry();
  update();
  return Count() - 1;
}

void SheetTabBar::SetCurrentIndex(int index) {
  if (index < 0 || index >= Count() || index == m_current) return;
  m_current = index;
  update();
  emit currentChanged(index);
}

// Every tab has the same height: one text line plus the style's vertical tab space, grown to the
// style's tab size.
int SheetTabBar::TabHeight() const {
  QStyleOptionTab option;
  option.initFrom(this);
  option.shape = QTabBar::RoundedNorth;
  const int text = fontMetrics().height() + style()->pixelMetric(QStyle::PM_TabBarTabVSpace, &option, this);
  return style()->sizeFromContents(QStyle::CT_TabBarTab, &option, QSize(0, text), this).height();
}

int SheetTabBar::TabWidth(int index) const {
  QStyleOptionTab option;
  option.initFrom(this);
  option.shape = QTabBar::RoundedNorth;
  option.text = m_texts.value(index);
  // Measured with mnemonics shown, so an ampersand marker adds no width.
  const QSize text = fontMetrics().size(Qt::TextShowMnemonic, option.text);
  const QSize contents(text.width() + style()->pixelMetric(QStyle::PM_TabBarTabHSpace, &option, this),
                       text.height() + style()->pixelMetric(QStyle::PM_TabBarTabVSpace, &option, this));
  return style()->sizeFromContents(QStyle::CT_TabBarTab, &option, contents, this).width();
}

// Greedy packing: a tab opens a new row only when the current row already holds a tab and adding
// it would pass width, so a tab wider than width still gets a row to itself. Widths 60, 50, 70 at
// width 120 give {0,1} and {2}. With no tabs the result is one empty row.
SheetTabBar::Rows SheetTabBar::Pack(int width) const {
  Rows rows(1);
  int used = 0;
  for (int i = 0; i < Count(); ++i) {
    const int w = TabWidth(i);
    if (!rows.back().empty() && used + w > width) {
      rows.emplace_back();
      used = 0;
    }
    rows.back().push_back(i);
    used += w;
  }
  return rows;
}

// Binary search that relies on the row count never growing as the width grows. When no width in
// low..high packs into rows, the original high comes back.
int SheetTabBar::NarrowestFor(size_t rows, int low, int high) const {
  // Fewer rows need more width: the smallest width in low..high that packs into at most rows.
  while (low < high) {
    const int mid = low + (high - low) / 2;
    if (Pack(mid).size() <= rows) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return high;
}

// Example: five tabs of 40 at width 180 pack greedily as {0,1,2,3},{4}. The narrowest two-row
// width is 120, because 119 already needs three rows. Packing at 120 gives the more even
// {0,1,2},{3,4}.
SheetTabBar::Rows SheetTabBar::RowsFor(int width) const {
  // As few rows as the width allows, filled evenly: the narrowest packing into that many rows.
  const size_t rows = Pack(width).size();
  return rows <= 1 ? Pack(width) : Pack(NarrowestFor(rows, 1, width));
}

std::vector<QRect> SheetTabBar::Layout(int width) const {
  std::vector<QRect> rects(static_cast<size_t>(Count()));
  const Rows rows = RowsFor(width);
  const int n = int(rows.size());
  // With no current tab (-1), the last row counts as chosen.
  int chosenRow = n - 1;
  for (int r = 0; r < n; ++r) {
    if (std::find(rows[size_t(r)].begin(), rows[size_t(r)].end(), m_current) != rows[size_t(r)].end())
      chosenRow = r;
  }
  const int height = TabHeight();
  for (int r = 0; r < n; ++r) {
    const std::vector<int>& row = rows[size_t(r)];
    // The rows keep their cyclic order with the chosen one last, at the bottom.
    const int y = ((r - chosenRow - 1 + 2 * n) % n) * height;
    int natural = 0;
    for (int i : row) natural += TabWidth(i);
    // A single row keeps natural widths. Several rows share the spare width equally, and each
    // row's last tab takes whatever remains, so the row ends exactly at width. For example, width
    // 200, natural 169 and three tabs give +10 each, and the last absorbs the leftover 1.
    const int extra = n > 1 ? std::max(0, width - natural) : 0;
    int x = 0;
    for (size_t k = 0; k < row.size(); ++k) {
      int w = TabWidth(row[k]) + extra / int(row.size());
      if (n > 1 && k + 1 == row.size()) w = width - x;
      rects[size_t(row[k])] = QRect(x, y, w, height);
      x += w;
    }
  }
  return rects;
}

QRect SheetTabBar::TabRect(int index) const {
  if (index < 0 || index >= Count()) return QRect();
  // Each call recomputes the whole layout.
  return Layout(width())[size_t(index)];
}

int SheetTabBar::heightForWidth(int width) const { return int(RowsFor(width).size()) * TabHeight(); }

QSize SheetTabBar::sizeHint() const {
  // Wide enough for the tabs in two rows; the pages usually want more.
  int total = 0;
  for (int i = 0; i < Count(); ++i) total += TabWidth(i);
  // All tabs in one row (total) always fits two rows, so the search ends within 1..total. Taking
  // max with 1 keeps the range valid when there are no tabs.
  const int width = NarrowestFor(2, 1, std::max(total, 1));
  return QSize(width, heightForWidth(width));
}

QSize SheetTabBar::minimumSizeHint() const {
  int widest = 0;
  // The widest tab is the least width at which every tab fits on a row of its own.
  for (int i = 0; i < Count(); ++i) widest = std::max(widest, TabWidth(i));
  return QSize(widest, heightForWidth(widest));
}

void SheetTabBar::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  const std::vector<QRect> rects = Layout(width());
  for (int i = 0; i < Count(); ++i) {
    QStyleOptionTab option;
    option.initFrom(this);
    option.shape = QTabBar::RoundedNorth;
    option.text = m_texts[i];
    option.rect = rects[size_t(i)];
    // Focus is cleared for every tab and set back only on the current one while the bar holds
    // focus.
    option.state &= ~QStyle::State_HasFocus;
    // First and last are judged by geometry, not index, since rows rotate. A tab is last when it
    // reaches the right edge, is the final tab, or the next tab lies on another row.
    const bool first = option.rect.left() == 0;
    const bool last = option.rect.right() >= width() - 1 || i + 1 == Count() ||
                      rects[size_t(i + 1)].top() != option.rect.top();
    option.position = first && last ? QStyleOptionTab::OnlyOneTab
                      : first       ? QStyleOptionTab::Beginning
                      : last        ? QStyleOptionTab::End
                                    : QStyleOptionTab::Middle;
    if (i == m_current) {
      option.state |= QStyle::State_Selected;
      if (hasFocus()) option.state |= QStyle::State_HasFocus;
    } else if (i + 1 == m_current && rects[size_t(m_current)].top() == option.rect.top()) {
      option.selectedPosition = QStyleOptionTab::NextIsSelected;
    } else if (i - 1 == m_current && rects[size_t(m_current)].top() == option.rect.top()) {
      option.selectedPosition = QStyleOptionTab::PreviousIsSelected;
    }
    painter.drawControl(QStyle::CE_TabBarTab, option);
  }
}

void SheetTabBar::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  const std::vector<QRect> rects = Layout(width());
  for (int i = 0; i < Count(); ++i) {
    // A press outside every tab does nothing.
    if (rects[size_t(i)].contains(event->position().toPoint())) {
      SetCurrentIndex(i);
      return;
    }
  }
}

void SheetTabBar::keyPressEvent(QKeyEvent* event) {
  if (Count() > 0 && (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right)) {
    const int step = event->key() == Qt::Key_Left ? -1 : 1;
    // Wraps around, e.g. Left from tab 0 of 4 goes to (0-1+4)%4 = 3. Count() > 0 means AddTab has
    // set m_current, so it is not -1 here.
    SetCurrentIndex((m_current + step + Count()) % Count());
    return;
  }
  QWidget::keyPressEvent(event);
}

void SheetTabBar::changeEvent(QEvent* event) {
  // Font and style changes alter tab sizes, so the row count and height hint must be recomputed.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) updateGeometry();
  QWidget::changeEvent(event);
}
