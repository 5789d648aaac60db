// CMainView: the view pane of the main window. It shows one child at a time (the active view of the
// navigation panel), sized to the whole pane, hands it the focus and passes it the item commands.
#pragma once
#include <QWidget>

#include "Brondel/controls/CommandTarget.h"

class CMainView : public QWidget, public CommandTarget {
  Q_OBJECT
 public:
  static constexpr int kControlId = 101;

  explicit CMainView(QWidget* parent = nullptr);
  // Hides the active child, takes the new one (null: none), shows it and sizes it to the pane.
  virtual void SetActive(QWidget* child);
  virtual QWidget* Active() const { return m_active; }

  bool HandleCommand(int command) override;
  bool IsCommandEnabled(int command) const override;
  void AddCommands(QMenu& menu) override;

 signals:
  // A list of the active view changed its selection, a selector showed its other list, or another
  // view became active.
  void commandStateChanged();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;

 private:
  QWidget* m_active = nullptr;
};
