// CMainFrame: the console's main window (menu, toolbar, status bar, navigation and view pane).
#pragma once
#include <QMainWindow>

class CMainFrame : public QMainWindow {
  Q_OBJECT
 public:
  explicit CMainFrame(QWidget* parent = nullptr);
  ~CMainFrame() override;
};
