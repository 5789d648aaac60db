// OwnerDrawHeaderCtrl: the header of the console's lists. Each item is drawn as a push button with its
// text centred on one line in red; a column may carry a tip of its own, shown over that column's strip
// of the header. The strips are registered by UpdateTips, which runs at the end of every column drag or
// move.
#pragma once
#include <QColor>
#include <QHeaderView>
#include <QRect>
#include <QString>
#include <vector>

class OwnerDrawHeaderCtrl : public QHeaderView {
  Q_OBJECT
 public:
  // The colour of every item's text, whatever the palette says.
  static const QColor kTextColour;

  explicit OwnerDrawHeaderCtrl(QWidget* parent = nullptr);

  // A column's tip; the first call makes the tables for the columns there are then, and a column
  // beyond them is ignored. The tips are registered again.
  void SetColumnTip(int column, const QString& text);
  // Rereads the widths and registers each column's tip over its strip (from the widths of the
  // columns before it in the shown order, the header's full height).
  void UpdateTips();
  // Rereads each column's width.
  void ReadWidths();

  // The registered tip over a point of the header (viewport coordinates); empty over none.
  QString TipAt(const QPoint& point) const;
  // The registered strip of a column's tip (viewport coordinates); empty without a tip.
  QRect TipStrip(int column) const;

 protected:
  void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;
  bool viewportEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  std::vector<QString> m_tips;
  std::vector<int> m_widths;
  std::vector<QRect> m_strips;  // per column: its left and width, before scrolling (empty: no tip)
};
