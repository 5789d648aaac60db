// The console's pictures (see the header).
#include "Brondel/app/ConsoleBitmaps.h"

#include <QPainter>
#include <QPainterPath>

namespace {

enum class Glyph { kConnect, kDisconnect, kAdd, kDelete, kProperties };

// Draws on an s by s square. m and e are the quarter and three-quarter marks, 14 and 42 for the
// default size of 56, and the pen is s/12 wide, about 4.7 at that size.
void DrawGlyph(QPainter& p, Glyph glyph, int s) {
  const QPen pen(QColor(30, 40, 90), s / 12.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  const qreal m = s * 0.25, e = s * 0.75;
  switch (glyph) {
    case Glyph::kConnect:
    case Glyph::kDisconnect: {
      // Two plug halves, joined or apart.
      const qreal gap = glyph == Glyph::kConnect ? 0 : s * 0.12;
      p.setBrush(QColor(90, 150, 90));
      p.drawRoundedRect(QRectF(m - gap, s * 0.38, s * 0.25, s * 0.24), 3, 3);
      p.setBrush(QColor(210, 180, 80));
      p.drawRoundedRect(QRectF(s * 0.5 + gap, s * 0.38, s * 0.25, s * 0.24), 3, 3);
      p.drawLine(QPointF(s * 0.1 - gap, s * 0.5), QPointF(m - gap, s * 0.5));
      p.drawLine(QPointF(e + gap, s * 0.5), QPointF(s * 0.9 + gap, s * 0.5));
      break;
    }
    case Glyph::kAdd:
      p.drawLine(QPointF(s * 0.5, m), QPointF(s * 0.5, e));
      p.drawLine(QPointF(m, s * 0.5), QPointF(e, s * 0.5));
      break;
    case Glyph::kDelete:
      p.drawLine(QPointF(m, m), QPointF(e, e));
      p.drawLine(QPointF(e, m), QPointF(m, e));
      break;
    case Glyph::kProperties:
      p.setBrush(Qt::white);
      p.drawRect(QRectF(m, s * 0.2, s * 0.5, s * 0.6));
      // Draws three text lines at 0.35, 0.50 and 0.65 of the height, inset 0.08 s from the page's
      // sides.
      for (int i = 0; i < 3; ++i) {
        const qreal y = s * (0.35 + 0.15 * i);
        p.drawLine(QPointF(m + s * 0.08, y), QPointF(e - s * 0.08, y));
      }
      break;
  }
}

}  // namespace

QPixmap ConsoleBitmap(int id, int size) {
  Glyph glyph;
  switch (id) {
    case 1612:
    case 1613: glyph = Glyph::kConnect; break;
    case 1616:
    case 1617: glyph = Glyph::kDisconnect; break;
    case 1610:
    case 1611: glyph = Glyph::kAdd; break;
    case 1614:
    case 1615: glyph = Glyph::kDelete; break;
    case 1618:
    case 1619: glyph = Glyph::kProperties; break;
    // Ids outside the five pairs return a null pixmap, and nothing is drawn.
    default: return QPixmap();
  }
  // In each pair the odd id is the pressed picture: 1612 is Connect normal and 1613 is Connect
  // pressed.
  const bool pressed = id % 2 == 1;
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient face(0, 0, 0, size);
  // The pressed face runs from dark to light, the reverse of the normal face.
  face.setColorAt(0, pressed ? QColor(170, 170, 150) : QColor(240, 240, 225));
  face.setColorAt(1, pressed ? QColor(210, 210, 195) : QColor(190, 190, 170));
  p.setBrush(face);
  p.setPen(QColor(120, 120, 100));
  p.drawRoundedRect(QRectF(1, 1, size - 2, size - 2), 6, 6);
  // On a pressed button the glyph is drawn one pixel right and down so it appears pushed in.
  if (pressed) p.translate(1, 1);
  DrawGlyph(p, glyph, size);
  return pixmap;
}
