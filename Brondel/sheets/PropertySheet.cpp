// PropertySheet: a tabbed settings sheet (see the header).
#include "Brondel/sheets/PropertySheet.h"

#include <QDialogButtonBox>
#include <QFrame>
#include <QKeyEvent>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Brondel/sheets/SheetPage.h"
#include "Brondel/sheets/SheetTabBar.h"

PropertySheet::PropertySheet(const QString& caption, ControlRecord& record, ConsoleUi& ui, QWidget* parent,
                             bool helpButton)
    : QDialog(parent), m_record(record), m_ui(ui), m_tabs(new SheetTabBar(this)), m_stack(new QStackedWidget) {
  setWindowTitle(caption);
  m_fonts.Setup(this);
  auto* layout = new QVBoxLayout(this);
  // The sheet takes the size its largest page needs and keeps it.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  auto* pages = new QVBoxLayout;
  pages->setSpacing(0);
  pages->addWidget(m_tabs);
  auto* pane = new QFrame(this);
  pane->setFrameStyle(QFrame::StyledPanel | QFrame::Raised);
  auto* inPane = new QVBoxLayout(pane);
  inPane->addWidget(m_stack);
  pages->addWidget(pane, 1);
  layout->addLayout(pages, 1);
  auto buttons = QDialogButtonBox::Ok | QDialogButtonBox::Cancel;
  if (helpButton) buttons |= QDialogButtonBox::Help;
  auto* box = new QDialogButtonBox(buttons, this);
  layout->addWidget(box);
  // OK goes to PressOK rather than straight to accept, so the shown page can veto closing. Cancel
  // goes straight to reject and asks no page.
  connect(box->button(QDialogButtonBox::Ok), &QPushButton::clicked, this, &PropertySheet::PressOK);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  if (helpButton) connect(box, &QDialogButtonBox::helpRequested, this, &PropertySheet::helpRequested);
  connect(m_tabs, &SheetTabBar::currentChanged, this, &PropertySheet::OnTabChanged);
}

void PropertySheet::AddPage(SheetPage* page) {
  // The context is set before the page can be built, so BuildControls, ApplyFonts and OnInitDialog
  // find the record, the UI and the fonts.
  page->SetContext(&m_record, &m_ui, &m_fonts);
  m_pages.push_back(page);
  m_stack->addWidget(page);
  // m_switching makes OnTabChanged ignore any currentChanged the new tab raises, so adding a page
  // never activates it.
  m_switching = true;
  m_tabs->AddTab(page->Title());
  m_switching = false;
  // Once a page has been shown, every earlier page is already built; a page added later is built
  // at once so it counts toward the fixed size.
  if (m_shown >= 0) page->EnsureBuilt();
}

int PropertySheet::ActiveIndex() const { return m_shown; }

void PropertySheet::setVisible(bool visible) {
  // Activating page 0 before the dialog becomes visible builds every page, so the fixed-size
  // layout measures all of them.
  if (visible && m_shown < 0 && !m_pages.empty()) SetActivePage(0);
  QDialog::setVisible(visible);
}

void PropertySheet::keyPressEvent(QKeyEvent* event) {
  const bool ctrl = event->modifiers() & Qt::ControlModifier;
  int step = 0;
  if (ctrl && (event->key() == Qt::Key_Tab || event->key() == Qt::Key_PageDown)) step = 1;
  if (ctrl && (event->key() == Qt::Key_Backtab || event->key() == Qt::Key_PageUp)) step = -1;
  if (step == 0 || PageCount() == 0) return QDialog::keyPressEvent(event);
  // Adding PageCount before % keeps the index non-negative: with 3 pages, page 0 and step -1 give
  // (0 - 1 + 3) % 3 = 2.
  SetActivePage((m_shown + step + PageCount()) % PageCount());
}

bool PropertySheet::SetActivePage(int index) {
  if (index < 0 || index >= PageCount()) return false;
  if (index == m_shown) return true;
  // The tab bar has already moved to the clicked tab, so it is put back on the shown page, with
  // m_switching keeping that from re-entering here.
  if (m_shown >= 0 && !m_pages[size_t(m_shown)]->OnKillActive()) {
    m_switching = true;
    m_tabs->SetCurrentIndex(m_shown);
    m_switching = false;
    return false;
  }
  if (m_shown < 0) {
    // On first activation every page is built, not only the one shown, so the sheet's size fits
    // the largest page.
    for (SheetPage* p : m_pages) p->EnsureBuilt();
  }
  // m_shown changes before the page is initialised, so ActiveIndex already reports the new page
  // during OnInitDialog and OnSetActive.
  m_shown = index;
  SheetPage* page = m_pages[size_t(index)];
  page->EnsureCreated();
  m_stack->setCurrentWidget(page);
  m_switching = true;
  m_tabs->SetCurrentIndex(index);
  m_switching = false;
  page->OnSetActive();
  return true;
}

void PropertySheet::OnTabChanged(int index) {
  if (!m_switching) SetActivePage(index);
}

void PropertySheet::ShowEveryPage() {
  // Each call creates its page, so every page loads its settings and takes part in OK. While a
  // page refuses to be left, the later calls return false and leave their pages uncreated.
  for (int i = 0; i < PageCount(); ++i) SetActivePage(i);
  SetActivePage(0);
}

void PropertySheet::PressOK() {
  if (m_shown >= 0 && !m_pages[size_t(m_shown)]->OnKillActive()) return;
  for (SheetPage* page : m_pages) {
    // Only created pages write back: a page never shown never ran OnInitDialog, so its controls
    // hold no loaded values.
    if (page->IsCreated()) page->OnOK();
  }
  accept();
}
