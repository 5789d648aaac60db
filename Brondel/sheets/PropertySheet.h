// PropertySheet: a tabbed settings sheet (OK, Cancel and optionally Help; no Apply). A page is
// initialised when its tab is first shown; OK lets every initialised page write back, in tab order.
// Every page's controls are built before the sheet first shows, so it keeps one size, that of its
// largest page, and its tabs wrap into rows rather than scroll.
#pragma once
#include <QDialog>
#include <vector>

#include "Brondel/controls/SetupFontClass.h"

class ConsoleUi;
class ControlRecord;
class QStackedWidget;
class SheetPage;
class SheetTabBar;

class PropertySheet : public QDialog {
  Q_OBJECT
 public:
  PropertySheet(const QString& caption, ControlRecord& record, ConsoleUi& ui, QWidget* parent = nullptr,
                bool helpButton = true);

  // Adds a page (the sheet owns it).
  void AddPage(SheetPage* page);
  int PageCount() const { return int(m_pages.size()); }
  SheetPage* Page(int index) const { return m_pages.at(size_t(index)); }
  int ActiveIndex() const;
  // Shows a page as a click on its tab would; false when the shown page refused to be left.
  bool SetActivePage(int index);
  // Shows every page once, in tab order, then the first again.
  void ShowEveryPage();
  // The OK button: the shown page must agree to be left, then the built pages write back.
  void PressOK();
  void PressCancel() { reject(); }
  ControlRecord& Record() const { return m_record; }
  ConsoleUi& Ui() const { return m_ui; }
  SetupFontClass& Fonts() { return m_fonts; }
  SheetTabBar* Tabs() const { return m_tabs; }

 signals:
  void helpRequested();

 protected:
  // Showing the sheet shows its first page first, so that its size fits the pages.
  void setVisible(bool visible) override;
  // Ctrl+Tab and Ctrl+Page Down go to the next tab, Ctrl+Shift+Tab and Ctrl+Page Up to the previous.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void OnTabChanged(int index);

  ControlRecord& m_record;
  ConsoleUi& m_ui;
  SetupFontClass m_fonts;
  SheetTabBar* m_tabs;
  QStackedWidget* m_stack;
  std::vector<SheetPage*> m_pages;
  int m_shown = -1;
  bool m_switching = false;
};
