// PropertySheet: a tabbed settings sheet (OK, Cancel and optionally Help; no Apply). A page is built
// when its tab is first shown; OK lets every built page write back, in tab order.
#pragma once
#include <QDialog>
#include <vector>

#include "Brondel/controls/SetupFontClass.h"

class ConsoleUi;
class ControlRecord;
class QTabWidget;
class SheetPage;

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

 signals:
  void helpRequested();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void OnTabChanged(int index);

  ControlRecord& m_record;
  ConsoleUi& m_ui;
  SetupFontClass m_fonts;
  QTabWidget* m_tabs;
  std::vector<SheetPage*> m_pages;
  int m_shown = -1;
  bool m_switching = false;
};
