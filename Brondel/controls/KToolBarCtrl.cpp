// KToolBarCtrl: the console's toolbar (see the header).
#include "Brondel/controls/KToolBarCtrl.h"

#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QStatusBar>

KToolBarCtrl::KToolBarCtrl(QWidget* parent, int buttonWidth, int buttonHeight)
    : QWidget(parent), m_buttonWidth(buttonWidth), m_buttonHeight(buttonHeight) {
  setObjectName(QStringLiteral("K-TOOLBAR"));
  setMouseTracking(true);
  setCursor(Qt::ArrowCursor);
  Layout();
}

KToolBarCtrl::~KToolBarCtrl() = default;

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

void KToolBarCtrl::Clear() {
  m_items.clear();
  m_pressed = m_lastHover = -1;
  Layout();
}

void KToolBarCtrl::SetCommandEnabled(int command, bool enabled) {
  for (Item& item : m_items) {
    if (item.command == command && item.enabled != enabled) {
      item.enabled = enabled;
      update(item.rect);
    }
  }
}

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

int KToolBarCtrl::HitTest(const QPoint& point) const {
  for (size_t i = 0; i < m_items.size(); ++i) {
    if (!m_items[i].hidden && m_items[i].rect.contains(point)) return int(i);
  }
  return -1;
}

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

void KToolBarCtrl::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || m_tracking) return;
  const int index = HitTest(event->position().toPoint());
  if (index < 0 || !m_items[size_t(index)].enabled) return;
  m_pressed = index;
  m_items[size_t(index)].isPressed = true;
  m_tracking = true;
  grabMouse();
  update();
}

void KToolBarCtrl::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && m_tracking) EndPress();
}

void KToolBarCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && m_tracking) EndPress();
}

void KToolBarCtrl::EndPress() {
  releaseMouse();
  m_tracking = false;
  const int index = m_pressed;
  m_pressed = -1;
  if (index < 0 || size_t(index) >= m_items.size()) return;
  m_items[size_t(index)].isPressed = false;
  update();
  // The command goes out wherever the mouse was released.
  const int command = m_items[size_t(index)].command;
  QMetaObject::invokeMethod(
      this, [this, command] { emit commandFired(command); }, Qt::QueuedConnection);
}

void KToolBarCtrl::mouseMoveEvent(QMouseEvent* event) {
  if (!m_statusBar) return;
  const int index = HitTest(event->position().toPoint());
  if (index == m_lastHover) return;
  m_lastHover = index;
  m_statusBar->showMessage(index >= 0 ? m_items[size_t(index)].tip : QString());
}
