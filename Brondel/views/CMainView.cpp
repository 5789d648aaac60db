// CMainView: the main window's view pane (see the header).
#include "Brondel/views/CMainView.h"

#include "Brondel/controls/UiHelpers.h"

CMainView::CMainView(QWidget* parent) : QWidget(parent) {
  SetControlId(this, kControlId);
  setFocusPolicy(Qt::StrongFocus);
}

void CMainView::SetActive(QWidget* child) {
  if (m_active && m_active != child) m_active->hide();
  m_active = child;
  if (m_active) {
    m_active->setGeometry(rect());
    m_active->show();
  }
  update();
}

bool CMainView::HandleCommand(int command) {
  auto* target = dynamic_cast<CommandTarget*>(m_active);
  return target && target->HandleCommand(command);
}

bool CMainView::IsCommandEnabled(int command) const {
  auto* target = dynamic_cast<CommandTarget*>(m_active);
  return target && target->IsCommandEnabled(command);
}

void CMainView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (m_active) m_active->setGeometry(rect());
}

void CMainView::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  if (m_active) m_active->setFocus();
}
