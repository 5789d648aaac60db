// OwnerDrawHeaderCtrl: the lists' header (see the header).
#include "Brondel/controls/OwnerDrawHeaderCtrl.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStyleOptionHeader>
#include <QToolTip>

namespace {
constexpr int kMaxHeaderText = 256;
}  // namespace

const QColor OwnerDrawHeaderCtrl::kTextColour(255, 0, 0);

OwnerDrawHeaderCtrl::OwnerDrawHeaderCtrl(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
  setSectionsClickable(true);
  setSectionsMovable(true);
  setStretchLastSection(true);
  setDefaultAlignment(Qt::AlignCenter);
  // A drag that reorders columns moves every strip, so the tips are registered again after each
  // move.
  connect(this, &QHeaderView::sectionMoved, this, [this] { UpdateTips(); });
}

void OwnerDrawHeaderCtrl::SetColumnTip(int column, const QString& text) {
  // The tables are sized once, to the column count at the first call; a column added later gets no
  // tip.
  if (m_tips.empty()) {
    m_tips.resize(size_t(count()));
    m_widths.resize(size_t(count()));
  }
  if (column < 0 || size_t(column) >= m_tips.size()) return;
  m_tips[size_t(column)] = text;
  UpdateTips();
}

void OwnerDrawHeaderCtrl::ReadWidths() {
  // A hidden column counts as width 0, so it takes no room in the strips that follow it.
  for (size_t c = 0; c < m_widths.size(); ++c) m_widths[c] = isSectionHidden(int(c)) ? 0 : sectionSize(int(c));
}

void OwnerDrawHeaderCtrl::UpdateTips() {
  ReadWidths();
  m_strips.assign(m_tips.size(), QRect());
  // Each strip starts after the widths of the columns shown before it.
  int left = 0;
  // Columns are walked in shown order. Example: widths 100 and 80 with column 1 shown first give
  // column 1 the strip 0–80 and column 0 the strip 80–180; a column without a tip keeps an empty
  // rect but still moves left on.
  for (int visual = 0; visual < count(); ++visual) {
    const size_t column = size_t(logicalIndex(visual));
    if (column >= m_widths.size()) continue;
    if (!m_tips[column].isEmpty() && m_widths[column] > 0) {
      m_strips[column] = QRect(left, 0, m_widths[column], height());
    }
    left += m_widths[column];
  }
}

QRect OwnerDrawHeaderCtrl::TipStrip(int column) const {
  if (column < 0 || size_t(column) >= m_strips.size() || m_strips[size_t(column)].isEmpty()) return QRect();
  // A strip spans the header's full height, scrolled with the list.
  const QRect& strip = m_strips[size_t(column)];
  // Subtracting the scroll offset turns the stored position into viewport coordinates: a strip
  // stored at left 80 with offset 30 starts at 50.
  return QRect(strip.left() - offset(), 0, strip.width(), height());
}

QString OwnerDrawHeaderCtrl::TipAt(const QPoint& point) const {
  // The first column whose strip holds the point wins.
  for (size_t c = 0; c < m_strips.size(); ++c) {
    if (TipStrip(int(c)).contains(point)) return m_tips[c];
  }
  return QString();
}

bool OwnerDrawHeaderCtrl::viewportEvent(QEvent* event) {
  if (event->type() != QEvent::ToolTip) return QHeaderView::viewportEvent(event);
  // Only the registered tips show; the model's header tips are not used.
  auto* help = static_cast<QHelpEvent*>(event);
  const QString tip = TipAt(help->pos());
  // With no tip any shown tip is hidden; true is still returned, so the base class never shows a
  // tip of its own.
  if (tip.isEmpty()) {
    QToolTip::hideText();
    event->ignore();
  } else {
    // Passing the column's strip makes the tip go away once the mouse leaves that column.
    QToolTip::showText(help->globalPos(), tip, viewport(), TipStrip(logicalIndexAt(help->pos())));
  }
  return true;
}

void OwnerDrawHeaderCtrl::mouseReleaseEvent(QMouseEvent* event) {
  // The base runs first so the section sizes that UpdateTips reads are the final ones after a
  // resize or drag.
  QHeaderView::mouseReleaseEvent(event);
  // The end of a column drag: the strips follow the new widths.
  UpdateTips();
}

void OwnerDrawHeaderCtrl::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const {
  if (!rect.isValid()) return;
  // Saving and restoring keeps this section's pen and state from reaching the next section.
  painter->save();
  QStyleOptionButton button;
  button.initFrom(this);
  button.rect = rect;
  button.state |= QStyle::State_Raised;
  // The focus state is cleared so no item draws a focus mark.
  button.state &= ~QStyle::State_HasFocus;
  style()->drawControl(QStyle::CE_PushButtonBevel, &button, painter, this);
  const QString text =
      model() ? model()->headerData(logicalIndex, orientation(), Qt::DisplayRole).toString().left(kMaxHeaderText)
              : QString();
  QRect textRect = rect.adjusted(3, 0, -3, 0);
  // The arrow is drawn only on the sorted section and only when it is wider than 40 pixels; the
  // text then ends 2 pixels left of the arrow.
  if (isSortIndicatorShown() && sortIndicatorSection() == logicalIndex && rect.width() > 40) {
    QStyleOptionHeader arrow;
    arrow.initFrom(this);
    arrow.rect = QRect(rect.right() - 13, rect.center().y() - 4, 9, 8);
    arrow.sortIndicator =
        sortIndicatorOrder() == Qt::AscendingOrder ? QStyleOptionHeader::SortDown : QStyleOptionHeader::SortUp;
    style()->drawPrimitive(QStyle::PE_IndicatorHeaderArrow, &arrow, painter, this);
    textRect.setRight(arrow.rect.left() - 2);
  }
  // The pen is fixed, so the palette's text colour never reaches header text.
  painter->setPen(kTextColour);
  // Text wider than its rect loses its end to an ellipsis instead of wrapping.
  painter->drawText(textRect, Qt::AlignCenter | Qt::TextSingleLine,
                    fontMetrics().elidedText(text, Qt::ElideRight, textRect.width()));
  painter->restore();
}
