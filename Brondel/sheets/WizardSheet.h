// WizardSheet: pages shown one at a time with Back, Next, Finish and Cancel. The pages ask for the
// buttons they offer (SetWizardButtons); Next and Back walk the pages in the order they were added,
// each leaving page agreeing first. Finish ends with the result kFinish after OnWizardFinish. Every
// page's controls are built before the first page shows, so the wizard keeps one size, that of its
// largest page.
#pragma once
#include <QDialog>
#include <vector>

#include "Brondel/controls/SetupFontClass.h"

class ConsoleUi;
class ControlRecord;
class QLabel;
class QPushButton;
class QStackedWidget;
class SheetPage;

class WizardSheet : public QDialog {
  Q_OBJECT
 public:
  enum Button : int { kBack = 1, kNext = 2, kFinish = 4 };
  static constexpr int kFinishResult = 2;
  // The Help button's control id.
  static constexpr int kHelpCommand = 57670;

  WizardSheet(const QString& caption, ControlRecord& record, ConsoleUi& ui, QWidget* parent = nullptr);

  void AddPage(SheetPage* page);
  int PageCount() const { return int(m_pages.size()); }
  SheetPage* Page(int index) const { return m_pages.at(size_t(index)); }
  int ActiveIndex() const { return m_shown; }
  // Shows the first page when none is shown yet (showing the wizard does the same).
  void Start() {
    if (m_shown < 0 && !m_pages.empty()) ShowPage(0);
  }
  void SetWizardButtons(int buttons);
  int WizardButtons() const { return m_buttons; }
  // The buttons as the administrator presses them; false when nothing happened.
  bool PressNext();
  bool PressBack();
  bool PressFinish();
  void PressCancel() { reject(); }
  // Help (F1): the manual, as the main window opens it.
  void PressHelp();
  ControlRecord& Record() const { return m_record; }
  ConsoleUi& Ui() const { return m_ui; }
  SetupFontClass& Fonts() { return m_fonts; }

 protected:
  // Showing the wizard shows its first page first, so that its size fits the pages.
  void setVisible(bool visible) override;
  // Called by Finish after the shown page agreed to be left; false keeps the wizard open.
  virtual bool OnWizardFinish() { return true; }
  void ShowPage(int index);

 private:
  ControlRecord& m_record;
  ConsoleUi& m_ui;
  SetupFontClass m_fonts;
  QStackedWidget* m_stack;
  QLabel* m_title;
  QPushButton* m_back;
  QPushButton* m_next;
  QPushButton* m_finish;
  QPushButton* m_help;
  std::vector<SheetPage*> m_pages;
  int m_shown = -1;
  int m_buttons = kNext;
};
