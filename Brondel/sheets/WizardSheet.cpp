// WizardSheet: pages one at a time with Back, Next and Finish (see the header).
#include "Brondel/sheets/WizardSheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/controls/UiHelpers.h"
#include "Brondel/sheets/SheetPage.h"

WizardSheet::WizardSheet(const QString& caption, ControlRecord& record, ConsoleUi& ui, QWidget* parent)
    : QDialog(parent),
      m_record(record),
      m_ui(ui),
      m_stack(new QStackedWidget(this)),
      m_title(new QLabel(this)),
      m_back(new QPushButton(tr("< &Back"), this)),
      m_next(new QPushButton(tr("&Next >"), this)),
      m_finish(new QPushButton(tr("Finish"), this)),
      m_help(new QPushButton(tr("Help"), this)) {
  setWindowTitle(caption);
  // The fonts are set up on the dialog before AddPage hands pages a pointer to them.
  m_fonts.Setup(this);
  auto* layout = new QVBoxLayout(this);
  // The wizard takes the size its largest page needs and keeps it from page to page.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  QFont bold = m_title->font();
  bold.setBold(true);
  m_title->setFont(bold);
  layout->addWidget(m_title);
  layout->addWidget(m_stack, 1);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* cancel = new QPushButton(tr("Cancel"), this);
  // The Help button carries its id as object name so tests and the gallery can find it by
  // kHelpCommand.
  SetControlId(m_help, kHelpCommand);
  for (QPushButton* b : {m_back, m_next, m_finish, cancel, m_help}) {
    // With auto-default off, focus moving onto a button does not make it the default, so Enter
    // goes only to Finish when SetWizardButtons makes it default.
    b->setAutoDefault(false);
    row->addWidget(b);
  }
  layout->addLayout(row);
  connect(m_back, &QPushButton::clicked, this, &WizardSheet::PressBack);
  connect(m_next, &QPushButton::clicked, this, &WizardSheet::PressNext);
  connect(m_finish, &QPushButton::clicked, this, &WizardSheet::PressFinish);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_help, &QPushButton::clicked, this, &WizardSheet::PressHelp);
  connect(new QShortcut(QKeySequence(Qt::Key_F1), this), &QShortcut::activated, this,
          &WizardSheet::PressHelp);
  // Back is offered later only by pages; it stays disabled here because no page is shown yet
  // (m_shown is -1).
  SetWizardButtons(kNext);
}

void WizardSheet::AddPage(SheetPage* page) {
  // The context has to be in place before EnsureCreated, which loads the page from the live
  // settings.
  page->SetContext(&m_record, &m_ui, &m_fonts);
  m_pages.push_back(page);
  m_stack->addWidget(page);
}

void WizardSheet::SetWizardButtons(int buttons) {
  m_buttons = buttons;
  // The first page has nothing before it, whatever the page asks for.
  m_back->setEnabled((buttons & kBack) && m_shown > 0);
  m_next->setEnabled(buttons & kNext);
  // Finish stands in Next's place when it is offered.
  m_finish->setVisible(buttons & kFinish);
  m_next->setVisible(!(buttons & kFinish));
  m_finish->setDefault(buttons & kFinish);
}

void WizardSheet::setVisible(bool visible) {
  // Start runs before QDialog::setVisible so the fixed-size layout measures the pages before the
  // wizard appears.
  if (visible) Start();
  QDialog::setVisible(visible);
}

void WizardSheet::ShowPage(int index) {
  // On the first show only, every page is built so the stack's size covers the largest one. Only
  // the shown page is then created and loaded.
  if (m_shown < 0) {
    for (SheetPage* p : m_pages) p->EnsureBuilt();
  }
  m_shown = index;
  SheetPage* page = m_pages[size_t(index)];
  page->EnsureCreated();
  m_stack->setCurrentWidget(page);
  m_title->setText(page->Title());
  // Reapplied because m_shown changed, which decides whether Back is enabled. OnSetActive then
  // runs last and may set the page's own buttons.
  SetWizardButtons(m_buttons);
  page->OnSetActive();
}

bool WizardSheet::PressNext() {
  // Start lets a caller press Next before the wizard is ever shown.
  Start();
  // Next is refused on the last page even when a page offers it.
  if (!(m_buttons & kNext) || m_shown + 1 >= PageCount()) return false;
  if (!m_pages[size_t(m_shown)]->OnKillActive()) return false;
  ShowPage(m_shown + 1);
  return true;
}

void WizardSheet::PressHelp() { m_ui.OpenManual(); }

bool WizardSheet::PressBack() {
  // There is no Start here: before any page is shown m_shown is -1, so Back does nothing.
  if (!(m_buttons & kBack) || m_shown <= 0) return false;
  if (!m_pages[size_t(m_shown)]->OnKillActive()) return false;
  ShowPage(m_shown - 1);
  return true;
}

bool WizardSheet::PressFinish() {
  Start();
  if (!(m_buttons & kFinish)) return false;
  if (!m_pages[size_t(m_shown)]->OnKillActive()) return false;
  if (!OnWizardFinish()) return false;
  // The result 2 differs from QDialog::Accepted (1) and Rejected (0), so RunModal's caller can
  // tell Finish apart.
  done(kFinishResult);
  return true;
}
