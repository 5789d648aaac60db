// CAboutDlg: the About box: the console's picture, its name and version, and a link to the maker's web
// page. Releasing the mouse over the link opens the page; releasing it anywhere else closes the box.
#pragma once
#include <QDialog>
#include <QRect>

class ConsoleUi;

class CAboutDlg : public QDialog {
  Q_OBJECT
 public:
  // The link's rectangle in client coordinates.
  static const QRect kLinkRect;

  CAboutDlg(ConsoleUi* ui, QWidget* parent = nullptr);
  // The maker's web page: the setting "WebPage" of the console's settings; empty (no link) when unset.
  static QString WebPage();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  ConsoleUi* m_ui;
};
