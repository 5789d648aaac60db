// OwnerDrawListCtrl: the console's list control (see the header).
#include "Brondel/controls/OwnerDrawListCtrl.h"

#include "Brondel/controls/OwnerDrawHeaderCtrl.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QPainter>
#include <QStyledItemDelegate>

const QColor OwnerDrawListCtrl::kBackground(200, 199, 178);
const QColor OwnerDrawListCtrl::kSelection(226, 212, 129);
const QColor OwnerDrawListCtrl::kHighlight(166, 202, 240);
const QColor OwnerDrawListCtrl::kFocusFrame(48, 48, 48);

namespace {

// Draws one cell by its column's kind over the row's background and the focus frame.
class CellDelegate : public QStyledItemDelegate {
 public:
  explicit CellDelegate(OwnerDrawListCtrl* list) : QStyledItemDelegate(list), m_list(list) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    painter->save();
    // The option's state comes from drawRow, which sets it from the whole row's selection.
    const bool selected = option.state & QStyle::State_Selected;
    painter->fillRect(option.rect, selected ? OwnerDrawListCtrl::kSelection : OwnerDrawListCtrl::kBackground);
    // The cell is inset 2 pixels on the left and 1 on the other sides, and all drawing is clipped
    // to it.
    const QRect cell = option.rect.adjusted(2, 1, -1, -1);
    painter->setClipRect(cell);
    const int kind = m_list->ColumnKindOf(index.column());
    const QString text = index.data(Qt::DisplayRole).toString();
    if (kind == OwnerDrawListCtrl::kIcon) {
      bool ok = false;
      // In an icon column the display text is an index into the icon table; text that is not a
      // number, or an index with no icon, draws nothing.
      const int n = text.toInt(&ok);
      if (const QIcon* icon = ok ? m_list->IconAt(n) : nullptr) {
        // The 17-pixel icon is centred and kept at 0 or to the right of it: a cell at left 102 and
        // 40 wide puts it at x 113.
        const int x = std::max(0, cell.left() + (cell.width() - 17) / 2);
        const int y = std::max(0, cell.top() + (cell.height() - 17) / 2);
        icon->paint(painter, QRect(x, y, 17, 17));
      }
    } else if (kind == OwnerDrawListCtrl::kColour) {
      bool ok = false;
      // Example: 65280 gives green 255 with red and blue 0, drawn as a 5 by 5 swatch at the cell's
      // centre; text that is not a number draws nothing.
      const uint value = text.toUInt(&ok);
      if (ok) {
        // The stored value is a Windows colour: red in the low byte.
        const QColor colour(value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF);
        painter->fillRect(QRect(cell.center().x() - 2, cell.center().y() - 2, 5, 5), colour);
      }
    } else {
      QStyleOptionViewItem opt = option;
      initStyleOption(&opt, index);
      const QVariant font = index.data(Qt::FontRole);
      painter->setFont(font.isValid() ? font.value<QFont>() : opt.font);
      // Text is always black, selected or not.
      painter->setPen(Qt::black);
      int left = cell.left();
      // A decoration icon takes 16 pixels plus a 2-pixel gap before the text.
      if (!opt.icon.isNull()) {
        opt.icon.paint(painter, QRect(left, cell.top() + (cell.height() - 16) / 2, 16, 16));
        left += 18;
      }
      const QVariant align = index.data(Qt::TextAlignmentRole);
      // Only the horizontal part of the model's alignment is used; text is always centred
      // vertically on one line.
      const Qt::Alignment h =
          align.isValid() ? Qt::Alignment(align.toInt()) & Qt::AlignHorizontal_Mask : Qt::AlignLeft;
      painter->drawText(QRect(left, cell.top(), cell.right() - left, cell.height()),
                        int(h | Qt::AlignVCenter | Qt::TextSingleLine), text);
    }
    painter->restore();
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // Every row gets the list's row height, never less than 16; the width comes from the base
    // delegate.
    size.setHeight(std::max(16, m_list->RowHeight()));
    return size;
  }

 private:
  OwnerDrawListCtrl* m_list;
};

}  // namespace

OwnerDrawListCtrl::OwnerDrawListCtrl(QWidget* parent) : QTreeView(parent) {
  setRootIsDecorated(false);
  // Uniform heights let the view measure one row and use it for all of them.
  setUniformRowHeights(true);
  setItemsExpandable(false);
  setAllColumnsShowFocus(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  // Header() casts to this type, relying on the header installed here.
  setHeader(new OwnerDrawHeaderCtrl(this));
  setSortingEnabled(true);
  header()->setSortIndicator(0, Qt::AscendingOrder);
  QPalette p = palette();
  p.setColor(QPalette::Base, kBackground);
  p.setColor(QPalette::AlternateBase, kBackground);
  p.setColor(QPalette::Window, kBackground);
  p.setColor(QPalette::Highlight, kSelection);
  p.setColor(QPalette::HighlightedText, Qt::black);
  setPalette(p);
  setAutoFillBackground(true);
  // Rows are drawn in their two colours only: no hover shading.
  setMouseTracking(false);
  // With hover off the style never shades the row under the mouse.
  viewport()->setAttribute(Qt::WA_Hover, false);
  setItemDelegate(new CellDelegate(this));
  // Applying the starting font sets the first row height.
  SetListFont(font());
}

OwnerDrawListCtrl::~OwnerDrawListCtrl() = default;

void OwnerDrawListCtrl::drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
  // Every cell by our delegate, over nothing of the style's; then the dotted frame of the row with the
  // focus, as wide as all the columns.
  const QHeaderView* columns = header();
  const bool selected = selectionModel() && selectionModel()->isRowSelected(index.row(), index.parent());
  QStyleOptionViewItem cellOption = option;
  // The style's own states are stripped so each cell is drawn from the row's selection alone.
  cellOption.state &= ~(QStyle::State_HasFocus | QStyle::State_Selected | QStyle::State_MouseOver);
  if (selected) cellOption.state |= QStyle::State_Selected;
  for (int visual = 0; visual < columns->count(); ++visual) {
    const int logical = columns->logicalIndex(visual);
    // Hidden columns, and columns 2 pixels wide or narrower, are not drawn.
    if (columns->isSectionHidden(logical) || columns->sectionSize(logical) <= 2) continue;
    const QModelIndex cell = index.sibling(index.row(), logical);
    cellOption.rect = QRect(columnViewportPosition(logical), option.rect.y(), columns->sectionSize(logical),
                            option.rect.height());
    itemDelegateForIndex(cell)->paint(painter, cellOption, cell);
  }
  // The frame goes only on the current row, and only while the view has the focus.
  const QModelIndex current = currentIndex();
  if (!hasFocus() || !current.isValid() || current.row() != index.row() ||
      current.parent() != index.parent()) {
    return;
  }
  painter->save();
  painter->setPen(QPen(kFocusFrame, 1, Qt::DotLine));
  // The frame starts at the first shown column and spans the header's total length; shrinking it
  // by 1 keeps its right and bottom edges inside the row.
  const QRect row(columnViewportPosition(columns->logicalIndex(0)), option.rect.y(), columns->length(),
                  option.rect.height());
  painter->drawRect(row.adjusted(0, 0, -1, -1));
  painter->restore();
}

OwnerDrawHeaderCtrl* OwnerDrawListCtrl::Header() const { return static_cast<OwnerDrawHeaderCtrl*>(header()); }

void OwnerDrawListCtrl::SetColumnKind(int column, int kind) {
  // Kinds for columns outside the model are ignored, so the model must be set first.
  if (column < 0 || !model() || column >= model()->columnCount()) return;
  // Growing the table fills the new entries with kText.
  if (m_columnKinds.size() <= size_t(column)) m_columnKinds.resize(size_t(column) + 1, kText);
  m_columnKinds[size_t(column)] = kind;
}

int OwnerDrawListCtrl::ColumnKindOf(int column) const {
  return column >= 0 && size_t(column) < m_columnKinds.size() ? m_columnKinds[size_t(column)] : kText;
}

void OwnerDrawListCtrl::SetIconCount(int n) {
  // The table only grows, and growing it empties every icon already set, so icons are set after
  // the count.
  if (n > int(m_icons.size())) m_icons.assign(size_t(n), QIcon());
}

void OwnerDrawListCtrl::SetIcon(int index, const QIcon& icon) {
  if (index >= 0 && size_t(index) < m_icons.size()) m_icons[size_t(index)] = icon;
}

const QIcon* OwnerDrawListCtrl::IconAt(int index) const {
  // Null for an index out of range or an empty icon, which the delegate takes as nothing to draw.
  if (index < 0 || size_t(index) >= m_icons.size() || m_icons[size_t(index)].isNull()) return nullptr;
  return &m_icons[size_t(index)];
}

void OwnerDrawListCtrl::SetRowHeight(int height) {
  m_rowHeight = height;
  // The delayed layout makes the view ask the delegate's sizeHint again and pick up the new
  // height.
  scheduleDelayedItemsLayout();
  viewport()->update();
}

void OwnerDrawListCtrl::SetListFont(const QFont& f) {
  setFont(f);
  const int textHeight = QFontMetrics(f).height();
  // Example: a text height of 12 gives rows of 16; 17 gives 20.
  SetRowHeight(textHeight < 13 ? 16 : textHeight + 3);
}

void OwnerDrawListCtrl::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
  // The base runs first so listeners see the new selection.
  QTreeView::selectionChanged(selected, deselected);
  emit commandStateChanged();
}

bool OwnerDrawListCtrl::HandleCommand(int command) {
  if (command != kRefresh) return false;
  // The signal goes out before Refresh(), so its listeners run before the content reloads.
  emit refreshRequested();
  Refresh();
  return true;
}

bool OwnerDrawListCtrl::IsCommandEnabled(int command) const { return command == kRefresh; }
