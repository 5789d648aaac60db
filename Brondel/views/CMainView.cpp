// CMainView: the main window's view pane (see the header).
#include "Brondel/views/CMainView.h"

#include "Brondel/controls/OwnerDrawListCtrl.h"
#include "Brondel/controls/UiHelpers.h"
#include "Brondel/views/CSelectorWnd.h"

CMainView::CMainView(QWidget* parent) : QWidget(parent) {
  // StrongFocus lets the pane take the focus at all, which focusInEvent then passes on to the
  // active child.
  SetControlId(this, kControlId);
  setFocusPolicy(Qt::StrongFocus);
}

void CMainView::SetActive(QWidget* child) {
  // Passing the same child again does not hide it; it is resized and reshown.
  if (m_active && m_active != child) m_active->hide();
  m_active = child;
  if (m_active) {
    m_active->setGeometry(rect());
    m_active->show();
    // findChildren does not include the object itself, so a child that is itself a list is added
    // separately.
    QList<OwnerDrawListCtrl*> lists = m_active->findChildren<OwnerDrawListCtrl*>();
    if (auto* list = qobject_cast<OwnerDrawListCtrl*>(m_active)) lists.append(list);
    for (OwnerDrawListCtrl* list : lists) {
      // UniqueConnection keeps a child that becomes active again from connecting twice.
      connect(list, &OwnerDrawListCtrl::commandStateChanged, this, &CMainView::commandStateChanged,
              Qt::UniqueConnection);
    }
    if (auto* selector = qobject_cast<CSelectorWnd*>(m_active)) {
      connect(selector, &CSelectorWnd::shownChanged, this, &CMainView::commandStateChanged, Qt::UniqueConnection);
    }
  }
  update();
  // Emitted on every call, including a null child, since the available commands follow the active
  // view.
  emit commandStateChanged();
}

bool CMainView::HandleCommand(int command) {
  // dynamic_cast is used because CommandTarget is not a QObject. A null child or one that is not a
  // CommandTarget handles nothing and reports every command disabled.
  auto* target = dynamic_cast<CommandTarget*>(m_active);
  return target && target->HandleCommand(command);
}

bool CMainView::IsCommandEnabled(int command) const {
  auto* target = dynamic_cast<CommandTarget*>(m_active);
  return target && target->IsCommandEnabled(command);
}

void CMainView::AddCommands(QMenu& menu) {
  if (auto* target = dynamic_cast<CommandTarget*>(m_active)) target->AddCommands(menu);
}

void CMainView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (m_active) m_active->setGeometry(rect());
}

void CMainView::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  if (m_active) m_active->setFocus();
}
