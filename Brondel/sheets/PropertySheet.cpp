// PropertySheet: a tabbed settings sheet (see the header).
#include "Brondel/sheets/PropertySheet.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "Brondel/sheets/SheetPage.h"

PropertySheet::PropertySheet(const QString& caption, ControlRecord& record, ConsoleUi& ui, QWidget* parent,
                             bool helpButton)
    : QDialog(parent), m_record(record), m_ui(ui), m_tabs(new QTabWidget(this)) {
  setWindowTitle(caption);
  m_fonts.Setup(this);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_tabs, 1);
  auto buttons = QDialogButtonBox::Ok | QDialogButtonBox::Cancel;
  if (helpButton) buttons |= QDialogButtonBox::Help;
  auto* box = new QDialogButtonBox(buttons, this);
  layout->addWidget(box);
  connect(box->button(QDialogButtonBox::Ok), &QPushButton::clicked, this, &PropertySheet::PressOK);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  if (helpButton) connect(box, &QDialogButtonBox::helpRequested, this, &PropertySheet::helpRequested);
  connect(m_tabs, &QTabWidget::currentChanged, this, &PropertySheet::OnTabChanged);
  resize(580, 540);
}

void PropertySheet::AddPage(SheetPage* page) {
  page->SetContext(&m_record, &m_ui, &m_fonts);
  m_pages.push_back(page);
  m_switching = true;
  m_tabs->addTab(page, page->Title());
  m_switching = false;
}

int PropertySheet::ActiveIndex() const { return m_shown; }

void PropertySheet::showEvent(QShowEvent* event) {
  if (m_shown < 0 && !m_pages.empty()) SetActivePage(0);
  QDialog::showEvent(event);
}

bool PropertySheet::SetActivePage(int index) {
  if (index < 0 || index >= PageCount()) return false;
  if (index == m_shown) return true;
  if (m_shown >= 0 && !m_pages[size_t(m_shown)]->OnKillActive()) {
    m_switching = true;
    m_tabs->setCurrentIndex(m_shown);
    m_switching = false;
    return false;
  }
  m_shown = index;
  SheetPage* page = m_pages[size_t(index)];
  page->EnsureCreated();
  m_switching = true;
  m_tabs->setCurrentIndex(index);
  m_switching = false;
  page->OnSetActive();
  return true;
}

void PropertySheet::OnTabChanged(int index) {
  if (!m_switching) SetActivePage(index);
}

void PropertySheet::ShowEveryPage() {
  for (int i = 0; i < PageCount(); ++i) SetActivePage(i);
  SetActivePage(0);
}

void PropertySheet::PressOK() {
  if (m_shown >= 0 && !m_pages[size_t(m_shown)]->OnKillActive()) return;
  for (SheetPage* page : m_pages) {
    if (page->IsCreated()) page->OnOK();
  }
  accept();
}
