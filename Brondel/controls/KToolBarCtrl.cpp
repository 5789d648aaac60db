// KToolBarCtrl: the console's toolbar (see the header).
#include "Brondel/controls/KToolBarCtrl.h"

#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QStatusBar>

// Layout runs with no buttons, so the bar starts at its margin height.
KToolBarCtrl::KToolBarCtrl(QWidget* parent, int buttonWidth, int buttonHeight)
    : QWidget(parent), m_buttonWidth(buttonWidth), m_buttonHeight(buttonHeight) {
  setObjectName(QStringLiteral("K-TOOLBAR"));
  setMouseTracking(true);
  setCursor(Qt::ArrowCursor);
  Layout();
}

KToolBarCtrl::~KToolBarCtrl() = default;

// Both pixmaps are scaled to the button size, keeping their aspect. The disabled look is made from
// the normal pixmap through QIcon's Disabled mode. A null pixmap adds nothing and returns false.
bool KToolBarCtrl::AddButton(int command, const QPixmap& normal, const QPixmap& pressed, const QString& tip) {
  if (normal.isNull() || pressed.isNull()) return false;
  Item item;
  item.command = command;
  item.normal = normal.scaled(m_buttonWidth, m_buttonHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  item.pressed = pressed.scaled(m_buttonWidth, m_buttonHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  item.disabled = QIcon(item.normal).pixmap(item.normal.size(), QIcon::Disabled);
  item.tip = tip;
  m_items.push_back(item);
  Layout();
  FitToParent();
  return true;
}

// The pressed and hover indices are reset so they cannot point into the emptied vector.
void KToolBarCtrl::Clear() {
  m_items.clear();
  m_pressed = m_lastHover = -1;
  Layout();
}

// Every button with this command is changed, and only a button whose state really changes is
// repainted.
void KToolBarCtrl::SetCommandEnabled(int command, bool enabled) {
  for (Item& item : m_items) {
    if (item.command == command && item.enabled != enabled) {
      item.enabled = enabled;
      update(item.rect);
    }
  }
}

// Buttons are placed left to right, each one the button width plus kGap after the last. m_width
// keeps one trailing gap plus the margin. Hidden buttons still take their slot. The height is
// fixed by setting the same minimum and maximum.
void KToolBarCtrl::Layout() {
  int x = kLeftMargin;
  for (Item& item : m_items) {
    item.rect = QRect(x, kTopMargin, m_buttonWidth, m_buttonHeight);
    x += m_buttonWidth + kGap;
  }
  m_height = m_buttonHeight + 2 * kTopMargin;
  m_width = x + kLeftMargin;
  setMinimumHeight(m_height);
  setMaximumHeight(m_height);
  updateGeometry();
  update();
}

void KToolBarCtrl::FitToParent() {
  if (QWidget* p = parentWidget()) setGeometry(x(), y(), p->width(), m_height);
}

// Hidden buttons are skipped; the first button whose rectangle holds the point wins.
int KToolBarCtrl::HitTest(const QPoint& point) const {
  for (size_t i = 0; i < m_items.size(); ++i) {
    if (!m_items[i].hidden && m_items[i].rect.contains(point)) return int(i);
  }
  return -1;
}

// The light top and left edges and the dark bottom and right edges draw a raised frame. A disabled
// look wins over a pressed one.
void KToolBarCtrl::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QPalette& pal = palette();
  painter.fillRect(rect(), pal.color(QPalette::Button));
  const QRect r = rect().adjusted(0, 0, -1, -1);
  painter.setPen(pal.color(QPalette::Light));
  painter.drawLine(r.topLeft(), r.topRight());
  painter.drawLine(r.topLeft(), r.bottomLeft());
  painter.setPen(pal.color(QPalette::Dark));
  painter.drawLine(r.bottomLeft(), r.bottomRight());
  painter.drawLine(r.topRight(), r.bottomRight());
  for (const Item& item : m_items) {
    if (item.hidden) continue;
    painter.drawPixmap(item.rect.topLeft(),
                       !item.enabled ? item.disabled : item.isPressed ? item.pressed : item.normal);
  }
}

// Only a left press on an enabled button starts a press. The mouse is grabbed so the release still
// arrives if it happens off the bar.
void KToolBarCtrl::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || m_tracking) return;
  const int index = HitTest(event->position().toPoint());
  if (index < 0 || !m_items[size_t(index)].enabled) return;
  m_pressed = index;
  m_tracking = true;
  grabMouse();
  DrawPressed(index, true);
}

void KToolBarCtrl::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && m_tracking) EndPress(event->position().toPoint());
}

// A double click acts only while a press is tracked, and then ends it like a release.
void KToolBarCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && m_tracking) EndPress(event->position().toPoint());
}

void KToolBarCtrl::DrawPressed(int index, bool pressed) {
  Item& item = m_items[size_t(index)];
  if (item.isPressed == pressed) return;
  item.isPressed = pressed;
  update(item.rect);
}

// The bounds check covers buttons cleared while the press was held.
void KToolBarCtrl::EndPress(const QPoint& point) {
  releaseMouse();
  m_tracking = false;
  const int index = m_pressed;
  m_pressed = -1;
  if (index < 0 || size_t(index) >= m_items.size()) return;
  DrawPressed(index, false);
  // Released off the button it pressed: cancelled.
  if (HitTest(point) != index) return;
  const int command = m_items[size_t(index)].command;
  // The signal is queued, so receivers run from the event loop after this handler returns.
  QMetaObject::invokeMethod(
      this, [this, command] { emit commandFired(command); }, Qt::QueuedConnection);
}

void KToolBarCtrl::mouseMoveEvent(QMouseEvent* event) {
  const int index = HitTest(event->position().toPoint());
  // A pressed button looks pressed only while the mouse is over it.
  if (m_tracking && m_pressed >= 0 && size_t(m_pressed) < m_items.size()) {
    DrawPressed(m_pressed, index == m_pressed);
  }
  ShowTip(index);
}

void KToolBarCtrl::leaveEvent(QEvent*) { ShowTip(-1); }

// Without a status bar nothing is shown. A repeat of the same index is skipped, so a move within
// one button does not re-post its tip.
void KToolBarCtrl::ShowTip(int index) {
  if (!m_statusBar || index == m_lastHover) return;
  m_lastHover = index;
  // Over no button the status bar shows again what it showed before the tip.
  if (index >= 0) {
    m_statusBar->showMessage(m_items[size_t(index)].tip);
  } else {
    m_statusBar->clearMessage();
  }
}
